// Projects, technical projects, the project lists and a project's component columns.
#include <algorithm>
#include <utility>

#include "catalogue.h"
#include "object.h"
#include "objects.h"
#include "params.h"

namespace fake {

namespace {

// The parameters a technical project hands to a project it is bound to.
const char* const kTechParams[] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax", "xgeo", "ygeo", "azimuth", "axis"};

std::string Dump(const Json& value) { return value.is_null() ? "null" : value.dump(); }

class FakeComponents final : public ListObject<IGeoComponents> {
 public:
  explicit FakeComponents(const GUID& projectId) : projectId_(projectId) {}

  HRESULT GetColumn(int32_t index, IGeoColumn** column) override { return GetComponent(index, column); }
  HRESULT ColumnByName(const char16_t*, IGeoColumn** column) override { return NotAvailable("ColumnByName", column); }
  HRESULT GetComponent(int32_t index, IGeoColumn** column) override {
    *column = nullptr;
    Call call("GetComponent", projectId_);
    const std::vector<GUID> ids = items();
    if (index < 0 || index >= static_cast<int32_t>(ids.size())) return S_FALSE;
    *column = lode::Ref<IGeoColumn>(OpenComponent(projectId_, ids[index])).release();
    return *column ? S_OK : S_FALSE;
  }

 private:
  std::string className() const override { return "TGeoComponents"; }
  GUID id() const override { return projectId_; }
  std::string name() const override { return "Components"; }
  int32_t group() const override { return ggComponents; }
  GUID projectId() const override { return projectId_; }
  lode::Ref<IGeoInterface> owner() override { return OpenProject(projectId_); }
  std::string json(bool) override {
    return WithCatalogue([&](State& s) {
      Json list = Json::array();
      if (const Project* p = s.project(projectId_))
        for (size_t i = 0; i < p->components.size(); ++i)
          list.push_back(ColumnJson(p->components[i], projectId_, projectId_, static_cast<int32_t>(i)));
      return list.dump(-1, ' ', false, Json::error_handler_t::replace);
    });
  }
  std::vector<GUID> readItems() override {
    return WithCatalogue([&](State& s) {
      std::vector<GUID> ids;
      if (const Project* p = s.project(projectId_))
        for (const Column& c : p->components) ids.push_back(c.id);
      return ids;
    });
  }
  lode::Ref<IGeoInterface> openItem(const GUID& id) override { return OpenComponent(projectId_, id); }

  GUID projectId_;
};

// Shared by geological projects and technical projects: a project is the list of its
// top-level tables (a technical project has none).
template <class Branch>
class ProjectBase : public ListObject<Branch> {
 public:
  HRESULT GetTable(int32_t index, IGeoTable** table) override {
    *table = nullptr;
    Call call("GetTable", this->objectId());
    const std::vector<GUID> ids = this->items();
    if (index < 0 || index >= static_cast<int32_t>(ids.size())) return S_FALSE;
    *table = lode::Ref<IGeoTable>(OpenTable(ids[index])).release();
    return *table ? S_OK : S_FALSE;
  }
  HRESULT TableByName(const char16_t*, IGeoTable** table) override { return this->NotAvailable("TableByName", table); }
  HRESULT TableByGroup(uint8_t, uint8_t, IGeoTable** table) override {
    return this->NotAvailable("TableByGroup", table);
  }
};

class FakeProject final : public ProjectBase<IGeoProjectEditor> {
 public:
  explicit FakeProject(const Project& p) : id_(p.id), name_(p.name), stored_(p.params.value("inclinangle", Json())) {
    params_->json = p.params;
  }

  HRESULT GetComponents(IGeoComponents** components) override {
    *components = nullptr;
    Call call("GetComponents", id_);
    if (call.answer()) return Answer(*call.answer());
    const bool empty = WithCatalogue([&](State& s) {
      const Project* p = s.project(id_);
      return p == nullptr || p->components.empty();
    });
    if (empty) return Fail(S_EMPTY_LIST, "TGeoProject.GetComponents. S_EMPTY_LIST");
    *components = new FakeComponents(id_);
    return S_OK;
  }
  HRESULT GetParams(IGeoParams** params) override {
    *params = nullptr;
    Call call("GetParams", id_);
    if (call.answer()) return Answer(*call.answer());
    *params = OpenParams(params_, id_).release();
    return S_OK;
  }

  HRESULT SetName(const char16_t* name) override {
    Call call("SetName", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::string wanted = U8(name);
    const bool taken = WithCatalogue([&](State& s) {
      return std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.name == wanted; });
    });
    if (taken) return Fail(E_DUPLICATE_NAME, "TGeoProject.SetName. Project " + wanted + " exists. E_DUPLICATE_NAME");
    std::lock_guard lock(mutex_);
    name_ = wanted;
    return S_OK;
  }
  HRESULT WriteDB(LbStr* msg) override {
    *msg = nullptr;
    Call call("WriteDB", id_);
    if (call.answer()) return Answer(*call.answer(), msg);
    std::lock_guard lock(mutex_);
    Json params;
    {
      std::lock_guard paramsLock(params_->mutex);
      params = params_->json;
    }
    const Json inclin = params.value("inclinangle", Json());
    const bool written = WithCatalogue([&](State& s) {
      Project* p = s.project(id_);
      if (p == nullptr) return false;
      p->name = name_;
      p->params = params;
      // The engine converts the project's inclinometry from the convention it read with
      // the project to the new one.
      if (!inclin.is_null() && inclin != stored_) p->conversions.push_back(Dump(stored_) + ">" + Dump(inclin));
      return true;
    });
    if (!written) return Fail(S_FALSE, "TGeoProject.WriteDB. Changes didn't saved to database. S_FALSE");
    stored_ = inclin;
    return S_OK;
  }
  HRESULT Reset() override {
    Call call("Reset", id_);
    if (call.answer()) return Answer(*call.answer());
    WithCatalogue([&](State& s) {
      if (Project* p = s.project(id_)) p->params = Json::object();
    });
    {
      std::lock_guard paramsLock(params_->mutex);
      params_->json = Json::object();
    }
    std::lock_guard lock(mutex_);
    stored_ = Json();
    return S_OK;
  }
  HRESULT New(const char16_t* name, uint8_t group, IGeoTable** table) override {
    *table = nullptr;
    Call call("New", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::string wanted = U8(name);
    const std::optional<GUID> created = WithCatalogue([&](State& s) -> std::optional<GUID> {
      for (const Table* t : s.children(id_, std::nullopt))
        if (t->name == wanted) return std::nullopt;
      s.tables.push_back(State::NewTable(id_, std::nullopt, wanted, group));
      return s.tables.back().id;
    });
    if (!created) return Fail(E_DUPLICATE_NAME, "TGeoProject.New. Table " + wanted + " exists. E_DUPLICATE_NAME");
    forget();
    *table = lode::Ref<IGeoTable>(OpenTable(*created)).release();
    return S_OK;
  }
  // A table of the project, at any depth, gets a copy of the next NewColumn.
  HRESULT SetColumnForTable(const GUID& tableId) override {
    Call call("SetColumnForTable", id_);
    if (call.answer()) return Answer(*call.answer());
    enum class Found { kOurs, kOtherProject, kNone };
    const Found found = WithCatalogue([&](State& s) {
      const Table* t = s.table(tableId);
      if (t == nullptr) return Found::kNone;
      return t->projectId == id_ ? Found::kOurs : Found::kOtherProject;
    });
    if (found == Found::kOtherProject) return S_FALSE;
    if (found == Found::kNone)
      return Fail(S_FALSE, "TGeoProject.SetColumnForTable. Unable to set column for table " +
                               lode::GuidToString(tableId, true) + ". S_FALSE");
    std::lock_guard lock(mutex_);
    if (std::find(targets_.begin(), targets_.end(), tableId) == targets_.end()) targets_.push_back(tableId);
    return S_OK;
  }
  void SetAutoAdd(bool value) override {
    Call call("SetAutoAdd", id_);
    std::lock_guard lock(mutex_);
    autoAdd_ = value;
  }
  // The project column and its copy in every table set for it, at once.
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column) override {
    *column = nullptr;
    Call call("NewColumn", id_);
    if (call.answer()) return Answer(*call.answer());
    std::vector<GUID> targets;
    bool autoAdd = false;
    {
      std::lock_guard lock(mutex_);
      targets = std::exchange(targets_, {});
      autoAdd = autoAdd_;
    }
    if (targets.empty())
      return Fail(E_SEQUENCE_OPERATIONS, "TGeoProject.NewColumn. Emtpy table list. E_SEQUENCE_OPERATIONS");
    const std::string wantedName = U8(name);
    const std::string wantedDBName = U8(dbName);
    // Refused before anything is looked up, as the engine does.
    if (const std::string refusal = NewColumnRefusal(wantedDBName, group); !refusal.empty())
      return Fail(S_FALSE, "TGeoProject.NewColumn: " + refusal);
    enum class Outcome { kCreated, kDuplicate, kTakenInTable, kRefused };
    GUID created = lode::kNullGuid;
    std::string takenIn;  // why the project or a target table refuses the name
    const Outcome outcome = WithCatalogue([&](State& s) {
      Project* p = s.project(id_);
      if (p == nullptr) return Outcome::kRefused;
      // Among the project columns, letters a-z in any case: the column name first.
      for (const Column& c : p->components)
        if (Upper(c.dbName) == Upper(wantedDBName)) {
          takenIn = "project column " + c.dbName + " exists. E_DUPLICATE_NAME";
          return Outcome::kDuplicate;
        }
      for (const Column& c : p->components)
        if (Upper(c.name) == Upper(wantedName)) {
          takenIn = "project column " + c.dbName + " has the display name \"" + c.name + "\". E_DUPLICATE_NAME";
          return Outcome::kDuplicate;
        }
      for (const GUID& target : targets) {
        const Table* t = s.table(target);
        if (t == nullptr) return Outcome::kRefused;
        takenIn = ColumnNameClash(t->columns, wantedName, wantedDBName, " in table " + t->name);
        if (!takenIn.empty()) return Outcome::kTakenInTable;
      }
      Column component = NewColumnRecord(wantedName, wantedDBName, typeData, group);
      component.autoAdd = autoAdd;
      for (const GUID& target : targets) {
        Column copy = component;
        copy.id = lode::NewGuid();
        copy.autoAdd = false;
        copy.copyOf = component.id;
        s.table(target)->columns.push_back(copy);
      }
      p->components.push_back(component);
      created = component.id;
      return Outcome::kCreated;
    });
    if (outcome == Outcome::kDuplicate || outcome == Outcome::kTakenInTable)
      return Fail(E_DUPLICATE_NAME, "TGeoProject.NewColumn. " + takenIn);
    if (outcome == Outcome::kRefused)
      return Fail(S_FALSE, "TGeoProject.NewColumn. Unable to create column " + wantedDBName + ". S_FALSE");
    *column = OpenComponent(id_, created).release();
    return S_OK;
  }
  // A table of the project; else a project column with its copies in the tables.
  HRESULT DeleteByID(const GUID& id) override {
    Call call("DeleteByID", id_);
    if (call.answer()) return Answer(*call.answer());
    const HRESULT r = WithCatalogue([&](State& s) {
      if (const Table* t = s.table(id); t && t->projectId == id_) {
        s.eraseTable(id);
        return S_OK;
      }
      Project* p = s.project(id_);
      if (p == nullptr || p->components.empty()) return E_EMPTY_LIST;
      if (!std::erase_if(p->components, [&](const Column& c) { return c.id == id; })) return S_FALSE;
      for (Table& t : s.tables) std::erase_if(t.columns, [&](const Column& c) { return c.copyOf == id; });
      return S_OK;
    });
    forget();
    if (r == E_EMPTY_LIST) return Fail(r, "TGeoProject.DeleteComponentByID. Component list is empty. E_EMPTY_LIST");
    if (r == S_FALSE)
      return Fail(r, "TGeoProject.DeleteComponentByID. Component " + IdText(id) + " not found. S_FALSE");
    return r;
  }
  // A top-level table of the project, else one of its project columns (recursive: a table
  // at any depth first).
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override {
    *item = nullptr;
    Call call("FindItem", id_);
    if (call.answer()) return Answer(*call.answer());
    const bool table = WithCatalogue([&](State& s) {
      const Table* t = s.table(id);
      return t && t->projectId == id_ && (recursive || !t->parentId);
    });
    lode::Ref<IGeoInterface> found;
    if (table)
      found = OpenTable(id);
    else
      found = OpenComponent(id_, id);
    if (!found)
      return Fail(S_FALSE, "TGeoProject.FindItem. Item " + lode::GuidToString(id, true) + " not found. S_FALSE");
    *item = found.release();
    return S_OK;
  }
  HRESULT SetTechParams(const GUID& techProjectId) override {
    Call call("SetTechParams", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::optional<int32_t> key = GuidToKey(techProjectId);
    const std::optional<Json> tech = WithCatalogue([&](State& s) -> std::optional<Json> {
      const TechProject* t = key ? s.techProject(*key) : nullptr;
      if (t == nullptr) return std::nullopt;
      return t->params;
    });
    if (!tech)
      return Fail(E_EMPTY_LIST, "TGeoProject.SetTechParams: unable to get params for techproject " +
                                    std::to_string(key.value_or(0)) + ". E_EMPTY_LIST");
    std::lock_guard lock(params_->mutex);
    for (const char* name : kTechParams)
      if (tech->contains(name)) params_->json[name] = tech->at(name);
    return S_OK;
  }
  void AddAutoComponents(IGeoComponents*, IGeoTableEditor*) override { Unused("AddAutoComponents"); }

 private:
  std::string className() const override { return "TGeoProject"; }
  GUID id() const override { return id_; }
  std::string name() const override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  int32_t group() const override { return ggProject; }
  GUID projectId() const override { return id_; }
  std::string json(bool recursive) override {
    Project copy;
    copy.id = id_;
    copy.name = name();
    {
      std::lock_guard lock(params_->mutex);
      copy.params = params_->json;
    }
    return WithCatalogue([&](State& s) {
      if (const Project* p = s.project(id_)) copy.components = p->components;
      return ProjectJson(s, copy, recursive).dump(-1, ' ', false, Json::error_handler_t::replace);
    });
  }
  std::vector<GUID> readItems() override {
    return WithCatalogue([&](State& s) {
      std::vector<GUID> ids;
      for (const Table* t : s.children(id_, std::nullopt)) ids.push_back(t->id);
      return ids;
    });
  }
  lode::Ref<IGeoInterface> openItem(const GUID& id) override { return OpenTable(id); }
  // Load re-reads the name and the parameters, and with them the stored convention.
  void reload() override {
    const std::optional<Project> p = WithCatalogue([&](State& s) -> std::optional<Project> {
      if (const Project* found = s.project(id_)) return *found;
      return std::nullopt;
    });
    if (!p) return;
    {
      std::lock_guard lock(params_->mutex);
      params_->json = p->params;
    }
    std::lock_guard lock(mutex_);
    name_ = p->name;
    stored_ = p->params.value("inclinangle", Json());
  }

  const GUID id_;
  mutable std::mutex mutex_;
  std::string name_;
  Json stored_;  // "inclinangle" as last read or written
  std::vector<GUID> targets_;  // the tables that get a copy of the next NewColumn
  bool autoAdd_ = false;
  std::shared_ptr<ParamsData> params_ = std::make_shared<ParamsData>();
};

class FakeTechProject final : public ProjectBase<IGeoProject> {
 public:
  explicit FakeTechProject(const TechProject& t) : tech_(t) {}

  HRESULT GetComponents(IGeoComponents** components) override { return NotAvailable("GetComponents", components); }
  HRESULT GetParams(IGeoParams** params) override { return NotAvailable("GetParams", params); }

 private:
  std::string className() const override { return "TGeoProject"; }
  GUID id() const override { return KeyToGuid(tech_.key); }
  std::string name() const override { return tech_.name; }
  int32_t group() const override { return ggTechProject; }
  GUID projectId() const override { return id(); }
  std::string json(bool) override {
    return TechProjectJson(tech_).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::vector<GUID> readItems() override { return {}; }
  lode::Ref<IGeoInterface> openItem(const GUID&) override { return nullptr; }

  const TechProject tech_;
};

class FakeProjectList final : public ListObject<IGeoProjects, IGeoListEditor> {
 public:
  explicit FakeProjectList(bool technical) : technical_(technical) {}

  HRESULT GetProjectByIndex(int32_t index, IGeoProject** project) override {
    *project = nullptr;
    Call call("GetProjectByIndex");
    const std::vector<GUID> ids = items();
    if (index < 0 || index >= static_cast<int32_t>(ids.size())) return S_FALSE;
    *project = Open(ids[index]).release();
    return *project ? S_OK : S_FALSE;
  }
  HRESULT Delete(int32_t) override { return NotAvailable("Delete"); }
  HRESULT DeleteByID(const GUID& id) override {
    Call call("DeleteByID", id);
    if (call.answer()) return Answer(*call.answer());
    if (!technical_)
      WithCatalogue([&](State& s) { std::erase_if(s.projects, [&](const Project& p) { return p.id == id; }); });
    forget();
    return S_OK;
  }

 private:
  std::string className() const override { return "TGeoProjects"; }
  GUID id() const override { return lode::kNullGuid; }
  std::string name() const override { return technical_ ? "TechProjects" : "Projects"; }
  int32_t group() const override { return technical_ ? ggTechProjects : ggProjects; }
  GUID projectId() const override { return lode::kNullGuid; }
  std::string json(bool) override {
    return WithCatalogue(
        [&](State& s) { return ProjectListJson(s, technical_).dump(-1, ' ', false, Json::error_handler_t::replace); });
  }
  std::vector<GUID> readItems() override {
    return WithCatalogue([&](State& s) {
      std::vector<GUID> ids;
      if (technical_)
        for (const TechProject& t : s.techProjects) ids.push_back(KeyToGuid(t.key));
      else
        for (const Project& p : s.projects) ids.push_back(p.id);
      return ids;
    });
  }
  lode::Ref<IGeoInterface> openItem(const GUID& id) override { return Open(id); }
  lode::Ref<IGeoProject> Open(const GUID& id) {
    if (!technical_) return OpenProject(id);
    const std::optional<int32_t> key = GuidToKey(id);
    return key ? OpenTechProject(*key) : nullptr;
  }

  const bool technical_;
};

}  // namespace

lode::Ref<IGeoProjectEditor> OpenProject(const GUID& id) {
  const std::optional<Project> p = WithCatalogue([&](State& s) -> std::optional<Project> {
    if (const Project* found = s.project(id)) return *found;
    return std::nullopt;
  });
  if (!p) return nullptr;
  return lode::Ref<IGeoProjectEditor>::Adopt(new FakeProject(*p));
}

lode::Ref<IGeoProject> OpenTechProject(int32_t key) {
  const std::optional<TechProject> t = WithCatalogue([&](State& s) -> std::optional<TechProject> {
    if (const TechProject* found = s.techProject(key)) return *found;
    return std::nullopt;
  });
  if (!t) return nullptr;
  return lode::Ref<IGeoProject>::Adopt(new FakeTechProject(*t));
}

lode::Ref<IGeoProjects> OpenProjectList(bool technical) {
  return lode::Ref<IGeoProjects>::Adopt(new FakeProjectList(technical));
}

}  // namespace fake
