// The rule-based interval driver against the test cluster: sample tables of boreholes and
// workings made as a project makes them, rows written straight into the data tables, the
// driver called directly with a recording progress procedure, the rows read back.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculations/condition_drivers.h"
#include "calculations/condition_samples.h"
#include "calculations/rules_driver.h"
#include "core/base/kernellogger.h"
#include "tables/tests/rows_fixture.h"

namespace lode::engine {
namespace {

using test::Arg;
using test::LastError;

std::mutex g_logMutex;
std::vector<std::u16string> g_errors;

void RecordError(uint32_t, const char16_t* text) {
  std::lock_guard lock(g_logMutex);
  g_errors.emplace_back(text, LbStringLen(text));
}

// One sample row: depths, grade and true thickness as SQL texts (NULL allowed).
struct Row {
  int id, pid;
  std::string from, before, grade, thickness = "NULL";
};

// Case R-07 of the rule-based calculation: thicknesses 1 1 0.5 1 1 1 1 by depths.
std::vector<Row> R07(int pid, int firstId = 1) {
  const char* depths[][2] = {{"0", "1"},     {"1", "2"},     {"2", "2.5"},  {"2.5", "3.5"},
                             {"3.5", "4.5"}, {"4.5", "5.5"}, {"5.5", "6.5"}};
  const char* grades[] = {"5", "0", "3", "0", "2", "0", "6"};
  std::vector<Row> rows;
  for (int i = 0; i < 7; ++i) rows.push_back({firstId + i, pid, depths[i][0], depths[i][1], grades[i]});
  return rows;
}

// "id:code:len:grade:metergrade" of every row of the table, by ID; NULL as "-".
constexpr char kR07Result[] =
    "1:1:1.00:5.00:5.00 2:0:-:-:- 3:0:-:-:- 4:0:2.50:0.60:1.50 5:1:-:-:- 6:0:-:-:- 7:1:3.00:2.67:8.00";

class RulesDriver : public test::RowsPg {
 protected:
  void TearDown() override {
    SetSampleLoaderHookForTests(nullptr);
    condition_.reset();
    samples_.reset();
    parents_.reset();
    RowsPg::TearDown();
  }

  // A parent table of kind parentGroup with its sample table of kind sampleGroup, the grade
  // column "au", a true-thickness column "tp" and the condition column "k" with its three
  // derived columns.
  void MakeTables(int32_t parentGroup, int32_t sampleGroup) {
    parents_ = NewTable(u"Parents", parentGroup);
    ComPtr<IGeoTable> child;
    ASSERT_EQ(parents_->NewChildTable(Arg(u"Samples"), static_cast<uint8_t>(sampleGroup), child.out()), S_OK)
        << LastError(parents_.get());
    samples_ = child.As<IGeoTableEditor>();
    NewColumn(samples_.get(), u"au", gtdDouble);
    NewColumn(samples_.get(), u"tp", gtdDouble);
    ComPtr<IGeoColumnEditor> k;
    ASSERT_EQ(samples_->NewColumn(Arg(u"k"), Arg(u"k"), gtdInteger, ggColCondition, k.out()), S_OK);
    for (const char16_t* name : {u"k_len", u"k_grade", u"k_metergrade"}) NewColumn(samples_.get(), name, gtdDouble);
    condition_ = k;
    parentName_ = DBNameOf(parents_.get());
    samplesName_ = DBNameOf(samples_.get());
    nameColumn_ = parentGroup == ggTableBorehole ? "borehole_name" : "production_name";
    params_.Kind = sampleGroup == ggTableBoreholeSample ? 2 : 1;
  }

  void Parent(int id) {
    Exec("INSERT INTO " + parentName_ + " (id, " + nameColumn_ + ") OVERRIDING SYSTEM VALUE VALUES (" +
         std::to_string(id) + ", 'P-" + std::to_string(id) + "')");
  }
  void Samples(const std::vector<Row>& rows) {
    for (const Row& r : rows)
      Exec("INSERT INTO " + samplesName_ + " (id, pid, " + nameColumn_ +
           ", sample_number, col_from, col_before, au, tp) OVERRIDING SYSTEM VALUE VALUES (" + std::to_string(r.id) +
           ", " + std::to_string(r.pid) + ", 'x', 'N" + std::to_string(r.id) + "', " + r.from + ", " + r.before + ", " +
           r.grade + ", " + r.thickness + ")");
  }
  // Boreholes 1, 2 and 3 with the samples of case R-07 (IDs 1.., 11.., 21..), every row
  // holding values of an earlier run.
  void ThreeParentsWithOldRows() {
    MakeTables(ggTableBorehole, ggTableBoreholeSample);
    for (int id : {1, 2, 3}) Parent(id);
    Samples(R07(1));
    Samples(R07(2, 11));
    Samples(R07(3, 21));
    Stale();
  }
  // Values left by an earlier run, on every row.
  void Stale(const std::string& where = "true") {
    Exec("UPDATE " + samplesName_ + " SET k = 9, k_len = 99, k_grade = 99, k_metergrade = 99 WHERE " + where);
  }

  std::string Result(const std::string& where = "true") {
    return Scalar(
        "SELECT string_agg(id || ':' || coalesce(k::text, '-') || ':' || coalesce(k_len::numeric(12, 2)::text, "
        "'-') || ':' || coalesce(k_grade::numeric(12, 2)::text, '-') || ':' || "
        "coalesce(k_metergrade::numeric(12, 2)::text, '-'), ' ' ORDER BY id) FROM " +
        samplesName_ + " WHERE " + where);
  }

  // T 8, cut-off 1, maxwaste 2, minore 0, calc_type 1 unless the test sets others.
  TConditionParam& Params() {
    params_.Typmest = 8;
    params_.Value1 = 1;
    params_.Value4 = 2;
    params_.Value5 = 0;
    params_.CalcType = 1;
    params_.ColName = u"au";
    params_.CondName = u"k";
    return params_;
  }

  TCalcStatus Run() {
    TCalcStatus status;
    progress_.clear();
    CalcCiBhWrSample(status, pg_.get(), condition_.get(), params_,
                     [this](int32_t processed) { progress_.push_back(processed); });
    return status;
  }

  ComPtr<IGeoTableEditor> parents_, samples_;
  ComPtr<IGeoColumnEditor> condition_;
  std::string parentName_, samplesName_, nameColumn_;
  TConditionParam params_;
  std::vector<int32_t> progress_;
};

TEST_F(RulesDriver, CaseR07OnBoreholesAndWorkings) {
  for (const auto& [parent, sample] :
       {std::pair{ggTableBorehole, ggTableBoreholeSample}, std::pair{ggTableWorking, ggTableWorkingSample}}) {
    SCOPED_TRACE(sample);
    MakeTables(parent, sample);
    Parent(1);
    Parent(2);  // no samples: still counted and reported
    Samples(R07(1));
    Stale();
    Params();
    const TCalcStatus status = Run();
    EXPECT_EQ(status.Status, 0) << LastError(condition_.get());
    EXPECT_EQ(status.Processed, 2);
    EXPECT_EQ(status.Succeeded, 1);
    EXPECT_EQ(progress_, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Result(), kR07Result);
    EXPECT_EQ(LastError(condition_.get()), "");
  }
}

// The thickness by calc_type, on three samples of 1 m by depths (grades 2, 0.5, 3: one ore
// interval under type 6); the parents the rules leave out keep NULL after their clear.
TEST_F(RulesDriver, ThicknessFollowsCalcType) {
  struct Case {
    const char* name;
    int32_t calcType;
    bool thicknessColumn;
    std::vector<Row> rows;
    std::string result;
  };
  const std::string none = "1:-:-:-:- 2:-:-:-:- 3:-:-:-:-";
  const Case cases[] = {
      {"0: the true thickness",
       0,
       true,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "2", "0.5", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       "1:1:-:-:- 2:1:-:-:- 3:1:1.50:1.83:2.75"},
      {"0: one NULL true thickness",
       0,
       true,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "2", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       none},
      {"0: no true-thickness column",
       0,
       false,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "2", "0.5", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       none},
      {"1: the depths, true thickness ignored",
       1,
       true,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "2", "0.5", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       "1:1:-:-:- 2:1:-:-:- 3:1:3.00:1.83:5.50"},
      {"1: one NULL COL_FROM",
       1,
       false,
       {{1, 1, "0", "1", "2"}, {2, 1, "NULL", "2", "0.5"}, {3, 1, "2", "3", "3"}},
       none},
      {"2: depths where the true thickness is NULL",
       2,
       true,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "2", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       "1:1:-:-:- 2:1:-:-:- 3:1:2.00:1.50:3.00"},
      {"2: no true-thickness column: the depths",
       2,
       false,
       {{1, 1, "0", "1", "2"}, {2, 1, "1", "2", "0.5"}, {3, 1, "2", "3", "3"}},
       "1:1:-:-:- 2:1:-:-:- 3:1:3.00:1.83:5.50"},
      {"2: neither",
       2,
       true,
       {{1, 1, "0", "1", "2", "0.5"}, {2, 1, "1", "NULL", "0.5"}, {3, 1, "2", "3", "3", "0.5"}},
       none},
  };
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  Parent(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM " + samplesName_);
    Samples(c.rows);
    Stale();
    Params().Typmest = 6;
    params_.CalcType = c.calcType;
    params_.ThicknessName = c.thicknessColumn ? u"tp" : u"";
    const TCalcStatus status = Run();
    EXPECT_EQ(status.Status, 0) << LastError(condition_.get());
    EXPECT_EQ(status.Processed, 1);
    EXPECT_EQ(progress_, std::vector<int32_t>{1});
    EXPECT_EQ(Result(), c.result);
  }
}

// The rounds of case R-12 reach their bound: logged at error level, the rows still written.
TEST_F(RulesDriver, GrowingBoundIsLoggedAndTheRowsWritten) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  Parent(1);
  const char* grades[] = {"4", "0", "2.5", "0", "1.5", "0", "4"};
  std::vector<Row> rows;
  for (int i = 0; i < 7; ++i) rows.push_back({i + 1, 1, std::to_string(i), std::to_string(i + 1), grades[i]});
  Samples(rows);
  Params().Typmest = 6;
  TKernelLogger& log = TKernelLogger::Instance();
  log.Reset();
  g_errors.clear();
  log.SetCallback(lkError, RecordError);
  log.SetMode(1);
  const TCalcStatus status = Run();
  log.Reset();
  EXPECT_EQ(status.Status, 0);
  EXPECT_EQ(Result(),
            "1:1:-:-:- 2:1:-:-:- 3:1:3.00:2.17:6.50 4:0:-:-:- 5:0:-:-:- 6:0:3.00:0.50:1.50 7:1:1.00:4.00:4.00");
  std::lock_guard lock(g_logMutex);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(Utf8(g_errors[0]),
            "CalcCiBhWrSample: parent 1: the rounds that grow ore intervals reached their bound; the intervals are "
            "written as they stood then");
}

// Refusals before the parent loop: status 3, the text, nothing written.
TEST_F(RulesDriver, RefusesBeforeTheLoopWithoutWriting) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  NewColumn(samples_.get(), u"n", gtdInteger);
  Parent(1);
  Samples(R07(1));
  Stale();
  struct Case {
    const char* name;
    std::u16string grade, thickness;
    int32_t kind;
    bool onlyNew;
    std::string text;
    std::u16string condName = u"k";
  };
  const Case cases[] = {
      {"integer grade", u"n", u"", 2, false, "CalcCiBhWrSample: grade column n missing or not of type double. S_FALSE"},
      {"missing grade", u"ag", u"", 2, false,
       "CalcCiBhWrSample: grade column ag missing or not of type double. S_FALSE"},
      {"integer true thickness", u"au", u"n", 2, false,
       "CalcCiBhWrSample: true thickness column n not of type double. S_FALSE"},
      {"working kind on a borehole-sample table", u"au", u"", 1, false,
       "CalcCiBhWrSample: the column's table is not a working-sample table. S_FALSE"},
      {"only new, every sample coded", u"au", u"", 2, true, "CalcCiBhWrSample: no parent to process. S_FALSE"},
      {"condition name that is no identifier", u"au", u"", 2, false,
       "CalcCiBhWrSample: result column name k=0, k_len refused. S_FALSE", u"k=0, k_len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params().ColName = c.grade;
    params_.ThicknessName = c.thickness;
    params_.Kind = c.kind;
    params_.OnlyNew = c.onlyNew;
    params_.CondName = c.condName;
    const TCalcStatus status = Run();
    EXPECT_EQ(status.Status, 3);
    EXPECT_EQ(status.Processed, 0);
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(LastError(condition_.get()), c.text);
    EXPECT_EQ(Result(),
              "1:9:99.00:99.00:99.00 2:9:99.00:99.00:99.00 3:9:99.00:99.00:99.00 4:9:99.00:99.00:99.00 "
              "5:9:99.00:99.00:99.00 6:9:99.00:99.00:99.00 7:9:99.00:99.00:99.00");
  }
}

// Only-new: parents with an uncoded sample or no sample; the others keep their values, and
// a parent-table column of the condition's name does not confuse the selection.
TEST_F(RulesDriver, OnlyNewKeepsTheParentsItSkips) {
  MakeTables(ggTableBorehole, ggTableBoreholeSample);
  NewColumn(parents_.get(), u"k", gtdInteger);
  for (int id : {1, 2, 3}) Parent(id);
  Samples(R07(1));
  Samples(R07(2, 11));
  Stale();
  Exec("UPDATE " + samplesName_ + " SET k = NULL WHERE id = 13");
  Params().OnlyNew = true;
  const TCalcStatus status = Run();
  EXPECT_EQ(status.Status, 0) << LastError(condition_.get());
  EXPECT_EQ(status.Processed, 2);  // parent 2 and parent 3 (no samples)
  EXPECT_EQ(Result("pid = 1"),
            "1:9:99.00:99.00:99.00 2:9:99.00:99.00:99.00 3:9:99.00:99.00:99.00 "
            "4:9:99.00:99.00:99.00 5:9:99.00:99.00:99.00 6:9:99.00:99.00:99.00 "
            "7:9:99.00:99.00:99.00");
  EXPECT_EQ(Result("pid = 2"),
            "11:1:1.00:5.00:5.00 12:0:-:-:- 13:0:-:-:- 14:0:2.50:0.60:1.50 15:1:-:-:- 16:0:-:-:- 17:1:3.00:2.67:8.00");
}

// A write the database refuses for one parent writes no parent: every row keeps what it
// held, and the run answers status 1 with the database's reason.
TEST_F(RulesDriver, AWriteRefusedForOneParentWritesNothing) {
  ThreeParentsWithOldRows();
  // Parent 2 may carry no code.
  Exec("ALTER TABLE " + samplesName_ + " ADD CONSTRAINT no_codes_on_2 CHECK (pid <> 2 OR k IS NULL) NOT VALID");
  Params();
  const std::string before = Result("true");
  const TCalcStatus status = Run();
  EXPECT_EQ(status.Status, 1);
  EXPECT_EQ(status.Processed, 0);
  EXPECT_EQ(progress_, std::vector<int32_t>{});
  const std::string text = LastError(condition_.get());
  EXPECT_EQ(text.rfind("CalcCiBhWrSample: write: ", 0), 0u) << text;
  EXPECT_NE(text.find("no_codes_on_2"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("; nothing was written. S_FALSE")) << text;
  EXPECT_EQ(Result("true"), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + samplesName_ + " WHERE k = 9 AND k_len = 99"), "21");
}

// A loader that throws leaves the loop, and the run writes nothing: the parent before it
// keeps its rows too, and the run answers status 1 with the text.
TEST_F(RulesDriver, ALoaderThatThrowsLeavesTheLoopAndWritesNothing) {
  ThreeParentsWithOldRows();
  SetSampleLoaderHookForTests([](const TConditionParam& p) {
    if (p.OwnerID == 2) throw std::runtime_error("selection lost");
  });
  Params();
  const TCalcStatus status = Run();
  EXPECT_EQ(status.Status, 1);
  EXPECT_EQ(status.Processed, 0);
  EXPECT_EQ(progress_, std::vector<int32_t>{});
  EXPECT_EQ(LastError(condition_.get()), "CalcCiBhWrSample: parent 2: selection lost; nothing was written. S_FALSE");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + samplesName_ + " WHERE k = 9 AND k_len = 99"), "21");
}

}  // namespace
}  // namespace lode::engine
