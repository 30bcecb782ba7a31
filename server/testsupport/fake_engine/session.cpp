// The engine session: logins succeed for the password "secret"; the data operations answer
// from the catalogue.
#include <algorithm>
#include <string>

#include "catalogue.h"
#include "lode/schema_version.h"
#include "log.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

// The connect message of a database at a schema version, as the engine words it.
std::u16string ConnectMessage(int version) {
  // Digits are ASCII, so widening each char of the decimal text is enough; version 12 gives
  // "TgeoDB.ConnectDB. Version:12 Type:PostgreSQL".
  const std::string number = std::to_string(version);
  return u"TgeoDB.ConnectDB. Version:" + std::u16string(number.begin(), number.end()) + u" Type:PostgreSQL";
}

// Holds a copy of the session's user name, taken under the session's mutex when GetUserInfo
// creates it. The ID is always 7 and the full name a constant.
class FakeUserInfo final : public Object<IGeoUserInfo> {
 public:
  explicit FakeUserInfo(std::u16string user) : user_(std::move(user)) {}
  int32_t GetUserID() override { return 7; }
  void GetUserName(LbStr* name) override { *name = lode::AllocLbStr(user_); }
  void GetFullName(LbStr* name) override { *name = lode::AllocLbStr(u"Fake User"); }

 private:
  std::string className() const override { return "TGeoUserInfo"; }
  std::u16string user_;
};

class FakeSession final : public Object<IGeoConnectDB> {
 public:
  // Password "secret" logs in; database "old" is refused for its schema version.
  HRESULT ConnectDB(uint8_t dbType, const char16_t* user, const char16_t* password, const char16_t*,
                    const char16_t* database, LbStr* msg) override {
    Record("ConnectDB");
    Call call("ConnectDB", Call::Journal::kUnrecorded);  // a script may make it slow
    // The query is logged before any check, so failed attempts log it too.
    Log(lkSQL, u"SELECT version FROM schema_version");
    // An ODBC connect branches off before the password check; ConnectSource checks its own source
    // name and password.
    if (dbType == kDBTypeODBC) return ConnectSource(password, database, msg);
    if (dbType != kDBTypePostgreSQL) {
      *msg = lode::AllocLbStr(u"Error CreateConnector FB");
      return S_FALSE;
    }
    // The password is checked before the database name, so a wrong password on "old" reports the
    // authentication failure.
    if (lode::View(password) != u"secret") {
      *msg = lode::AllocLbStr(u"password authentication failed for user \"" + std::u16string(lode::View(user)) + u"\"");
      return S_FALSE;
    }
    // A refused connect leaves connected_, odbc_ and user_ as they were, so an earlier login stays
    // in force.
    if (lode::View(database) == u"old") {
      *msg = lode::AllocLbStr(ConnectMessage(lode::kSchemaVersion - 1));
      return S_FALSE;
    }
    // The lock covers only the state change; the checks above read nothing shared.
    std::lock_guard lock(mutex_);
    connected_ = true;
    user_ = lode::View(user);
    *msg = lode::AllocLbStr(ConnectMessage(lode::kSchemaVersion));
    return S_OK;
  }
  HRESULT GetVersion(int32_t* version, LbStr* dbTypeName) override {
    *version = lode::kSchemaVersion;
    *dbTypeName = lode::AllocLbStr(u"PostgreSQL");
    return S_OK;
  }
  HRESULT Disconnect() override {
    std::lock_guard lock(mutex_);
    // The ODBC session count drops only for a connected ODBC session, matching the single +1
    // ConnectSource makes when connecting from the disconnected state.
    if (connected_ && odbc_) CountOdbcSession(-1);
    connected_ = false;
    return S_OK;
  }
  HRESULT GetUserInfo(IGeoUserInfo** info) override {
    *info = nullptr;
    // The connection is checked before the Call here, so a disconnected session fails without
    // reaching a scripted answer. List, Find and NewProject make the Call first, so their scripted
    // answers win even when disconnected.
    if (!connected()) return NotConnected("GetUserInfo");
    Call call("GetUserInfo");
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(mutex_);
    *info = new FakeUserInfo(user_);
    return S_OK;
  }

  HRESULT GetProjects(IGeoProjects** projects) override { return List("GetProjects", projects, false); }
  HRESULT GetTechProjects(IGeoProjects** projects) override { return List("GetTechProjects", projects, true); }
  HRESULT GetProjectByID(const GUID& id, IGeoProject** project) override {
    // The open runs lazily inside Find, only after the scripted answer and the connection check.
    return Find("GetProjectByID", id, project, [&] { return lode::Ref<IGeoProject>(OpenProject(id)); });
  }
  HRESULT GetTechProjectByID(const GUID& id, IGeoProject** project) override {
    return Find("GetTechProjectByID", id, project, [&] {
      // A GUID that maps to no key yields null, which Find turns into S_FALSE.
      const std::optional<int32_t> key = GuidToKey(id);
      return key ? OpenTechProject(*key) : nullptr;
    });
  }
  HRESULT GetTableByID(const GUID& id, IGeoTable** table) override {
    return Find("GetTableByID", id, table, [&] { return lode::Ref<IGeoTable>(OpenTable(id)); });
  }
  // A new project with the inclinometry convention 1; a taken name gives E_DUPLICATE_NAME
  // without a last-error text.
  HRESULT NewProject(const char16_t* name, IGeoProjectEditor** project) override {
    *project = nullptr;
    Call call("NewProject");
    if (call.answer()) return Answer(*call.answer());
    if (!connected()) return NotConnected("NewProject");
    const std::string wanted = U8(name);
    // The duplicate check and the insertion run in one catalogue call, so no other project can
    // take the name between them. Names are compared exactly, case included.
    const std::optional<GUID> created = WithCatalogue([&](State& s) -> std::optional<GUID> {
      if (std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.name == wanted; }))
        return std::nullopt;
      Project p;
      p.id = lode::NewGuid();
      p.name = wanted;
      p.params = Json{{"inclinangle", 1}};
      s.projects.push_back(p);
      return p.id;
    });
    if (!created) return E_DUPLICATE_NAME;
    *project = OpenProject(*created).release();
    return S_OK;
  }

  // On a source's session, its table of that name (exactly, else without letter case).
  HRESULT GetTableByName(const char16_t* name, IGeoTable** out) override {
    *out = nullptr;
    // Only sessions connected to the data source serve source tables; other sessions get
    // NotAvailable.
    if (!odbc()) return NotAvailable("GetTableByName", out);
    Call call("GetTableByName");
    if (call.answer()) return Answer(*call.answer());
    const std::optional<GUID> id = SourceTableByName(U8(name));
    if (!id) return Fail(E_EMPTY_LIST, "TgeoDB.GetTableByName. Table " + U8(name) + " not found. E_EMPTY_LIST");
    *out = lode::Ref<IGeoTable>(OpenTable(*id)).release();
    // OpenTable can return null if the table is gone since the lookup, which gives S_FALSE.
    return *out ? S_OK : S_FALSE;
  }
  HRESULT NewFilter(IGeoFilter** out) override {
    *out = nullptr;
    Call call("NewFilter");
    if (call.answer()) return Answer(*call.answer());
    *out = NewFilterObject().release();
    return S_OK;
  }
  HRESULT NewCSVImport(ICSVImport** out) override {
    *out = nullptr;
    if (!connected()) return NotConnected("NewCSVImport");
    Call call("NewCSVImport");
    if (call.answer()) return Answer(*call.answer());
    *out = NewCsvImportObject().release();
    return S_OK;
  }
  HRESULT NewCSVExport(ICSVExport** out) override {
    *out = nullptr;
    if (!connected()) return NotConnected("NewCSVExport");
    Call call("NewCSVExport");
    if (call.answer()) return Answer(*call.answer());
    *out = NewCsvExportObject().release();
    return S_OK;
  }
  HRESULT NewODBCImport(IODBCImport** out) override {
    *out = nullptr;
    if (!odbc()) return NotAvailable("NewODBCImport", out);
    Call call("NewODBCImport");
    if (call.answer()) return Answer(*call.answer());
    *out = NewOdbcImportObject().release();
    return S_OK;
  }
  void TestSleep(int32_t, int32_t) override {}
  HRESULT GetODBCList(IGeoODBC** out) override {
    *out = nullptr;
    // Unlike GetTableByName and NewODBCImport, a non-ODBC session fails here with a last-error
    // text and S_FALSE.
    if (!odbc()) return Fail(S_FALSE, "TgeoDB.GetODBCList. Not an ODBC session. S_FALSE");
    Call call("GetODBCList");
    if (call.answer()) return Answer(*call.answer());
    *out = NewOdbcList().release();
    return S_OK;
  }
  void SetSchema(const char16_t*) override {}
  void SetConnectOption(const char16_t*) override {}

 private:
  std::string className() const override { return "TgeoDB"; }

  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  // True only while the session is connected through ConnectSource.
  bool odbc() {
    std::lock_guard lock(mutex_);
    return connected_ && odbc_;
  }
  // The data source "fake_src" with the password "secret".
  HRESULT ConnectSource(const char16_t* password, const char16_t* database, LbStr* msg) {
    // A wrong source name and a wrong password give the same message. The source name is compared
    // exactly in UTF-8.
    if (U8(database) != kOdbcSource || lode::View(password) != u"secret") {
      *msg = NewString("[ConnectDB.Except] Data source name not found or login failed: " + U8(database));
      return S_FALSE;
    }
    std::lock_guard lock(mutex_);
    // The count rises only on the transition from disconnected, so a repeated ConnectSource on a
    // live session does not count twice.
    if (!connected_) CountOdbcSession(+1);
    connected_ = odbc_ = true;
    *msg = NewString("TgeoDB.ConnectDB. Type:ODBC");
    return S_OK;
  }
  HRESULT NotConnected(const std::string& op) {
    return Fail(S_FALSE, "TgeoDB." + op + ". Not connected to database. S_FALSE");
  }
  // Unlike GetUserInfo, the scripted answer comes before the connection check.
  HRESULT List(const char* op, IGeoProjects** projects, bool technical) {
    *projects = nullptr;
    Call call(op);
    if (call.answer()) return Answer(*call.answer());
    if (!connected()) return NotConnected(op);
    *projects = OpenProjectList(technical).release();
    return S_OK;
  }
  // An object by id: S_FALSE without a last-error text when there is none.
  template <class T, class OpenFn>
  HRESULT Find(const char* op, const GUID& id, T** out, OpenFn open) {
    *out = nullptr;
    // The id goes to the Call along with the operation name.
    Call call(op, id);
    if (call.answer()) return Answer(*call.answer());
    if (!connected()) return NotConnected(op);
    lode::Ref<T> found = open();
    if (!found) return S_FALSE;
    *out = found.release();
    return S_OK;
  }

  // mutex_ guards connected_, odbc_ and user_; connected() and odbc() each hold it only for the
  // read.
  std::mutex mutex_;
  bool connected_ = false;
  bool odbc_ = false;
  std::u16string user_;
};

}  // namespace

// Adopt takes over the reference that new creates rather than adding one.
lode::Ref<IGeoConnectDB> NewSession() { return lode::Ref<IGeoConnectDB>::Adopt(new FakeSession); }

}  // namespace fake
