// The directory library "Wardlock.so" of the program folder, bound by name as the server
// binds it: never linked, so that a missing file can be reported, and loaded RTLD_LOCAL, so
// that its exports never meet the engine's of the same name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wardlock/connector.h>
#include <wardlock/directory.h>

namespace vkadmin {

class WardlockLibrary {
 public:
  // The library, loaded at the first call; nullptr, with the reason in error, when the file
  // or one of its exports is missing.
  static const WardlockLibrary* Get(std::string* error = nullptr);

  int32_t GetConnector(std::shared_ptr<wardlock::IVKConnectDB>& connector) const;
  int32_t CodeDecode(const std::string& source, bool decode, std::string& result) const;
  // The directory calls (domain information, searches, generated passwords).
  int32_t GetDirectory(std::shared_ptr<wardlock::IVKDirectory>& directory) const;
  // Registers the four sinks (null: none).
  void SetSinks(const std::shared_ptr<wardlock::IVKEventExcept>& except,
                const std::shared_ptr<wardlock::IVKEventInfo>& info,
                const std::shared_ptr<wardlock::IVKEventSQLExcept>& sqlExcept,
                const std::shared_ptr<wardlock::IVKEventSQL>& sql) const;

 private:
  WardlockGetConnectorFn getConnector_ = nullptr;
  WardlockCodeDecodeFn codeDecode_ = nullptr;
  WardlockGetDirectoryFn getDirectory_ = nullptr;
  WardlockSetVKUserEventExceptFn setExcept_ = nullptr;
  WardlockSetVKUserEventInfoFn setInfo_ = nullptr;
  WardlockSetVKUserEventSQLExceptFn setSqlExcept_ = nullptr;
  WardlockSetVKUserEventSQLFn setSql_ = nullptr;
};

}  // namespace vkadmin
