// ODBC sources: a kind-3 session connects to the data source "fake_src" (password
// "secret"), whose tables are the tables of the catalogue's project of that name, each listed
// under its DB name; the list of them, and the ODBC importer journaling every setter with its
// arguments.
#include <atomic>
#include <mutex>

#include "catalogue.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

// An atomic, because CountOdbcSession and OpenOdbcSessions change and read it without a lock.
std::atomic<int32_t> openOdbcSessions{0};

// Returns the first project named kOdbcSource, or null. The pointer points into the catalogue
// state, so it is used only inside the WithCatalogue callback that passed s.
const Project* SourceProject(const State& s) {
  for (const Project& p : s.projects)
    if (p.name == kOdbcSource) return &p;
  return nullptr;
}

// A list with no identity of its own (null GUID, null project), whose items are the tables of the
// source project.
class FakeOdbcList final : public ListObject<IGeoODBC> {
 public:
  HRESULT GetItem(int32_t, IGeoTableODBC** table) override { return NotAvailable("GetItem", table); }
  HRESULT FindByName(const char16_t*, IGeoTableODBC** table) override { return NotAvailable("FindByName", table); }

 private:
  std::string className() const override { return "TGeoODBC"; }
  GUID id() const override { return lode::kNullGuid; }
  std::string name() const override { return kOdbcSource; }
  int32_t group() const override { return ggTables; }
  GUID projectId() const override { return lode::kNullGuid; }
  // The names of the source's tables, as the engine lists them.
  std::string json(bool) override {
    // Each child table of the source project becomes an entry {"Name": its DB name}. With no
    // source project the list stays empty.
    Json list = Json::array();
    WithCatalogue([&](State& s) {
      if (const Project* p = SourceProject(s))
        for (const Table* t : s.children(p->id, std::nullopt)) list.push_back(Json{{"Name", t->dbName}});
    });
    // Dumped compactly, with invalid UTF-8 replaced rather than thrown on. Two tables give
    // {"Name":"fake_src","Count":2,"Items":[{...},{...}]}.
    return Json{{"Name", kOdbcSource}, {"Count", list.size()}, {"Items", list}}.dump(-1, ' ', false,
                                                                                     Json::error_handler_t::replace);
  }
  // Lists the same tables in the same order as json. ListObject caches this until Load or forget.
  std::vector<GUID> readItems() override {
    std::vector<GUID> ids;
    WithCatalogue([&](State& s) {
      if (const Project* p = SourceProject(s))
        for (const Table* t : s.children(p->id, std::nullopt)) ids.push_back(t->id);
    });
    return ids;
  }
  // Opens a fresh table object through OpenTable, which is null once the catalogue no longer holds
  // that table.
  lode::Ref<IGeoInterface> openItem(const GUID& id) override { return lode::Ref<IGeoInterface>(OpenTable(id)); }
};

// Journals every setter with its arguments. Only TableName, SetSQLFilter and SetColumnsName change
// the settings that OdbcImportOf copies out.
class FakeOdbcImport final : public Object<IODBCImport> {
 public:
  int32_t GetRowCount() override {
    Unused("GetRowCount");
    return 0;
  }
  void TableName(const char16_t* name) override {
    Record("TableName(" + U8(name) + ")");
    std::lock_guard lock(mutex_);
    settings_.table = U8(name);
  }
  void SetSQLFilter(const char16_t* text) override {
    Record("SetSQLFilter(" + U8(text) + ")");
    std::lock_guard lock(mutex_);
    settings_.condition = U8(text);
  }
  void SetColumnsName(const char16_t* source, const char16_t* receiver) override {
    Record("SetColumnsName(" + U8(source) + "," + U8(receiver) + ")");
    std::lock_guard lock(mutex_);
    // Links are appended in call order, so repeating the same pair stores it twice.
    settings_.links.emplace_back(U8(source), U8(receiver));
  }
  void SetColumnAutoincrement(const char16_t* column) override { Record("SetColumnAutoincrement(" + U8(column) + ")"); }
  void SetColumnDefaultValue(const char16_t* column) override { Record("SetColumnDefaultValue(" + U8(column) + ")"); }
  void SetOnError(uint8_t mode) override { Record("SetOnError(" + std::to_string(mode) + ")"); }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    Record("SetColumnIsCode(" + U8(column) + "," + (value ? "true" : "false") + ")");
  }
  void SetLocalXYZ(bool value) override { Record(std::string("SetLocalXYZ(") + (value ? "true" : "false") + ")"); }

  OdbcImportSettings settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TODBCImport"; }
  // Mutable so that the const settings() can lock it.
  mutable std::mutex mutex_;
  OdbcImportSettings settings_;
};

}  // namespace

lode::Ref<IGeoODBC> NewOdbcList() { return lode::Ref<IGeoODBC>::Adopt(new FakeOdbcList()); }
lode::Ref<IODBCImport> NewOdbcImportObject() { return lode::Ref<IODBCImport>::Adopt(new FakeOdbcImport()); }

std::optional<OdbcImportSettings> OdbcImportOf(IODBCImport* importer) {
  // Same test as for filters: another importer, or null, gives nullopt.
  if (const auto* fake = dynamic_cast<const FakeOdbcImport*>(importer)) return fake->settings();
  return std::nullopt;
}

std::optional<GUID> SourceTableByName(const std::string& name) {
  return WithCatalogue([&](State& s) -> std::optional<GUID> {
    const Project* p = SourceProject(s);
    if (p == nullptr) return std::nullopt;
    const std::vector<const Table*> tables = s.children(p->id, std::nullopt);
    // The exact pass runs first, so an exact name wins over one that matches only by letter case.
    // With tables "Wells" and "WELLS", the name "WELLS" gives the second and "wells" gives the
    // first.
    for (const Table* t : tables)
      if (t->dbName == name) return t->id;
    for (const Table* t : tables)
      if (Upper(t->dbName) == Upper(name)) return t->id;
    return std::nullopt;
  });
}

// The caller passes the signed change, so one call can count a session in or out.
void CountOdbcSession(int32_t change) { openOdbcSessions += change; }
int32_t OpenOdbcSessions() { return openOdbcSessions; }

}  // namespace fake
