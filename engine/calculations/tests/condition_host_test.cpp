// Condition columns as a host sees them: the built library loaded with dlopen, a session on
// the test cluster, a project with borehole and working tables, the grade and condition
// columns made through the public interfaces, the condition set through the column and
// written, then the refresh. Rows are seeded and read back over a connection of the test's
// own.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "condition_host_fixture.h"
#include "lode/test/comma_locale.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::CommaLocale;
using lode::test::Condition;
using lode::test::ConditionHost;
using lode::test::Exec;
using lode::test::FreshScalar;
using lode::test::IdOf;
using lode::test::LastError;

// "id:code:len:grade:metergrade" of every row, by ID; NULL as "-".
constexpr char kR07Result[] =
    "1:1:1.00:5.00:5.00 2:0:-:-:- 3:0:-:-:- 4:0:2.50:0.60:1.50 5:1:-:-:- 6:0:-:-:- 7:1:3.00:2.67:8.00";

const char kDerived[] = "k_grade:Условие:С:1:101 k_len:Условие:Д:1:101 k_metergrade:Условие:МП:1:101";

// Case R-07 with T 8 (cut-off 1, maxwaste 2, minore 0, calc_type 1) on boreholes and on
// workings: the derived columns are made and the rows written as the rules give them.
TEST_F(ConditionHost, RuleBasedRefreshOnBoreholesAndWorkings) {
  for (const auto& [parent, sample] :
       {std::pair{ggTableBorehole, ggTableBoreholeSample}, std::pair{ggTableWorking, ggTableWorkingSample}}) {
    SCOPED_TRACE(sample);
    lode::test::ClearEngineTables(/*technicalProjects=*/false);
    ASSERT_EQ(session_->NewProject(Arg("Участок " + std::to_string(sample)), project_.out()), S_OK);
    MakeTables(parent, sample);
    Parent(1);
    Parent(2);
    R07(1);
    Ref<IGeoColumnEditor> k =
        ConditionColumn({8, {{"cutoff", 1}, {"maxwaste", 2}, {"minore", 0}, {"calc_type", 1}, {"zln", 5}}});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->RefreshColFormula(), S_OK) << LastError(k.get());
    EXPECT_EQ(Derived(), kDerived);
    EXPECT_EQ(Result(), kR07Result);
    // A second refresh finds the derived columns and writes the same rows.
    EXPECT_EQ(k->RefreshColFormula(), S_OK) << LastError(k.get());
    EXPECT_EQ(Derived(), kDerived);
    EXPECT_EQ(Result(), kR07Result);
  }
}

// Interval values reach SQL with a decimal point under a locale with a decimal comma.
TEST_F(ConditionHost, RuleBasedValuesKeepADecimalPointWhateverTheLocale) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  Parent(1);
  R07(1);
  Ref<IGeoColumnEditor> k = ConditionColumn({8, {{"cutoff", 1}, {"maxwaste", 2}, {"calc_type", 1}}});
  ASSERT_TRUE(k);
  if (!CommaLocale()) {
    std::setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no locale with a decimal comma can be had on this machine";
  }
  const HRESULT r = k->RefreshColFormula();
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(r, S_OK) << LastError(k.get());
  EXPECT_EQ(Result(), kR07Result);
}

// The thickness comes from the table's true-thickness column (kind 131) under calc_type 0;
// without one, calc_type 0 is refused before anything is made, 1 goes by the depths.
TEST_F(ConditionHost, CalcTypeAndTheTrueThicknessColumn) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  Parent(1);
  R07(1);
  Ref<IGeoColumnEditor> k = ConditionColumn({6, {{"cutoff", 1}, {"maxwaste", 2}, {"calc_type", 0}}});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(k.get()),
            "TGeoColCondition.RefreshColFormula. Missing true thickness column when required. calc_type: 0");
  EXPECT_EQ(Derived(), "");

  SetCondition(k.get(), {6, {{"cutoff", 1}, {"maxwaste", 2}, {"calc_type", 3.7}}});
  EXPECT_EQ(k->RefreshColFormula(), S_FALSE);
  EXPECT_EQ(LastError(k.get()),
            "TGeoColCondition.RefreshColFormula. Wrong calc_type param. Must be 0, 1, or 2. calc_type: 3");
  EXPECT_EQ(Derived(), kDerived);  // the check ran first, with force
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + samplesName_ + " WHERE k IS NOT NULL"), "0");

  // Half the depth length as true thickness: every thickness halves, grades stay.
  Ref<IGeoColumnEditor> tp = NewColumn(samples_.get(), "tp", gtdDouble, ggColTruePower);
  ASSERT_TRUE(tp);
  Exec("UPDATE " + samplesName_ + " SET tp = (col_before - col_from) / 2");
  SetCondition(k.get(), {8, {{"cutoff", 1}, {"maxwaste", 1}, {"calc_type", 0}}});
  EXPECT_EQ(k->RefreshColFormula(), S_OK) << LastError(k.get());
  EXPECT_EQ(Result(),
            "1:1:0.50:5.00:2.50 2:0:-:-:- 3:0:-:-:- 4:0:1.25:0.60:0.75 5:1:-:-:- 6:0:-:-:- 7:1:1.50:2.67:4.00");
}

// What ends before any calculation: T 1 and 2 (after the check made the derived columns), a
// sample column on a table that is no sample table, a project-level condition column.
TEST_F(ConditionHost, RefreshesThatCalculateNothing) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  Parent(1);
  R07(1);
  Ref<IGeoColumnEditor> tp = NewColumn(samples_.get(), "tp", gtdDouble, ggColTruePower);
  Ref<IGeoColumnEditor> k = ConditionColumn({1, {{"cutoff", 1}}});
  ASSERT_TRUE(k && tp);
  for (int32_t t : {1, 2, 9, -1}) {
    SCOPED_TRACE(t);
    SetCondition(k.get(), {t, {{"cutoff", 1}, {"calc_type", 0}}});
    EXPECT_EQ(k->RefreshColFormula(), S_FALSE);
    EXPECT_EQ(LastError(k.get()), "");
    EXPECT_EQ(Derived(), kDerived);
    EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + samplesName_ + " WHERE k IS NOT NULL"), "0");
  }

  // A condition column on the borehole table itself.
  Ref<IGeoTableEditor> holes = parents_.As<IGeoTableEditor>();
  Ref<IGeoColumnEditor> wrong = NewColumn(holes.get(), "w", gtdInteger, ggColCondition);
  ASSERT_TRUE(wrong);
  SetCondition(wrong.get(), {6, {{"cutoff", 1}, {"calc_type", 1}}});
  EXPECT_EQ(wrong->RefreshColFormula(), S_FALSE);
  EXPECT_EQ(LastError(wrong.get()), "TGeoColCondition.RefreshColFormula: ERROR type column");

  // A project-level condition column: refused, nothing made or written.
  ASSERT_EQ(project_->SetColumnForTable(IdOf(samples_.get())), S_OK);
  Ref<IGeoColumnEditor> component;
  ASSERT_EQ(project_->NewColumn(Arg("Условие проекта"), Arg("pk"), gtdInteger, ggColCondition, component.out()), S_OK)
      << LastError(project_.get());
  Ref<IGeoComponents> components;
  ASSERT_EQ(project_->GetComponents(components.out()), S_OK);
  Ref<IGeoColumn> listed;
  ASSERT_EQ(components->GetComponent(0, listed.out()), S_OK);
  Ref<IGeoColumnEditor> projectColumn = listed.As<IGeoColumnEditor>();
  SetCondition(projectColumn.get(), {6, {{"cutoff", 1}, {"calc_type", 1}}});
  const std::string columns = FreshScalar("SELECT count(*) FROM geocolumns");
  EXPECT_EQ(projectColumn->RefreshColFormula(), S_FALSE);
  EXPECT_EQ(LastError(projectColumn.get()), "TGeoColCondition.RefreshColFormula: no table. S_FALSE");
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM geocolumns"), columns);
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + samplesName_ + " WHERE k IS NOT NULL"), "0");
}

}  // namespace
