#pragma once
// Finds the route of a request: static paths first (case-insensitive), then regex
// patterns in registration order among the routes that have the request's method.

#include <array>
#include <memory>
#include "lode/regex.h"
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lode/ascii.h"
#include "web/app.h"

namespace web::detail {

struct Binder {
  std::string pattern;
  HandlerFunc handler;
  std::vector<std::string> filterNames;
  std::vector<HttpFilterPtr> filters;  // resolved when the app starts
  bool longRunning = false;
  bool login = false;
  bool reading = false;
  bool streamedUpload = false;
  bool withOptions = false;  // registered together with Options
};
using BinderPtr = std::shared_ptr<Binder>;

constexpr std::size_t kMethodCount = static_cast<std::size_t>(Invalid);

struct RouteItem {
  std::string pattern;
  std::array<BinderPtr, kMethodCount> binders{};  // by HttpMethod; Head is served by Get
  // regex routes only
  std::regex regex;
  std::string literalPrefix;  // lower-cased text before the first regex character
  // A pattern of plain text and whole-segment placeholders ("/table/{TID}/column/{CID}")
  // is matched without the regex, which costs more than the rest of routing: the texts
  // around its groups, each group followed by "/" or the end.
  bool segmentsOnly = false;
  std::vector<std::string> literals;
};

// Points into the router, which outlives the requests it routes.
struct RouteMatch {
  enum Kind { kHandler, kOptions, kNotAllowed, kForbidden, kNotFound, kFailed };  // kFailed: matching threw
  Kind kind = kNotFound;
  const RouteItem* item = nullptr;
  const Binder* binder = nullptr;
  std::vector<std::string> params;
};

class Router {
 public:
  // Throws std::invalid_argument for a pattern that is not a valid regex.
  void add(const std::string& pattern, HandlerFunc handler, const std::vector<RouteConstraint>& constraints);
  // Paths longer than 4096 bytes are matched against static routes only.
  RouteMatch route(HttpMethod method, const std::string& path) const;

  // "OPTIONS,GET,HEAD,POST,..." for the framework's OPTIONS reply.
  static std::string AllowedMethods(const RouteItem& item);

  template <typename F>
  void forEachBinder(F&& f) {
    for (auto* items : {&staticOrder_, &regexRoutes_})
      for (auto& item : *items)
        for (auto& binder : item->binders)
          if (binder) f(*binder);
  }

 private:
  // Static paths compare ASCII-case-insensitively, found without a lower-cased copy.
  struct NoCaseHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      std::size_t hash = 14695981039346656037ull;  // FNV-1a
      for (char c : text) hash = (hash ^ static_cast<unsigned char>(lode::AsciiToUpper(c))) * 1099511628211ull;
      return hash;
    }
  };
  struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return lode::EqualsNoCaseAscii(a, b); }
  };
  std::unordered_map<std::string, std::shared_ptr<RouteItem>, NoCaseHash, NoCaseEqual> staticRoutes_;
  std::vector<std::shared_ptr<RouteItem>> staticOrder_;
  std::vector<std::shared_ptr<RouteItem>> regexRoutes_;
};

}  // namespace web::detail
