/*
 * Builds the seed catalogue that the column route tests start from, and reads columns back out of
 * the engine's current catalogue. Catalogue puts one full set of columns from SeedColumns under
 * project Alpha's components and another under the Samples table inside Boreholes, so each twin
 * has its own column of every kind. Stored searches the catalogue the engine returns at the moment
 * of the call. Items reduces a found column's items to one string that a test compares whole.
 */
#include "column_twins.h"

namespace column_twins {

// Yields a comma-separated run of column objects with no enclosing brackets, so the caller wraps
// it in an array; each id is spliced in between raw-string pieces.
std::string SeedColumns(const Columns& c) {
  return R"(
    {"id": ")" +
         c.list + R"(", "name": "Rock", "dbname": "rock", "group": 120,
     "items": [{"num": 1, "name": "Sand", "cod": "S"}, {"num": 2, "name": "Clay", "cod": "C"}]},
    {"id": ")" +
         c.emptyList +
         R"(", "name": "Colour", "dbname": "colour", "group": 120},
    {"id": ")" +
         c.listFormulas +
         R"(", "name": "Class", "dbname": "class", "group": 121, "items": [{"num": 1, "name": "Rich", "formula": "au > 3"}]},
    {"id": ")" +
         c.formula +
         R"(", "name": "Metres", "dbname": "metres", "group": 111, "typedata": 1, "formula": "au * len"},
    {"id": ")" +
         c.condition +
         R"(", "name": "Ore", "dbname": "ore", "group": 130, "condition": {"colname": "au", "typmest": 2,
     "azimuth": "az", "angle": "dip", "formula": "au * 2", "inclin": true, "onlynew": true,
     "params": {"maxm": 1, "minm": 0.5}, "components": ["au", "ag"]}},
    {"id": ")" +
         c.thickness +
         R"(", "name": "Thickness", "dbname": "thickness", "group": 131, "typedata": 1},
    {"id": ")" +
         c.plain + R"(", "name": "Au", "dbname": "au", "group": 101, "typedata": 1})";
}

std::string Catalogue() {
  return R"({"projects": [{"id": ")" + kAlpha + R"(", "name": "Alpha", "components": [)" +
         SeedColumns(kProjectTwin.columns) + R"(], "tables": [
    {"id": ")" +
         kBoreholes +
         R"(", "name": "Boreholes", "group": 20, "tables": [
      {"id": ")" +
         kSamples + R"(", "name": "Samples", "group": 22, "columns": [)" + SeedColumns(kTableTwin.columns) + "]}]}]}]}";
}

namespace {

Json::Value Find(const Json::Value& columns, const std::string& id) {
  for (const Json::Value& c : columns)
    if (c["id"].asString() == id) return c;
  return Json::Value();
}

// Depth first: a table's own columns are searched before its child tables, and the descent stops
// at a table with no "tables" member.
Json::Value FindInTables(const Json::Value& tables, const std::string& id) {
  for (const Json::Value& t : tables) {
    if (Json::Value found = Find(t["columns"], id); !found.isNull()) return found;
    if (Json::Value found = FindInTables(t["tables"], id); !found.isNull()) return found;
  }
  return Json::Value();
}

}  // namespace

Json::Value ColumnTwinRoutes::Stored(const std::string& id) const {
  // Fetched anew on each call, so a test sees what earlier requests changed. A project's
  // components are searched before its tables, and the first match wins.
  const Json::Value catalogue = engine.Catalogue();
  for (const Json::Value& p : catalogue["projects"]) {
    if (Json::Value found = Find(p["components"], id); !found.isNull()) return found;
    if (Json::Value found = FindInTables(p["tables"], id); !found.isNull()) return found;
  }
  return Json::Value();
}

std::string ColumnTwinRoutes::Items(const std::string& id) const {
  std::string items;
  const Json::Value column = Stored(id);
  // Each item adds "num name;", so the seeded list gives "1 Sand;2 Clay;". A column that is
  // missing or has no items gives an empty string.
  for (const Json::Value& i : column["items"]) items += i["num"].asString() + " " + i["name"].asString() + ";";
  return items;
}

}  // namespace column_twins
