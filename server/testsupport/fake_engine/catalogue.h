// The fake engine's database: one process-wide catalogue of projects, technical projects,
// tables and columns that every fake engine session reads and writes, as sessions share a
// database. Tests seed it from JSON text and read it back in the same form.
//
// Seed and dump form:
//   {"projects": [{"id", "name", "params": {...}, "tables": [table...], "components": [column...],
//                  "conversions": ["1>0"]}],
//    "techprojects": [{"key": 17, "name", "params": {"xmin": 1, ..., "axis": true}}]}
//   table:  {"id", "name", "group", "dbname", "rows", "data": [row...], "params", "columns": [column...],
//            "tables": [child...]}
//   row:    {"id": 1, "pid": 3, "<dbname>": value, ...} (rows.h); without "data", "rows": N
//           seeds N rows with the IDs 1 to N and no values; the dump gives both
//   column: {"id", "name", "dbname", "typedata", "group", "component", "attribute", "unique",
//            "required", "min", "max", "measure", "color", "formula", "default", "associated",
//            "items": [{"num", "name", "cod", "color", "formula"}],
//            "condition": {"colname", "typmest", "azimuth", "angle", "formula", "inclin",
//                          "onlynew", "params": {"maxm": 1, ...}, "components": [...]},
//            "copyof": "<id of the project column a table column copies>",
//            "autoadd": true (a project column that new tables of its tables' kinds get),
//            "key": true (one of the columns of its table kind's row key)}
// Missing ids are made up; every table gets an ID column (kind 102) and every child table a
// PID column (kind 103) unless the seed lists one. "conversions" records each change of a
// project's inclinometry convention its WriteDB made ("old>new").
#pragma once

#include <lode/guid.h>
#include <lodebase/types.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fake {

using Json = nlohmann::ordered_json;

struct Item {
  int32_t num = 0;
  std::string name, code, formula;
  int32_t color = 0;
};

struct Condition {
  std::string colName, azimuth, angle, formula;
  int32_t typmest = 0;
  bool inclin = false, onlyNew = false;
  std::vector<std::pair<std::string, double>> params;
  std::vector<std::string> components;
};

struct Column {
  GUID id = lode::kNullGuid;
  std::string name, dbName;
  int32_t typeData = gtdInteger;
  int32_t group = ggColumn;
  bool comp = false, attr = false, unique = false, required = false;
  double min = 0, max = 0;
  int32_t measure = 0, color = 0;
  std::string formula, defaultValue;
  std::optional<GUID> associated;
  std::vector<Item> items;
  std::optional<Condition> condition;
  std::optional<GUID> copyOf;  // a table's copy of this project column
  bool autoAdd = false;  // a project column: new tables get a copy
  bool key = false;  // part of the kind's row key: DataUpdate refuses a duplicate

  bool system() const { return group == ggColID || group == ggColPID; }
};

struct Table {
  GUID id = lode::kNullGuid;
  GUID projectId = lode::kNullGuid;
  std::optional<GUID> parentId;
  std::string name, dbName;
  int32_t group = ggTable;
  std::vector<Json> data;  // the rows as stored (rows.h)
  int32_t nextId = 1;  // the ID the next new row gets
  std::vector<Column> columns;  // in position order
  Json params = Json::object();
};

struct Project {
  GUID id = lode::kNullGuid;
  std::string name;
  Json params = Json::object();
  std::vector<Column> components;
  std::vector<std::string> conversions;
};

struct TechProject {
  int32_t key = 0;
  std::string name;
  Json params = Json::object();
};

struct State {
  std::vector<Project> projects;
  std::vector<TechProject> techProjects;
  std::vector<Table> tables;

  Project* project(const GUID& id);
  Table* table(const GUID& id);
  TechProject* techProject(int32_t key);
  // The tables directly under a parent table, or the top-level tables of a project.
  std::vector<const Table*> children(const GUID& projectId, const std::optional<GUID>& parentId) const;
  // The table and every table below it.
  void eraseTable(const GUID& id);
  // The table columns that copy the project column.
  std::vector<Column*> copiesOf(const GUID& componentId);
  // A new table of the kind with its system columns, not yet listed.
  static Table NewTable(const GUID& projectId, const std::optional<GUID>& parentId, const std::string& name,
                        int32_t group);
};

// Replaces the table's rows (an array of row objects, each with its integer "id"; members
// renamed to the DB names of the columns they match); throws for anything else.
void SetRows(Table& table, const Json& rows);
// One past the highest row ID (1 for no rows).
int32_t NextRowId(const Table& table);

// A new column record with a new id.
Column NewColumnRecord(const std::string& name, const std::string& dbName, int32_t typeData, int32_t group);
// Why the engine refuses name for a new column of kind group before it writes anything,
// as its last-error text after "<Class>.NewColumn: " (it answers S_FALSE): a name the rule
// of lodebase/column_names.h refuses, or a kind only the engine adds. Empty when none.
std::string NewColumnRefusal(const std::string& name, int32_t group);
// Text in upper case (ASCII letters), as the engine compares data-table names.
std::string Upper(std::string text);
// Why the engine refuses a new column named name (dbName) among columns, as its last-error
// text after "<Class>.NewColumn<sep>" with where (" in table <name>" or empty): the column
// that has the data-table name (letter case ignored), else the one that has the display
// name. Empty when both are free.
std::string ColumnNameClash(const std::vector<Column>& columns, const std::string& name, const std::string& dbName,
                            const std::string& where = "");
// "column <holder><where> has the display name "<name>". E_DUPLICATE_NAME": a caption the
// column holder has, as a new column and a rename are refused.
std::string CaptionClash(const std::string& holder, const std::string& name, const std::string& where);

std::mutex& CatalogueMutex();
State& CatalogueState();

// Runs f on the catalogue under its lock.
template <class F>
auto WithCatalogue(F&& f) {
  std::lock_guard lock(CatalogueMutex());
  return f(CatalogueState());
}

// Replaces the catalogue; false (catalogue unchanged) for text that is not a seed.
bool Seed(const std::string& json);
void ResetCatalogue();
std::string DumpCatalogue();

// The JSON texts the objects' ToJSON and ToJSONRecursive give.
Json ProjectJson(const State& state, const Project& project, bool recursive);
Json TechProjectJson(const TechProject& tech);
Json ProjectListJson(const State& state, bool technical);
Json TableJson(const State& state, const Table& table, bool recursive);
Json ColumnJson(const Column& column, const GUID& projectId, const GUID& ownerId, int32_t position);
// ToJSON (or ToJSONRecursive) of the project, technical project, table or column (of a
// table or a project) with that id, or of the list "projects" or "techprojects"; "" for none.
std::string ObjectJson(const std::string& id, bool recursive);

std::string IdText(const GUID& id);  // 36 upper-case characters
// A technical project's key as the engine writes it in a GUID (IntToGUID), and back.
GUID KeyToGuid(int32_t key);
std::optional<int32_t> GuidToKey(const GUID& id);

}  // namespace fake
