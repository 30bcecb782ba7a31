#pragma once
// Request filters. A route lists its filters by full class name; they run in that order,
// synchronously, before the handler:
//
//   class GUIDFilter : public web::HttpFilter<GUIDFilter> {
//    public:
//     void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
//                   web::FilterChainCallback&& fccb) override;
//   };
//
// doFilter either answers through fcb(response), which ends the chain, or calls fccb(),
// which runs the next filter (or the handler) inside that call; code after fccb() returns
// runs after the handler has replied. OPTIONS requests pass through the filters too; the
// framework answers them itself once the last filter has called fccb().
//
// A class deriving from HttpFilter<T> whose doFilter is defined in a .cc file registers
// itself under its full class name ("Components::Common::Filter::GUIDFilter") before main
// runs, provided that .cc file is linked in: from a static library the linker only takes
// object files something else refers to. App::registerFilter adds filters explicitly.

#include <functional>
#include <memory>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace web {

using FilterCallback = std::function<void(const HttpResponsePtr&)>;
using FilterChainCallback = std::function<void()>;

class HttpFilterBase {
 public:
  virtual ~HttpFilterBase() = default;
  virtual void doFilter(const HttpRequestPtr& req, FilterCallback&& fcb, FilterChainCallback&& fccb) = 0;
  // The full class name the filter is registered under.
  virtual const std::string& className() const = 0;
};
using HttpFilterPtr = std::shared_ptr<HttpFilterBase>;
using FilterFactory = std::function<HttpFilterPtr()>;

namespace detail {
std::string DemangledName(const std::type_info& type);
// Adds a filter factory to the process-wide registry consulted by every App.
void RegisterFilterFactory(const std::string& className, FilterFactory factory);

template <typename T>
struct FilterRegistrar {
  FilterRegistrar() : name(DemangledName(typeid(T))) {
    RegisterFilterFactory(name, [] { return std::make_shared<T>(); });
  }
  std::string name;
};
}  // namespace detail

template <typename T>
class HttpFilter : public HttpFilterBase {
 public:
  const std::string& className() const override { return registrar_.name; }
  static const std::string& classTypeName() { return registrar_.name; }

 private:
  static inline detail::FilterRegistrar<T> registrar_{};
};

}  // namespace web
