// A stand-in for the engine library in server tests: the nine entry points, a logger that
// forwards to the host's callbacks, and engine sessions over an in-memory catalogue of
// projects, tables and columns (catalogue.h) whose logins succeed for the password
// "secret". Built once per interface stamp (FAKE_ENGINE_STAMP) so tests can offer the
// server an engine of the wrong version; FAKE_ENGINE_WITHOUT_RESET_LOGGER leaves one entry
// point out.
//
// Test-only exports (bound by name, as the server binds the entry points):
//   FakeEngineCalls, FakeEngineClearCalls  the logger calls the host made, in order
//                                          ("ResetLogger;SetLogParams(8);SetLogMode(1);"),
//                                          and the engine sessions it asked for and
//                                          logged in ("GetConnector;ConnectDB;")
//   FakeEngineLog                          sends a message through the engine log
//   FakeCatalogueSeed, FakeCatalogueReset, FakeCatalogueJson, FakeCatalogueObjectJson
//   FakeTableRows, FakeTableSetRows        a table's rows (rows.h)
//   FakeOdbcSessions                       ODBC sessions connected and not disconnected
//   FakeEngineScript, FakeEngineClearScripts, FakeEngineJournal, FakeEngineClearJournal,
//   FakeEngineMaxConcurrent                (control.h)
#include <lodebase/session.h>

#include <algorithm>
#include <string>

#include "catalogue.h"
#include "control.h"
#include "log.h"
#include "objects.h"

#ifndef FAKE_ENGINE_STAMP
#define FAKE_ENGINE_STAMP 250711
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char16_t* ResultName(HRESULT r) { return r == S_OK ? u"S_OK" : u"S_FALSE"; }

// A text handed out to the test until the calling thread's next call.
const char* Handed(std::string text) {
  static thread_local std::string copy;
  copy = std::move(text);
  return copy.c_str();
}

}  // namespace

FAKE_EXPORT int32_t TestConnect() { return FAKE_ENGINE_STAMP; }

FAKE_EXPORT HRESULT GetConnector(IGeoConnectDB** connector) {
  fake::Record("GetConnector");
  *connector = fake::NewSession().release();
  fake::Log(lkInfo, std::u16string(u"GetConnector: ") + ResultName(S_OK));
  return S_OK;
}

FAKE_EXPORT HRESULT GetModuleObject(const GUID* module, const GUID* iid, void** obj) {
  *obj = nullptr;
  if (*module != kLodebaseModuleGuid) return S_FALSE;
  const HRESULT r = fake::NewSession()->QueryInterface(*iid, obj);
  fake::Log(lkInfo, std::u16string(u"GetModuleObject: ") + ResultName(r));
  return r;
}

#ifndef FAKE_ENGINE_WITHOUT_RESET_LOGGER
FAKE_EXPORT void ResetLogger() {
  fake::Record("ResetLogger");
  fake::ResetLog();
}
#endif

FAKE_EXPORT void SetLogMode(int32_t mode) {
  fake::Record("SetLogMode(" + std::to_string(mode) + ")");
  fake::SetMode(mode);
}

FAKE_EXPORT void SetLogParams(int32_t kind, LbLogCallback callback) {
  fake::Record("SetLogParams(" + std::to_string(kind) + ")");
  fake::SetCallback(kind, callback);
}

FAKE_EXPORT GUID IntToGUID(int32_t value) { return fake::KeyToGuid(value); }

FAKE_EXPORT LbStr GuidToClearWideString(const GUID& g) { return lode::AllocLbStr(lode::GuidToU16(g)); }

FAKE_EXPORT HRESULT GetInclinPointCoord() { return S_FALSE; }

// ---- test only ----

// Sends one message (a zero-terminated text) of a kind through the engine log.
FAKE_EXPORT void FakeEngineLog(uint32_t kind, const char16_t* text) {
  fake::Log(kind, text ? std::u16string_view(text) : std::u16string_view());
}

FAKE_EXPORT const char* FakeEngineCalls() { return Handed(fake::RecordedCalls()); }
FAKE_EXPORT void FakeEngineClearCalls() { fake::ClearRecordedCalls(); }

// 0 when the catalogue now holds the seed, -1 (unchanged) for text that is not one.
FAKE_EXPORT int32_t FakeCatalogueSeed(const char* json) { return fake::Seed(json ? json : "") ? 0 : -1; }
FAKE_EXPORT void FakeCatalogueReset() { fake::ResetCatalogue(); }
FAKE_EXPORT const char* FakeCatalogueJson() { return Handed(fake::DumpCatalogue()); }
// The ToJSON (recursive != 0: ToJSONRecursive) text of a project, technical project,
// table or column, or of the list "projects" or "techprojects"; "" for an unknown id.
FAKE_EXPORT const char* FakeCatalogueObjectJson(const char* id, int32_t recursive) {
  return Handed(fake::ObjectJson(id ? id : "", recursive != 0));
}

// The rows of a table as a JSON array in stored order, "" for an unknown table.
FAKE_EXPORT int32_t FakeOdbcSessions() { return fake::OpenOdbcSessions(); }

FAKE_EXPORT const char* FakeTableRows(const char* id) {
  const std::optional<GUID> guid = lode::ParseGuid(id ? id : "");
  return Handed(fake::WithCatalogue([&](fake::State& s) -> std::string {
    const fake::Table* t = guid ? s.table(*guid) : nullptr;
    if (t == nullptr) return "";
    return fake::Json(t->data).dump(-1, ' ', false, fake::Json::error_handler_t::replace);
  }));
}
// 0 when the table now holds the rows (a JSON array of row objects, catalogue.h), -1
// (unchanged) for an unknown table or text that is not such an array.
FAKE_EXPORT int32_t FakeTableSetRows(const char* id, const char* rows) {
  const std::optional<GUID> guid = lode::ParseGuid(id ? id : "");
  try {
    const fake::Json parsed = fake::Json::parse(rows ? rows : "");
    return fake::WithCatalogue([&](fake::State& s) {
      fake::Table* t = guid ? s.table(*guid) : nullptr;
      if (t == nullptr) return -1;
      fake::SetRows(*t, parsed);
      t->nextId = std::max(t->nextId, fake::NextRowId(*t));
      return 0;
    });
  } catch (const std::exception&) {  // not JSON, not rows
    return -1;
  }
}

// 0 when the scripts were added, -1 for text that is not a script.
FAKE_EXPORT int32_t FakeEngineScript(const char* json) { return fake::AddScripts(json ? json : "") ? 0 : -1; }
FAKE_EXPORT void FakeEngineClearScripts() { fake::ClearScripts(); }
FAKE_EXPORT const char* FakeEngineJournal() { return Handed(fake::Journal()); }
FAKE_EXPORT void FakeEngineClearJournal() { fake::ClearJournal(); }
FAKE_EXPORT int32_t FakeEngineMaxConcurrent(const char* op, const char* id) {
  return fake::MaxConcurrent(op ? op : "", id ? id : "");
}
