/*
 * Keeps an in-memory catalogue of projects, their table trees, columns and project-level
 * components, plus technical projects keyed by integers. Seed reads a lowercase JSON schema into a
 * local State and swaps it into the shared one only when every step succeeds. DumpCatalogue writes
 * that same schema back. ObjectJson and the *Json builders render a capitalised object schema for
 * lookups by name or GUID. Tables sit in one flat vector; the tree is rebuilt on demand by
 * matching projectId and parentId in children(), and all public entry points reach the shared
 * State through WithCatalogue.
 */
#include "catalogue.h"

#include <lodebase/column_names.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string_view>

#include "object.h"

namespace fake {

namespace {

// Returns the parsed "id" member, or a fresh GUID when the member is absent. An id that is present
// but not a GUID throws, as does a non-string id; Seed turns either into a false result.
GUID IdOf(const Json& item) {
  if (item.contains("id")) {
    if (std::optional<GUID> id = lode::ParseGuid(item.at("id").get<std::string>())) return *id;
    throw std::invalid_argument("not a GUID: " + item.at("id").get<std::string>());
  }
  return lode::NewGuid();
}

// Each call gets a fresh GUID. Any group other than ggColID gets the PID names.
Column SystemColumn(int32_t group) {
  Column c;
  c.id = lode::NewGuid();
  c.group = group;
  c.name = group == ggColID ? "ID" : "PID";
  c.dbName = group == ggColID ? "id" : "pid";
  return c;
}

// Members that are missing take defaults: typedata gtdInteger, group ggColumn, zero numbers, false
// flags and empty strings. An "associated" or "copyof" value that does not parse is left empty,
// unlike "id", which throws.
Column ReadColumn(const Json& j) {
  Column c;
  c.id = IdOf(j);
  c.name = j.value("name", "");
  c.dbName = j.value("dbname", "");
  c.typeData = j.value("typedata", int32_t{gtdInteger});
  c.group = j.value("group", int32_t{ggColumn});
  c.comp = j.value("component", false);
  c.attr = j.value("attribute", false);
  c.unique = j.value("unique", false);
  c.required = j.value("required", false);
  c.min = j.value("min", 0.0);
  c.max = j.value("max", 0.0);
  c.measure = j.value("measure", int32_t{0});
  c.color = j.value("color", int32_t{0});
  c.formula = j.value("formula", "");
  c.defaultValue = j.value("default", "");
  if (j.contains("associated")) c.associated = lode::ParseGuid(j.at("associated").get<std::string>());
  for (const Json& i : j.value("items", Json::array()))
    c.items.push_back({i.value("num", int32_t{0}), i.value("name", ""), i.value("cod", ""), i.value("formula", ""),
                       i.value("color", int32_t{0})});
  if (j.contains("condition")) {
    const Json& k = j.at("condition");
    Condition condition;
    condition.colName = k.value("colname", "");
    condition.typmest = k.value("typmest", int32_t{0});
    condition.azimuth = k.value("azimuth", "");
    condition.angle = k.value("angle", "");
    condition.formula = k.value("formula", "");
    condition.inclin = k.value("inclin", false);
    condition.onlyNew = k.value("onlynew", false);
    const Json params = k.value("params", Json::object());
    // Each condition parameter must be a number; get<double> throws on any other type, and Seed
    // reports that as failure.
    for (const auto& [name, value] : params.items()) condition.params.emplace_back(name, value.get<double>());
    condition.components = k.value("components", std::vector<std::string>{});
    c.condition = condition;
  }
  if (j.contains("copyof")) c.copyOf = lode::ParseGuid(j.at("copyof").get<std::string>());
  c.autoAdd = j.value("autoadd", false);
  c.key = j.value("key", false);
  return c;
}

// Appends the table to the flat list before its children, recursing with this table's id as their
// parent. If the ID or PID system columns are absent, they are inserted at the front. PID goes in
// first so that ID ends at position 0 and PID at position 1. When "data" is missing, "rows": N
// produces N rows holding only ids 1..N. For example, "rows": 3 gives ids 1, 2 and 3, and nextId
// 4.
void ReadTable(State& state, const Json& j, const GUID& projectId, const std::optional<GUID>& parentId) {
  Table t;
  t.id = IdOf(j);
  t.projectId = projectId;
  t.parentId = parentId;
  t.name = j.value("name", "");
  t.group = j.value("group", int32_t{ggTable});
  // The default database name is "t_" plus the first eight characters of the id's text form.
  t.dbName = j.value("dbname", "t_" + IdText(t.id).substr(0, 8));
  t.params = j.value("params", Json::object());
  for (const Json& c : j.value("columns", Json::array())) t.columns.push_back(ReadColumn(c));
  auto has = [&](int32_t group) {
    return std::any_of(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.group == group; });
  };
  if (parentId && !has(ggColPID)) t.columns.insert(t.columns.begin(), SystemColumn(ggColPID));
  if (!has(ggColID)) t.columns.insert(t.columns.begin(), SystemColumn(ggColID));
  SetRows(t, j.contains("data") ? j.at("data") : Json::array());
  if (!j.contains("data"))
    for (int32_t row = 1; row <= j.value("rows", int32_t{0}); ++row) t.data.push_back({{"id", row}});
  t.nextId = NextRowId(t);
  // The id is copied here because t is moved into the vector on the next line and is still needed
  // for the children.
  const GUID id = t.id;
  state.tables.push_back(std::move(t));
  for (const Json& child : j.value("tables", Json::array())) ReadTable(state, child, projectId, id);
}

// Writes the same lowercase keys that ReadColumn reads, so the output can be seeded again. Absent
// optionals and false autoadd or key flags are left out, and ReadColumn restores those same
// defaults.
Json DumpColumn(const Column& c) {
  Json j;
  j["id"] = IdText(c.id);
  j["name"] = c.name;
  j["dbname"] = c.dbName;
  j["typedata"] = c.typeData;
  j["group"] = c.group;
  j["component"] = c.comp;
  j["attribute"] = c.attr;
  j["unique"] = c.unique;
  j["required"] = c.required;
  j["min"] = c.min;
  j["max"] = c.max;
  j["measure"] = c.measure;
  j["color"] = c.color;
  j["formula"] = c.formula;
  j["default"] = c.defaultValue;
  if (c.associated) j["associated"] = IdText(*c.associated);
  j["items"] = Json::array();
  for (const Item& i : c.items)
    j["items"].push_back(
        {{"num", i.num}, {"name", i.name}, {"cod", i.code}, {"color", i.color}, {"formula", i.formula}});
  if (c.condition) {
    const Condition& k = *c.condition;
    Json params = Json::object();
    for (const auto& [name, value] : k.params) params[name] = value;
    j["condition"] = {{"colname", k.colName}, {"typmest", k.typmest}, {"azimuth", k.azimuth},
                      {"angle", k.angle},     {"formula", k.formula}, {"inclin", k.inclin},
                      {"onlynew", k.onlyNew}, {"params", params},     {"components", k.components}};
  }
  if (c.copyOf) j["copyof"] = IdText(*c.copyOf);
  if (c.autoAdd) j["autoadd"] = true;
  if (c.key) j["key"] = true;
  return j;
}

// Writes both "rows" and the full "data"; on a reseed, ReadTable uses "data" and ignores "rows".
// Child tables nest under "tables" through a recursive call.
Json DumpTable(const State& state, const Table& t) {
  Json j;
  j["id"] = IdText(t.id);
  j["name"] = t.name;
  j["group"] = t.group;
  j["dbname"] = t.dbName;
  j["rows"] = t.data.size();
  j["data"] = t.data;
  j["params"] = t.params;
  j["columns"] = Json::array();
  for (const Column& c : t.columns) j["columns"].push_back(DumpColumn(c));
  j["tables"] = Json::array();
  for (const Table* child : state.children(t.projectId, t.id)) j["tables"].push_back(DumpTable(state, *child));
  return j;
}

// Uses the capitalised key spelling of the object schema, unlike DumpColumn's lowercase keys.
Json ItemsJson(const Column& c) {
  Json items = Json::array();
  for (const Item& i : c.items)
    items.push_back({{"Num", i.num}, {"Name", i.name}, {"Cod", i.code}, {"Color", i.color}, {"Formula", i.formula}});
  return items;
}

// Returns JSON null when the column has no condition, so the "Condition" member is always present.
Json ConditionJson(const Column& c) {
  if (!c.condition) return nullptr;
  const Condition& k = *c.condition;
  Json params = Json::object();
  for (const auto& [name, value] : k.params) params[name] = value;
  return {{"ColName", k.colName}, {"Typmest", k.typmest}, {"Azimuth", k.azimuth},
          {"Angle", k.angle},     {"Inclin", k.inclin},   {"Onlynew", k.onlyNew},
          {"Formula", k.formula}, {"Params", params},     {"Components", k.components}};
}

}  // namespace

// Builds the new rows in a local vector and assigns them only at the end, so an invalid row throws
// with the table unchanged. Each row needs an integer member spelled exactly "id". Other members
// are renamed to the dbName of the column they match without regard to case. For example, with a
// column "Depth", {"id":1,"DEPTH":5} is stored as {"id":1,"Depth":5}. Members that match no column
// keep their own name.
void SetRows(Table& table, const Json& rows) {
  if (!rows.is_array()) throw std::invalid_argument("rows are not an array");
  std::vector<Json> data;
  for (const Json& row : rows) {
    if (!row.is_object() || !row.contains("id") || !row.at("id").is_number_integer())
      throw std::invalid_argument("a row without its integer id");
    // Members under the names of the columns they match, letter case ignored.
    Json stored = Json::object();
    for (const auto& [name, value] : row.items()) {
      auto column = std::find_if(table.columns.begin(), table.columns.end(),
                                 [&](const Column& c) { return Upper(c.dbName) == Upper(name); });
      stored[column == table.columns.end() ? name : column->dbName] = value;
    }
    data.push_back(std::move(stored));
  }
  table.data = std::move(data);
}

// Gives one past the largest integer row id, with a minimum of 1. Ids 2 and 7 give 8, and an empty
// table gives 1. Rows without an integer id are skipped.
int32_t NextRowId(const Table& table) {
  int32_t next = 1;
  for (const Json& row : table.data)
    if (auto it = row.find("id"); it != row.end() && it->is_number_integer())
      next = std::max(next, it->get<int32_t>() + 1);
  return next;
}

// Only the fields passed in are set, plus a fresh GUID; every other field keeps its default value.
Column NewColumnRecord(const std::string& name, const std::string& dbName, int32_t typeData, int32_t group) {
  Column c;
  c.id = lode::NewGuid();
  c.name = name;
  c.dbName = dbName;
  c.typeData = typeData;
  c.group = group;
  return c;
}

// An empty result means the column may be added; otherwise the message ends in the status token
// S_FALSE. Name faults from lode::CheckColumnName are checked first. After that, the system kinds
// ID and PID and the container kinds are refused.
std::string NewColumnRefusal(const std::string& name, int32_t group) {
  switch (lode::CheckColumnName(name, group)) {
    case lode::ColumnNameFault::kNone: break;
    case lode::ColumnNameFault::kReserved: return "invalid column name \"" + name + "\": the name is reserved. S_FALSE";
    case lode::ColumnNameFault::kNoRoomForResults:
      return "invalid column name \"" + name + "\": " + std::string(lode::kConditionColumnNameRule) + ". S_FALSE";
    case lode::ColumnNameFault::kNotValid:
      return "invalid column name \"" + name + "\": " + std::string(lode::kColumnNameRule) + ". S_FALSE";
  }
  if (group == ggColumns || group == ggColID || group == ggColPID || group == ggComponents || group == ggColListItem)
    return "a column of kind " + std::to_string(group) + " cannot be added. S_FALSE";
  return {};
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which the standard leaves undefined.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns an empty string when there is no clash. Database names are compared without regard to
// case and are checked first, across all columns. Display names must match exactly. The where text
// is placed in the message after the column name.
std::string ColumnNameClash(const std::vector<Column>& columns, const std::string& name, const std::string& dbName,
                            const std::string& where) {
  for (const Column& c : columns)
    if (Upper(c.dbName) == Upper(dbName)) return "column " + c.dbName + " exists" + where + ". E_DUPLICATE_NAME";
  for (const Column& c : columns)
    if (c.name == name) return CaptionClash(c.dbName, name, where);
  return {};
}

std::string CaptionClash(const std::string& holder, const std::string& name, const std::string& where) {
  return "column " + holder + where + " has the display name \"" + name + "\". E_DUPLICATE_NAME";
}

// A function-local static is created on first use, and every caller shares this one instance.
std::mutex& CatalogueMutex() {
  static std::mutex mutex;
  return mutex;
}

// The one catalogue shared by all callers. Seed and ResetCatalogue replace it as a whole inside
// WithCatalogue.
State& CatalogueState() {
  static State state;
  return state;
}

// A linear search that returns a pointer into the vector, or null. The pointer is valid only until
// projects is next changed.
Project* State::project(const GUID& id) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == id; });
  return it == projects.end() ? nullptr : &*it;
}

// The same kind of linear lookup as project(); erasing or adding tables invalidates the returned
// pointer.
Table* State::table(const GUID& id) {
  auto it = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.id == id; });
  return it == tables.end() ? nullptr : &*it;
}

TechProject* State::techProject(int32_t key) {
  auto it = std::find_if(techProjects.begin(), techProjects.end(), [&](const TechProject& t) { return t.key == key; });
  return it == techProjects.end() ? nullptr : &*it;
}

// Scans only table columns for copyOf equal to the component id; the projects' own components are
// not included.
std::vector<Column*> State::copiesOf(const GUID& componentId) {
  std::vector<Column*> copies;
  for (Table& t : tables)
    for (Column& c : t.columns)
      if (c.copyOf == componentId) copies.push_back(&c);
  return copies;
}

// A parentId of nullopt selects the project's top-level tables; a table id selects that table's
// direct children.
std::vector<const Table*> State::children(const GUID& projectId, const std::optional<GUID>& parentId) const {
  std::vector<const Table*> found;
  for (const Table& t : tables)
    if (t.projectId == projectId && t.parentId == parentId) found.push_back(&t);
  return found;
}

// Child ids are copied out before recursing, because each erase shifts the vector and would leave
// the children() pointers and t dangling. The whole subtree is removed depth-first and the table
// itself last. An unknown id does nothing.
void State::eraseTable(const GUID& id) {
  const Table* t = table(id);
  if (t == nullptr) return;
  std::vector<GUID> below;
  for (const Table* child : children(t->projectId, id)) below.push_back(child->id);
  for (const GUID& child : below) eraseTable(child);
  std::erase_if(tables, [&](const Table& each) { return each.id == id; });
}

// The table is returned rather than stored, so the caller must add it to tables. Its columns are
// ID, then PID when it has a parent.
Table State::NewTable(const GUID& projectId, const std::optional<GUID>& parentId, const std::string& name,
                      int32_t group) {
  Table t;
  t.id = lode::NewGuid();
  t.projectId = projectId;
  t.parentId = parentId;
  t.name = name;
  t.group = group;
  t.dbName = "t_" + IdText(t.id).substr(0, 8);
  t.columns.push_back(SystemColumn(ggColID));
  if (parentId) t.columns.push_back(SystemColumn(ggColPID));
  return t;
}

// Everything is parsed into a local State, so a failure leaves the current catalogue untouched.
// Technical projects require an integer "key"; a missing one makes at() throw and the seed fail.
bool Seed(const std::string& json) {
  State state;
  try {
    const Json seed = Json::parse(json);
    for (const Json& p : seed.value("projects", Json::array())) {
      Project project;
      project.id = IdOf(p);
      project.name = p.value("name", "");
      project.params = p.value("params", Json::object());
      for (const Json& c : p.value("components", Json::array())) project.components.push_back(ReadColumn(c));
      state.projects.push_back(project);
      for (const Json& t : p.value("tables", Json::array())) ReadTable(state, t, project.id, std::nullopt);
    }
    for (const Json& t : seed.value("techprojects", Json::array()))
      state.techProjects.push_back(
          {t.at("key").get<int32_t>(), t.value("name", ""), t.value("params", Json::object())});
  } catch (const std::exception&) {  // not JSON, a member of the wrong type, a bad id
    return false;
  }
  WithCatalogue([&](State& s) { s = std::move(state); });
  return true;
}

void ResetCatalogue() {
  WithCatalogue([](State& s) { s = State(); });
}

// Invalid UTF-8 in any string is replaced instead of throwing, so the dump always succeeds.
// Conversions are written out, but Seed does not read them back.
std::string DumpCatalogue() {
  return WithCatalogue([](State& s) {
    Json j;
    j["projects"] = Json::array();
    for (const Project& p : s.projects) {
      Json project;
      project["id"] = IdText(p.id);
      project["name"] = p.name;
      project["params"] = p.params;
      project["tables"] = Json::array();
      for (const Table* t : s.children(p.id, std::nullopt)) project["tables"].push_back(DumpTable(s, *t));
      project["components"] = Json::array();
      for (const Column& c : p.components) project["components"].push_back(DumpColumn(c));
      project["conversions"] = p.conversions;
      j["projects"].push_back(project);
    }
    j["techprojects"] = Json::array();
    for (const TechProject& t : s.techProjects)
      j["techprojects"].push_back({{"key", t.key}, {"name", t.name}, {"params", t.params}});
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
}

// Count is the number of top-level tables. Components use the project id as both ProjectID and
// Owner, and their index as Position.
Json ProjectJson(const State& state, const Project& project, bool recursive) {
  const std::vector<const Table*> tables = state.children(project.id, std::nullopt);
  Json j;
  j["ID"] = IdText(project.id);
  j["Name"] = project.name;
  j["Group"] = ggProject;
  j["GroupName"] = GroupName(ggProject);
  j["ProjectID"] = IdText(project.id);
  j["Owner"] = "";
  j["Count"] = tables.size();
  j["Items"] = Json::array();
  for (const Table* t : tables) j["Items"].push_back(TableJson(state, *t, recursive));
  j["CountComponents"] = project.components.size();
  j["Components"] = Json::array();
  for (size_t i = 0; i < project.components.size(); ++i)
    j["Components"].push_back(ColumnJson(project.components[i], project.id, project.id, static_cast<int32_t>(i)));
  j["Params"] = project.params;
  return j;
}

Json TechProjectJson(const TechProject& tech) {
  Json j;
  j["ID"] = IdText(KeyToGuid(tech.key));
  j["Name"] = tech.name;
  j["Group"] = ggTechProject;
  j["GroupName"] = GroupName(ggTechProject);
  j["Params"] = tech.params;
  return j;
}

// Owner is the parent table, or the project for a top-level table. Count is the number of columns.
// Columns and child Tables appear only when recursive is set, and the children are then always
// rendered recursively.
Json TableJson(const State& state, const Table& table, bool recursive) {
  Json j;
  j["ID"] = IdText(table.id);
  j["Name"] = table.name;
  j["Group"] = table.group;
  j["GroupName"] = GroupName(table.group);
  j["ProjectID"] = IdText(table.projectId);
  j["Owner"] = IdText(table.parentId.value_or(table.projectId));
  j["DBName"] = table.dbName;
  j["Count"] = table.columns.size();
  j["Params"] = table.params;
  if (recursive) {
    j["Columns"] = Json::array();
    for (size_t i = 0; i < table.columns.size(); ++i)
      j["Columns"].push_back(ColumnJson(table.columns[i], table.projectId, table.id, static_cast<int32_t>(i)));
    j["Tables"] = Json::array();
    for (const Table* child : state.children(table.projectId, table.id))
      j["Tables"].push_back(TableJson(state, *child, true));
  }
  return j;
}

// Params holds only the flags that are set, so a plain column gets an empty object. Position is
// the caller-supplied index in the owner's list.
Json ColumnJson(const Column& c, const GUID& projectId, const GUID& ownerId, int32_t position) {
  Json params = Json::object();
  if (c.unique) params["Unique"] = true;
  if (c.required) params["IsRequired"] = true;
  if (c.associated) params["Associated"] = IdText(*c.associated);
  Json j;
  j["ID"] = IdText(c.id);
  j["Name"] = c.name;
  j["Group"] = c.group;
  j["GroupName"] = GroupName(c.group);
  j["ProjectID"] = IdText(projectId);
  j["Owner"] = IdText(ownerId);
  j["DBName"] = c.dbName;
  j["TypeData"] = c.typeData;
  j["Min"] = c.min;
  j["Max"] = c.max;
  j["IsComp"] = c.comp;
  j["IsUserCol"] = !c.system();
  j["IsAttr"] = c.attr;
  j["Default"] = c.defaultValue;
  j["Measure"] = c.measure;
  j["Position"] = position;
  j["Color"] = c.color;
  j["Formula"] = c.formula;
  j["Items"] = ItemsJson(c);
  j["Condition"] = ConditionJson(c);
  j["Column"] = nullptr;
  j["Params"] = params;
  return j;
}

// Technical entries get the full TechProjectJson, while ordinary projects get only ID, Name, Group
// and Params.
Json ProjectListJson(const State& state, bool technical) {
  Json list = Json::array();
  if (technical) {
    for (const TechProject& t : state.techProjects) list.push_back(TechProjectJson(t));
  } else {
    for (const Project& p : state.projects)
      list.push_back({{"ID", IdText(p.id)}, {"Name", p.name}, {"Group", ggProject}, {"Params", p.params}});
  }
  const int32_t group = technical ? ggTechProjects : ggProjects;
  Json j;
  j["Name"] = GroupName(group);
  j["Group"] = group;
  j["GroupName"] = GroupName(group);
  j["Count"] = list.size();
  j["Items"] = list;
  return j;
}

// The checks run in order, and each later match overwrites j. So for one GUID, a project component
// beats a table column, which beats a table, a project or a technical project. Text that matches
// nothing gives an empty string.
std::string ObjectJson(const std::string& text, bool recursive) {
  return WithCatalogue([&](State& s) -> std::string {
    Json j;
    if (text == "projects" || text == "techprojects") j = ProjectListJson(s, text == "techprojects");
    const GUID id = lode::ParseGuid(text).value_or(lode::kNullGuid);
    if (const std::optional<int32_t> key = GuidToKey(id))
      if (const TechProject* t = s.techProject(*key)) j = TechProjectJson(*t);
    if (const Project* p = s.project(id)) j = ProjectJson(s, *p, recursive);
    if (const Table* t = s.table(id)) j = TableJson(s, *t, recursive);
    for (const Table& t : s.tables)
      for (size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].id == id) j = ColumnJson(t.columns[i], t.projectId, t.id, static_cast<int32_t>(i));
    for (const Project& p : s.projects)
      for (size_t i = 0; i < p.components.size(); ++i)
        if (p.components[i].id == id) j = ColumnJson(p.components[i], p.id, p.id, static_cast<int32_t>(i));
    return j.is_null() ? "" : j.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
}

std::string IdText(const GUID& id) { return lode::GuidToString(id); }

// Writes the key's four bytes, high byte first, into Data4[4..7] and keeps kNullGuid elsewhere.
// Key 0x01020304 puts 01, 02, 03, 04 into those four bytes. Negative keys survive through the
// uint32_t cast, so -1 becomes four 0xFF bytes.
GUID KeyToGuid(int32_t key) {
  GUID g = lode::kNullGuid;
  const auto v = static_cast<uint32_t>(key);
  for (int i = 0; i < 4; ++i) g.Data4[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  return g;
}

// The inverse of KeyToGuid. It yields a key only when every byte outside Data4[4..7] equals
// kNullGuid's, and otherwise returns nullopt.
std::optional<int32_t> GuidToKey(const GUID& id) {
  GUID high = id;
  for (int i = 4; i < 8; ++i) high.Data4[i] = 0;
  if (high != lode::kNullGuid) return std::nullopt;
  uint32_t v = 0;
  for (int i = 4; i < 8; ++i) v = (v << 8) | id.Data4[i];
  return static_cast<int32_t>(v);
}

}  // namespace fake
