// What the route tests of the column items, conditions and refresh share: one catalogue in
// which a table and a project each hold a column of every kind these routes meet, and the
// two twins of each route as test data (the table route and its project twin).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lodegate/test/routes.h"

namespace column_twins {

using namespace lodegate::test;

inline const std::string kAlpha = "A1A1A1A1-0000-4000-8000-000000000001";
inline const std::string kBoreholes = "D4D4D4D4-0000-4000-8000-000000000004";
inline const std::string kSamples = "F6F6F6F6-0000-4000-8000-000000000006";

// The columns a twin works on; each twin has its own of every kind.
struct Columns {
  std::string list;  // 120, items 1 "Sand" and 2 "Clay"
  std::string emptyList;  // 120 without items
  std::string listFormulas;  // 121
  std::string formula;  // 111
  std::string condition;  // 130, with a condition set
  std::string thickness;  // 131
  std::string plain;  // 101
};

struct Twin {
  std::string name;  // "table" or "project"
  std::string base;  // "/table/<TID>" or "/project/<PID>"
  Columns columns;
  // The engine calls of the filters up to and with the kind check, in journal form.
  std::string filterCalls;

  bool table() const { return name == "table"; }
  std::string column(const std::string& cid) const { return base + "/column/" + cid; }
};

inline const Twin kTableTwin{"table",
                             "/table/" + kSamples,
                             {"F6F6F6F6-0000-4000-8000-000000000120", "F6F6F6F6-0000-4000-8000-000000000E20",
                              "F6F6F6F6-0000-4000-8000-000000000121", "F6F6F6F6-0000-4000-8000-000000000111",
                              "F6F6F6F6-0000-4000-8000-000000000130", "F6F6F6F6-0000-4000-8000-000000000131",
                              "F6F6F6F6-0000-4000-8000-000000000101"},
                             "GetTableByID;ItemByID;QueryInterface(IGeoColumn);GetGroup;"};
inline const Twin kProjectTwin{"project",
                               "/project/" + kAlpha,
                               {"A1A1A1A1-0000-4000-8000-000000000120", "A1A1A1A1-0000-4000-8000-000000000E20",
                                "A1A1A1A1-0000-4000-8000-000000000121", "A1A1A1A1-0000-4000-8000-000000000111",
                                "A1A1A1A1-0000-4000-8000-000000000130", "A1A1A1A1-0000-4000-8000-000000000131",
                                "A1A1A1A1-0000-4000-8000-000000000101"},
                               "GetProjectByID;FindItem;GetGroup;QueryInterface(IGeoColumn);GetGroup;"};
inline const std::vector<Twin> kTwins{kTableTwin, kProjectTwin};

// The columns of one twin as seed text, with ids from columns.
std::string SeedColumns(const Columns& columns);

// Alpha holds the project columns and the borehole table with its sample table, which holds
// the table columns.
std::string Catalogue();

class ColumnTwinRoutes : public FakeRouteTest {
 protected:
  // A column of the catalogue as stored (a table's or a project's), null when there is none.
  Json::Value Stored(const std::string& id) const;
  // The numbers and names of a column's stored items, "1 Sand;2 Clay;".
  std::string Items(const std::string& id) const;
  // The calls of the last request that changed something, in order.
  std::vector<std::string> Changes() const { return CallsThat(Mutates, engine.JournalCalls()); }
};

}  // namespace column_twins
