/*
 * Registers routes and finds the one for a request. add sorts each pattern into a static table or
 * a regex list. Static patterns have no regex characters and are keyed without ASCII case; regex
 * patterns have "{...}" turned into groups. Every pattern has one RouteItem holding a binder per
 * method, and adding a pattern again reuses its item, with later binders replacing earlier ones
 * for the same method. route tries the exact static path first, then regex items in registration
 * order. It skips an item without a binder for the method or whose literal prefix differs, then
 * matches by segments or with std::regex.
 */
#include "router.h"

#include <stdexcept>

#include "internal.h"

namespace web::detail {
namespace {

// '.' is not listed, so "/index.html" is a static route matched as exact text.
constexpr std::string_view kRegexChars = "(){}[]^$*+?|\\";
// std::regex recurses once per character matched: a path of some 16 KiB overflows an I/O
// thread's stack. Longer paths than this are matched by static routes only.
constexpr std::size_t kMaxRegexPathLength = 4096;
// Where a compiled pattern's literal text ends: "." matches any character.
constexpr std::string_view kRegexCharsOrDot = ".(){}[]^$*+?|\\";

bool IsStaticPattern(const std::string& pattern) { return pattern.find_first_of(kRegexChars) == std::string::npos; }

// Every "{...}" becomes "([^/]*)", whatever the braces hold.
std::string PlaceholdersToGroups(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "/t/{TID}/c" becomes "/t/([^/]*)/c"; the names inside the braces are discarded.
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      if (close == std::string::npos) throw std::invalid_argument("unclosed \"{\" in route " + pattern);
      out += "([^/]*)";
      i = close;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Splits a pattern into the texts around its "{...}" placeholders when each
// placeholder is a whole path segment (after "/", before "/" or the end) and the texts hold
// no regex character: such a pattern matches as its regex does, a segment per group.
bool SplitIntoSegments(const std::string& pattern, std::vector<std::string>& literals) {
  // "/table/{TID}/column/{CID}" yields "/table/", "/column/" and a final empty text.
  literals.assign(1, std::string());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      // A placeholder must follow "/" and be followed by "/" or the end: "/a{x}", "{x}" at the
      // start and "{a}{b}" all fall back to the regex.
      if (close == std::string::npos || literals.back().empty() || literals.back().back() != '/') return false;
      if (close + 1 < pattern.size() && pattern[close + 1] != '/') return false;
      literals.emplace_back();
      i = close;
      continue;
    }
    // A '.' or regex character would match differently as plain text than in the regex, so such a
    // pattern keeps the regex; non-ASCII bytes also do.
    if (static_cast<unsigned char>(c) >= 0x80 || kRegexCharsOrDot.find(c) != std::string_view::npos) return false;
    literals.back() += c;
  }
  // A pattern without any placeholder gives one text and is refused.
  return literals.size() > 1;
}

// Whether path matches the texts and segments; the segments go to params.
bool MatchSegments(const std::vector<std::string>& literals, std::string_view path, std::vector<std::string>& params) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    const std::string& literal = literals[i];
    // Texts compare without ASCII case, as the icase regex would; pos never passes path.size(), so
    // the subtraction cannot wrap.
    if (path.size() - pos < literal.size() || !lode::EqualsNoCaseAscii(path.substr(pos, literal.size()), literal))
      return false;
    pos += literal.size();
    if (i + 1 == literals.size()) break;
    // A group runs to the next "/" or the end and may be empty, like [^/]*. For
    // "/table/7/column/x" the params are "7" and "x". For "/table/7/column/x/y" the match stops
    // after "x", leaving "/y", so it fails.
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    params.emplace_back(path.substr(pos, end - pos));
    pos = end;
  }
  return pos == path.size();
}

}  // namespace

void Router::add(const std::string& pattern, HandlerFunc handler, const std::vector<RouteConstraint>& constraints) {
  auto binder = std::make_shared<Binder>();
  binder->pattern = pattern;
  binder->handler = std::move(handler);
  std::vector<HttpMethod> methods;
  for (const auto& c : constraints) {
    switch (c.kind()) {
      case RouteConstraint::Kind::Method:
        // OPTIONS is recorded as a flag, not as a method; Head is stored under Get, and Invalid is
        // ignored.
        if (c.method() == Options)
          binder->withOptions = true;
        else if (c.method() != Invalid)
          methods.push_back(c.method() == Head ? Get : c.method());
        break;
      case RouteConstraint::Kind::Filter: binder->filterNames.push_back(c.filterName()); break;
      case RouteConstraint::Kind::Flag:
        if (c.flag() == RouteFlag::LongRunning) binder->longRunning = true;
        if (c.flag() == RouteFlag::Login) binder->login = true;
        if (c.flag() == RouteFlag::Reading) binder->reading = true;
        if (c.flag() == RouteFlag::StreamedUpload) binder->streamedUpload = true;
        break;
    }
  }
  // A route listing only Options binds only Options.
  if (methods.empty() && !binder->withOptions) {  // no method listed: every method
    methods = {Get, Post, Put, Delete, Patch};
    binder->withOptions = true;
  }

  std::shared_ptr<RouteItem> item;
  if (IsStaticPattern(pattern)) {
    // Lookup ignores case, so "/Home" and "/home" share one item; staticOrder_ keeps the order for
    // forEachBinder.
    auto& slot = staticRoutes_[pattern];
    if (!slot) {
      slot = std::make_shared<RouteItem>();
      slot->pattern = pattern;
      staticOrder_.push_back(slot);
    }
    item = slot;
  } else {
    // Regex patterns are reused only on identical text, case included.
    for (auto& existing : regexRoutes_)
      if (existing->pattern == pattern) item = existing;
    if (!item) {
      item = std::make_shared<RouteItem>();
      item->pattern = pattern;
      std::string regexText = PlaceholdersToGroups(pattern);
      try {
        item->regex = std::regex(regexText, std::regex::ECMAScript | std::regex::icase);
      } catch (const std::regex_error& e) {
        throw std::invalid_argument("invalid route pattern " + pattern + ": " + e.what());
      }
      // "/users/{id}" gives the prefix "/users/", compared before any matching to skip items
      // cheaply.
      std::size_t special = regexText.find_first_of(kRegexCharsOrDot);
      item->literalPrefix = ToLower(regexText.substr(0, special));
      item->segmentsOnly = SplitIntoSegments(pattern, item->literals);
      regexRoutes_.push_back(item);
    }
  }
  // A second add of the same pattern and method replaces the earlier binder.
  for (HttpMethod m : methods) item->binders[m] = binder;
  if (binder->withOptions) item->binders[Options] = binder;
}

RouteMatch Router::route(HttpMethod method, const std::string& path) const {
  RouteMatch match;
  // An unrecognised method is refused before any lookup.
  if (method == Invalid) {
    match.kind = RouteMatch::kNotAllowed;
    return match;
  }
  if (method == Head) method = Get;

  auto it = staticRoutes_.find(std::string_view(path));
  if (it != staticRoutes_.end()) {
    const RouteItem& item = *it->second;
    match.item = &item;
    match.binder = item.binders[method].get();
    // A static path without a binder for the method ends routing here: regex routes are not tried.
    if (method == Options)
      match.kind = match.binder ? RouteMatch::kOptions : RouteMatch::kForbidden;
    else
      match.kind = match.binder ? RouteMatch::kHandler : RouteMatch::kNotAllowed;
    return match;
  }

  // An over-long path falls through as kNotFound.
  if (path.size() > kMaxRegexPathLength) return match;
  std::smatch groups;
  for (const auto& item : regexRoutes_) {
    // Items are skipped for lacking the method, so a path matched only under other methods gives
    // kNotFound rather than kNotAllowed.
    const BinderPtr& binder = item->binders[method];
    if (!binder) continue;
    const std::string& prefix = item->literalPrefix;
    if (path.size() < prefix.size() ||
        !lode::EqualsNoCaseAscii(std::string_view(path).substr(0, prefix.size()), prefix))
      continue;
    if (item->segmentsOnly) {
      // Cleared before each try, since a failed segment match may leave partial params behind.
      match.params.clear();
      if (!MatchSegments(item->literals, path, match.params)) continue;
    } else {
      if (!std::regex_match(path, groups, item->regex)) continue;
      match.params.clear();
      // Group 0 is the whole path and is skipped.
      for (std::size_t i = 1; i < groups.size(); ++i) match.params.push_back(groups[i].str());
    }
    match.kind = method == Options ? RouteMatch::kOptions : RouteMatch::kHandler;
    match.item = item.get();
    match.binder = binder.get();
    return match;
  }
  return match;
}

std::string Router::AllowedMethods(const RouteItem& item) {
  std::string allow = "OPTIONS";
  // Only binders registered with OPTIONS are listed; GET brings HEAD. A route added with no
  // methods lists all five methods and HEAD, while one added for Get alone answers just "OPTIONS".
  for (HttpMethod m : {Get, Post, Put, Delete, Patch}) {
    const BinderPtr& b = item.binders[m];
    if (!b || !b->withOptions) continue;
    allow += ',';
    allow += MethodName(m);
    if (m == Get) allow += ",HEAD";
  }
  return allow;
}

}  // namespace web::detail
