// Binding of the data engine: loads "lodebase_x86_64.so" from the program's folder,
// refuses an engine of another interface version, binds the entry points the server uses
// and routes the engine's log into the server log as the configuration asks.
#pragma once

#include <json/json.h>
#include <lode/bstr.h>
#include <lodebase/ref.h>

#include <cstdint>
#include <string>

struct IGeoConnectDB;

namespace Components::DB {

// The interface version the server is built for; TestConnect must answer exactly this.
inline constexpr int32_t kEngineInterfaceVersion = 250711;

// Binds the engine library beside the program. config is the parsed "./config.json";
// its "custom_config"/"logger" decides the engine's log routing, its
// "custom_config"/"refresh_timeout" the statement timeout of column refreshes and its
// "csv_line_limit" and "csv_preview_limit" the CSV importer's bounds. False refuses start-up
// (the reason is logged).
bool InitConnector(const Json::Value& config);
// The same with an explicit library path.
bool InitConnector(const std::string& libraryPath, const Json::Value& config);

// A new, not yet connected engine session, or null (logged) when the engine is not bound or
// GetConnector fails.
lode::Ref<IGeoConnectDB> GetEngineConnector();

// The engine's TestConnect answer; -1 before InitConnector.
int32_t EngineVersion();

// The statement timeout of column refreshes handed to the engine (seconds; 0: none). The
// engine is also told to wait in the database while another refresh of a column runs: the
// refresh routes let only the first of a column's line in this server call it, the others
// wait for their turn holding no thread.
int64_t RefreshTimeoutSeconds();

// The log callback handed to the engine: "=== <tag> = <text>", the text's control
// characters escaped; exceptions (kind 1) at error level, errors (kind 2) at warning level,
// every other kind at debug level. The engine owns text; it is valid only during the call.
void KernelLogger(uint32_t kind, const char16_t* text);

}  // namespace Components::DB
