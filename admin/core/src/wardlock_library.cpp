/*
 * Loads the wardlock shared library from the program's own directory the first time it is asked
 * for, resolves its seven exported functions and keeps them behind thin member wrappers. A failed
 * load is remembered with its error text. The wrappers pass their arguments to the exports by
 * address.
 */
#include "vkadmin/wardlock_library.h"

#include <lode/dynlib.h>
#include <wardlock/wardlock.h>

namespace vkadmin {

namespace {

// Holds the result of the single load attempt: the resolved table, whether every export was found,
// and the first error text.
struct Loaded {
  WardlockLibrary library;
  bool ok = false;
  std::string error;
};

}  // namespace

const WardlockLibrary* WardlockLibrary::Get(std::string* error) {
  // A function-local static is built once, even under concurrent calls, so a failure is never
  // retried and later calls get the same error.
  static const Loaded loaded = [] {
    Loaded l;
    const std::string path = lode::ExecutableDir() + wardlock::kLibraryName;
    const lode::DynLib lib = lode::DynLib::Open(path, &l.error);
    if (!lib.loaded()) return l;
    WardlockLibrary& w = l.library;
    w.getConnector_ = lib.Get<WardlockGetConnectorFn>("GetConnector", &l.error);
    w.codeDecode_ = lib.Get<WardlockCodeDecodeFn>("CodeDecode", &l.error);
    w.getDirectory_ = lib.Get<WardlockGetDirectoryFn>("GetDirectory", &l.error);
    w.setExcept_ = lib.Get<WardlockSetVKUserEventExceptFn>("SetVKUserEventExcept", &l.error);
    w.setInfo_ = lib.Get<WardlockSetVKUserEventInfoFn>("SetVKUserEventInfo", &l.error);
    w.setSqlExcept_ = lib.Get<WardlockSetVKUserEventSQLExceptFn>("SetVKUserEventSQLExcept", &l.error);
    w.setSql_ = lib.Get<WardlockSetVKUserEventSQLFn>("SetVKUserEventSQL", &l.error);
    l.ok = w.getConnector_ && w.codeDecode_ && w.getDirectory_ && w.setExcept_ && w.setInfo_ && w.setSqlExcept_ &&
           w.setSql_;
    // Covers a lookup that returned null without filling in the error text.
    if (!l.ok && l.error.empty()) l.error = path + ": an export is missing";
    return l;
  }();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.library;
}

int32_t WardlockLibrary::GetConnector(std::shared_ptr<wardlock::IVKConnectDB>& connector) const {
  return getConnector_(&connector);
}

int32_t WardlockLibrary::CodeDecode(const std::string& source, bool decode, std::string& result) const {
  return codeDecode_(&source, decode, &result);
}

int32_t WardlockLibrary::GetDirectory(std::shared_ptr<wardlock::IVKDirectory>& directory) const {
  return getDirectory_(&directory);
}

// Each sink goes to its own export, in a fixed order.
void WardlockLibrary::SetSinks(const std::shared_ptr<wardlock::IVKEventExcept>& except,
                               const std::shared_ptr<wardlock::IVKEventInfo>& info,
                               const std::shared_ptr<wardlock::IVKEventSQLExcept>& sqlExcept,
                               const std::shared_ptr<wardlock::IVKEventSQL>& sql) const {
  setExcept_(&except);
  setInfo_(&info);
  setSqlExcept_(&sqlExcept);
  setSql_(&sql);
}

}  // namespace vkadmin
