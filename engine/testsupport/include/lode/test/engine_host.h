// The built engine library as a host test program sees it: loaded once with dlopen, its
// entry points bound by name, engine strings taken over, sessions connected to the test
// cluster. Programs get it through lode_testsupport_engine_host (engine/testsupport),
// which also names the library's path and builds it first.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "lode/dynlib.h"
#include "lode/test/pg.h"
#include "lodebase/lodebase.h"
#include "lodebase/ref.h"

namespace lode::test {

struct Engine {
  PFN_GetConnector getConnector = nullptr;
  PFN_GetModuleObject getModuleObject = nullptr;
  PFN_SetLogParams setLogParams = nullptr;
  PFN_SetLogMode setLogMode = nullptr;
  PFN_ResetLogger resetLogger = nullptr;
};

// The library, loaded on first use and never closed (objects of it outlive any scope).
inline const Engine& Lib() {
  static const Engine engine = [] {
    std::string error;
    const lode::DynLib lib = lode::DynLib::Open(LODEBASE_PATH, &error);
    if (!lib.loaded()) throw std::runtime_error(error);
    Engine e;
    e.getConnector = lib.Get<PFN_GetConnector>("GetConnector");
    e.getModuleObject = lib.Get<PFN_GetModuleObject>("GetModuleObject");
    e.setLogParams = lib.Get<PFN_SetLogParams>("SetLogParams");
    e.setLogMode = lib.Get<PFN_SetLogMode>("SetLogMode");
    e.resetLogger = lib.Get<PFN_ResetLogger>("ResetLogger");
    return e;
  }();
  return engine;
}

// Takes over an engine string handed out by the library (freed here) as UTF-8.
inline std::string Take(LbStr s) {
  lode::BStr b = lode::BStr::Adopt(s);
  return b.utf8();
}

// An engine string for an in argument (slots read the length stored before the text).
struct Arg {
  Arg(std::string_view utf8) : s(lode::BStr::FromUtf8(utf8)) {}
  operator const char16_t*() const { return s.get(); }
  lode::BStr s;
};

// The test database of this program, and statements run there on a connection of its own.
inline std::string Conn() { return ConnInfo(FreshDatabase()); }
inline void Exec(const std::string& sql) { lode::test::Exec(Conn(), sql); }

// Drops every catalogue row and data table the engine made on the test database; with
// technicalProjects, also the technical projects and their bindings.
inline void ClearEngineTables(bool technicalProjects) {
  Exec(std::string("DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables; DELETE FROM geoprojects;") +
       (technicalProjects ? "DELETE FROM bind_geo_to_techno; DELETE FROM projects;" : "") +
       "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
       "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; END "
       "LOOP; END$$;");
}

// The object's last error text (reading it clears it in the engine).
inline std::string LastError(IGeoCommonInterface* o) {
  LbStr text = nullptr;
  o->GetLastError(&text);
  return Take(text);
}

// "host:port" of the test cluster, as a session's server argument.
inline std::string ServerText(int port = Server().port) { return Server().host + ":" + std::to_string(port); }

struct Connected {
  HRESULT result;
  std::string msg;
};

inline Connected Connect(IGeoConnectDB* session, uint8_t dbType, const std::string& user, const std::string& password,
                         const std::string& server, const std::string& database) {
  lode::BStr u = lode::BStr::FromUtf8(user), p = lode::BStr::FromUtf8(password), s = lode::BStr::FromUtf8(server),
             d = lode::BStr::FromUtf8(database);
  LbStr msg = nullptr;
  const HRESULT r = session->ConnectDB(dbType, u.get(), p.get(), s.get(), d.get(), &msg);
  return {r, Take(msg)};
}

// Connects the session to a database of the test cluster with the test login.
inline Connected ConnectPg(IGeoConnectDB* session, const std::string& db = FreshDatabase()) {
  const auto& s = Server();
  return Connect(session, kDBTypePostgreSQL, s.user, s.password, ServerText(), db);
}

// The first value of the first row of sql on the fresh database; "<none>" without a row,
// "<null>" for NULL.
inline std::string FreshScalar(const std::string& sql) {
  const auto rows = Query(ConnInfo(FreshDatabase()), sql);
  if (rows.empty()) return "<none>";
  return rows[0].at(0) ? *rows[0][0] : "<null>";
}

// The first column of every row of sql on the fresh database, NULL as "<null>", joined
// by blanks.
inline std::string FreshColumn(const std::string& sql) {
  std::string out;
  for (const auto& row : Query(ConnInfo(FreshDatabase()), sql))
    out += (out.empty() ? "" : " ") + row.at(0).value_or("<null>");
  return out;
}

inline std::string DBNameOf(IGeoTable* table) {
  LbStr name = nullptr;
  table->GetDBName(&name);
  return Take(name);
}

template <class T>
std::string NameOf(T* object) {
  LbStr name = nullptr;
  object->GetName(&name);
  return Take(name);
}

inline GUID IdOf(IGeoInterface* object) {
  GUID id = lode::kNullGuid;
  object->GetID(&id);
  return id;
}

// WriteDB with its message dropped.
template <class T>
HRESULT WriteDB(T* object) {
  LbStr msg = nullptr;
  const HRESULT r = object->WriteDB(&msg);
  Take(msg);
  return r;
}

}  // namespace lode::test
