// The API vocabulary, value by value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Constants.h"

using namespace Constants;

// Pairs each constant, by pointer, with its exact text, so one loop checks constants from every
// namespace. Route texts keep their {PID}-style placeholders and regex groups verbatim, so any
// edit here changes the URLs and tags clients see.
TEST(Constants, TextsAreExact) {
  const std::vector<std::pair<const std::string*, std::string>> table = {
      {&kServerVersion, "2025.08.250.1062"},
      {&File::kEngineLibrary, "lodebase_x86_64.so"},
      {&File::kConfig, "./config.json"},
      {&File::kConnectExceptMarker, "[ConnectDB.Except]"},
      {&File::kServerBusyMarker, "cannot take the connection now"},
      {&File::kNullMarker, "[NULL]"},
      {&Tag::k400Kernel, "400 Kernel"},
      {&Tag::k403Kernel, "403 Kernel"},
      {&Tag::k404KernelSFalse, "404 Kernel S_FALSE"},
      {&Tag::k405Kernel, "405 Kernel"},
      {&Tag::k422KernelDuplicateName, "422 Kernel E_DUPLICATE_NAME"},
      {&Tag::k422KernelSequenceOperations, "422 Kernel E_SEQUENCE_OPERATIONS"},
      {&Tag::k500KernelSFalse, "500 Kernel S_FALSE"},
      {&Tag::k500KernelUnknownError, "500 Kernel UnknownError"},
      {&Route::kAuth, "/auth"},
      {&Route::kServerInfo, "/server_info"},
      {&Route::kTechProject, "/project/tech/{TechPID}"},
      {&Route::kProjectNewTable, "/project/{PID}/newtable"},
      {&Route::kProjectColumnItem, "/project/{PID}/column/{CID}/item/([0-9]+)"},
      {&Route::kProjectColumnRefresh, "/project/{PID}/column/{CID}/refresh"},
      {&Route::kTableColumnMultiItem, "/table/{TID}/column/{CID}/multiitem"},
      {&Route::kTableData, "/table/{TID}/data/(bycol|byrow|byarray|byobj|byarrayobj)$"},
      {&Route::kTableDataRow, "/table/{TID}/data/([0-9]+)"},
      {&Route::kTableExport, "/table/{TID}/export"},
      {&Route::kFileRawLayout, "/file/{FID}/raw/{(bycol|byrow|byarray|byobj|byarrayobj)}"},
      {&Route::kFileImport, "/file/import"},
      {&Route::kOdbcTableRaw, "/odbc/table/raw/{(bycol|byrow|byarray|byobj|byarrayobj)}"},
      {&Route::kOdbcScenario, "/odbc/scenario/{SID}"},
      {&Prefix::kTechProject, "/project/tech/"},
      {&Prefix::kTech, "/tech/"},
      {&Prefix::kScenario, "/scenario/"},
      {&Header::kDebug, "debug"},
      {&Query::kIsLocal, "isLocal"},
      {&Query::kValInt, "ValInt"},
      {&Query::kFilterByFK, "filterByFK"},
      {&Query::kPerPage, "perpage"},
      {&Key::kPK, "PK"},
      {&Key::kSaveFilter, "save filter"},
      {&Key::kLodebaseDll, "lodebasedll"},
      {&Key::kAllowDeletionWithoutClearing, "allowDeletionWithoutClearing"},
      {&Key::kAddToFiles, "addToFiles"},
      {&Key::kTidReceiver, "tidreceiver"},
      {&ConditionParam::kCalcType, "calc_type"},
      {&Layout::kByArrayObj, "byarrayobj"},
      {&Filter::kDebug, "Components::Common::Filter::DebugFilter"},
      {&Filter::kGUID, "Components::Common::Filter::GUIDFilter"},
      {&Filter::kProjectConditionColumnGroup, "Components::Project::Column::Condition::Filter::ColumnGroupFilter"},
      {&Filter::kTableDataParams, "Components::Table::Data::Filter::TableParamsFilter"},
      {&Filter::kODBCImportParams, "Components::DB::ODBC::Filter::ImportParamsFilter"},
      {&Filter::kScenarioParam, "Components::DB::ODBC::Scenario::Filter::ScenarioParamFilter"},
  };
  // Each pair is checked on its own, so one failure names the constant's expected text and the
  // loop goes on.
  for (const auto& [actual, expected] : table) EXPECT_EQ(*actual, expected);
}

// Each set is probed with members at its edges and with near-misses just outside them. For
// example, DataTypeCodes must hold 0 and 4 but not -1 or 5.
TEST(Constants, CodeSets) {
  struct Case {
    const std::set<int>* set;
    std::vector<int> in, out;
  };
  const std::vector<Case> cases = {
      {&CheckCodes, {1, 9}, {0, 10}},
      {&DataTypeCodes, {0, 4}, {-1, 5}},
      {&ColumnTypeCodes, {101, 104, 111, 120, 123, 130, 131, 140, 150}, {100, 105, 110, 124, 141}},
      {&ProjectTableGroupCodes, {11, 13, 20, 30, 40}, {10, 12, 21}},
      {&InnerTableGroupCodes, {11, 21, 25, 31, 32, 41, 44}, {13, 20, 30, 40}},
      {&MeasureCodes, {0, 4}, {5}},
      {&MeasurementTypeCodes, {0, 8}, {-1, 9}},
  };
  for (const Case& c : cases) {
    for (int v : c.in) EXPECT_TRUE(c.set->count(v)) << v;
    for (int v : c.out) EXPECT_FALSE(c.set->count(v)) << v;
  }
  // Samples alone cannot catch an added or dropped member. The counts fix that: ColumnTypeCodes is
  // probed at 9 of its 13 values.
  EXPECT_EQ(ColumnTypeCodes.size(), 13u);
  EXPECT_EQ(InnerTableGroupCodes.size(), 12u);
}

// ConditionParamNames maps a measurement type to a std::set of names. The set iterates in string
// order, byte by byte, so "calc_type" comes before "cutoff" and "minmp" before "minsod".
TEST(Constants, ConditionParamNamesIterateInByteOrder) {
  using Names = std::vector<std::string>;
  auto names = [](int typmest) {
    // at() throws for a type that is missing, which fails the test.
    const auto& set = ConditionParamNames.at(typmest);
    return Names(set.begin(), set.end());
  };
  EXPECT_EQ(names(1), (Names{"maxm", "minm", "zln"}));
  EXPECT_EQ(names(2), (Names{"maxm", "minm"}));
  EXPECT_EQ(names(3), (Names{"balans", "maxm", "minmp", "minsod", "zbalans"}));
  for (int t : {6, 7, 8}) EXPECT_EQ(names(t), (Names{"calc_type", "cutoff", "maxwaste", "minore"}));
  for (int t : {0, 4, 5}) EXPECT_EQ(names(t), (Names{"maxm", "minb", "minm", "minz"}));
  // There must be as many entries as measurement type codes. This compares only counts, not which
  // keys are present.
  EXPECT_EQ(ConditionParamNames.size(), MeasurementTypeCodes.size());
}
