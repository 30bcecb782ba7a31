// Condition columns of the plug-in measurement types as a host sees them: the built library
// refreshes through the real stand-in "lodetools.so", which lies beside the test program.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "condition_host_fixture.h"

namespace {

using lode::Ref;
using lode::test::Condition;
using lode::test::ConditionHost;
using lode::test::ConditionSite;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::LastError;

// Case GI-03 of the stand-in: 1 m samples, minb 1, minz 1, minm 2, maxm 1.
const std::vector<const char*> kGI03Grades = {"0.2", "1.5", "1.2", "0.3", "1.8", "0.1", "0.9", "2.4"};
const Condition kGI03{0, {{"minb", 1}, {"minz", 1}, {"minm", 2}, {"maxm", 1}}};
const char kGI03Result[] =
    "0:0:1.00:0.20:0.20 1:1:-:-:- 2:1:-:-:- 3:3:-:-:- 4:1:4.00:1.20:4.80 5:0:-:-:- 6:0:-:-:- 7:0:3.00:1.13:3.40";
// The same samples in mode 1 (type 4, case GI-04).
const Condition kGI04{4, {{"minb", 1}, {"minz", 1}, {"minm", 2}, {"maxm", 1}}};
const char kGI04Result[] =
    "0:0:1.00:0.20:0.20 1:1:-:-:- 2:1:-:-:- 3:3:-:-:- 4:1:4.00:1.20:4.80 5:0:-:-:- 6:0:2.00:0.50:1.00 "
    "7:1:1.00:2.40:2.40";
// Case GX-03: balans 2, zbalans 0.5, minmp 2, minsod 2.5, maxm 1.
const std::vector<const char*> kGX03Grades = {"0.2", "3", "4", "0.4", "3", "0.6", "1", "0.9", "0.1"};
const Condition kGX03{3, {{"balans", 2}, {"zbalans", 0.5}, {"minmp", 2}, {"minsod", 2.5}, {"maxm", 1}}};
const char kGX03Result[] =
    "0:0:1.00:0.20:0.20 1:1:-:-:- 2:1:-:-:- 3:3:-:-:- 4:1:4.00:2.60:10.40 5:2:-:-:- 6:2:-:-:- 7:2:3.00:0.83:2.50 "
    "8:0:1.00:0.10:0.10";

// Parents with 1 m samples from the collar, boreholes vertical with one inclinometry row (so
// chords equal lengths); the samples' IDs count from firstId, one parent after another.
void MetreSamples(ConditionSite& site, int parents, const std::vector<const char*>& grades, int firstId = 1) {
  const bool boreholes = site.nameColumn_ == "borehole_name";
  std::string inclin;
  if (boreholes) {
    Ref<IGeoTable> table;
    ASSERT_EQ(site.parents_->ChildTableByGroup(ggTableBoreholeInclin, 0, table.out()), S_OK);
    inclin = DBNameOf(table.get());
  }
  int id = firstId;
  for (int p = 1; p <= parents; ++p) {
    site.Parent(p);
    if (boreholes) {
      Exec("UPDATE " + site.parentName_ + " SET x = 0, y = 0, z = 0 WHERE id = " + std::to_string(p));
      Exec("INSERT INTO " + inclin + " (pid, borehole_name, depth, azimuth, corner) VALUES (" + std::to_string(p) +
           ", 'P-" + std::to_string(p) + "', 0, 0, 0)");
    }
    std::string values;
    for (size_t k = 0; k < grades.size(); ++k, ++id)
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(id) + ", " + std::to_string(p) +
                ", 'P-" + std::to_string(p) + "', " + std::to_string(k) + ", " + std::to_string(k + 1) + ", " +
                grades[k] + ")";
    Exec("INSERT INTO " + site.samplesName_ + " (id, pid, " + site.nameColumn_ +
         ", col_from, col_before, au) OVERRIDING SYSTEM VALUE VALUES " + values);
  }
}

// Rows of Result() with the IDs counted from 0: the samples' IDs are firstId, firstId + 1, ...
std::string Renumbered(const std::string& rows, int firstId) {
  std::string out;
  size_t at = 0;
  while (at < rows.size()) {
    const size_t end = std::min(rows.find(' ', at), rows.size());
    const std::string row = rows.substr(at, end - at);
    const size_t colon = row.find(':');
    out += (out.empty() ? "" : " ") + std::to_string(std::stoi(row.substr(0, colon)) - firstId) + row.substr(colon);
    at = end + 1;
  }
  return out;
}

TEST_F(ConditionHost, PluginTypesRefreshThroughTheStandIn) {
  struct Case {
    int32_t parentGroup, sampleGroup;
    const std::vector<const char*>& grades;
    Condition condition;
    const char* result;
  };
  for (const Case& c : {Case{ggTableBorehole, ggTableBoreholeSample, kGI03Grades, kGI03, kGI03Result},
                        Case{ggTableWorking, ggTableWorkingSample, kGX03Grades, kGX03, kGX03Result}}) {
    SCOPED_TRACE(c.sampleGroup);
    lode::test::ClearEngineTables(/*technicalProjects=*/false);
    ASSERT_EQ(session_->NewProject(lode::test::Arg("Участок " + std::to_string(c.sampleGroup)), project_.out()), S_OK);
    MakeTables(c.parentGroup, c.sampleGroup);
    MetreSamples(*this, 1, c.grades);
    Ref<IGeoColumnEditor> k = ConditionColumn(c.condition);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->RefreshColFormula(), S_OK) << LastError(k.get());
    EXPECT_EQ(Renumbered(Result(), 1), c.result);

    // Only new: every sample has its code, so nothing qualifies and nothing changes, even
    // with constants that would give other codes.
    Condition onlyNew = c.condition;
    onlyNew.onlyNew = true;
    onlyNew.params[0].second = 100;
    SetCondition(k.get(), onlyNew);
    EXPECT_EQ(k->RefreshColFormula(), S_FALSE);
    EXPECT_EQ(Renumbered(Result(), 1), c.result);
  }
}

// Two sessions refresh the columns of two tables at once with different constants: each table
// ends exactly as after a refresh alone.
TEST(ConditionHostSessions, ConcurrentRefreshesKeepTheirOwnConstants) {
  lode::test::ClearEngineTables(/*technicalProjects=*/true);
  constexpr int kParents = 12;
  std::array<ConditionSite, 2> sites;
  std::array<Ref<IGeoColumnEditor>, 2> columns;
  for (int s = 0; s < 2; ++s) {
    sites[s].Open("Участок " + std::to_string(s));
    sites[s].MakeTables(ggTableBorehole, ggTableBoreholeSample);
    MetreSamples(sites[s], kParents, kGI03Grades);
    columns[s] = sites[s].ConditionColumn(s == 0 ? kGI03 : kGI04);
    ASSERT_TRUE(columns[s]);
  }
  std::array<HRESULT, 2> results{E_EXCEPT, E_EXCEPT};
  std::thread other([&] { results[1] = columns[1]->RefreshColFormula(); });
  results[0] = columns[0]->RefreshColFormula();
  other.join();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(results[s], S_OK) << LastError(columns[s].get());
    const std::string rows = sites[s].Result();
    const size_t rowsPerParent = kGI03Grades.size();
    // Each parent's eight rows, renumbered from 0, as the alone run writes them.
    std::vector<std::string> all;
    size_t at = 0;
    for (int p = 0; p < kParents; ++p) {
      std::string part;
      for (size_t r = 0; r < rowsPerParent && at < rows.size(); ++r) {
        const size_t end = std::min(rows.find(' ', at), rows.size());
        part += (part.empty() ? "" : " ") + rows.substr(at, end - at);
        at = end + 1;
      }
      EXPECT_EQ(Renumbered(part, p * static_cast<int>(rowsPerParent) + 1), s == 0 ? kGI03Result : kGI04Result) << p;
    }
  }
}

}  // namespace
