// The plug-in drivers of condition columns against the test cluster, called directly with a
// recording progress procedure: through the scripted fake plug-ins (what is passed, how the
// answers are stored, the failures) and through the real stand-in "lodetools.so".
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calculations/condition_drivers.h"
#include "calculations/condition_plugin.h"
#include "calculations/condition_samples.h"
#include "calculations/tests/fake_plugin.h"
#include "core/base/kernellogger.h"
#include "core/sql/write_run.h"
#include "lode/dynlib.h"
#include "lode/test/comma_locale.h"
#include "tables/column_editor.h"
#include "tables/tests/rows_fixture.h"

namespace lode::engine {
namespace {

using test::AllFive;
using test::Arg;
using test::Fake;
using test::FakeJson;
using test::LastError;
using test::NoAlone;
using test::NoGetIntervals;

using Driver = void (*)(TCalcStatus&, IQueryBuilder*, IGeoColumnEditor*, TConditionParam&, const TProgressProc&);

// A parent table with its sample table: grade columns, the condition column and its three
// derived columns, as a condition column's refresh leaves them.
struct Site {
  // Chooses the parent and sample column names used by AddParent and AddSamples, whether an
  // inclinometry child exists, and the Kind that Params passes (2 for boreholes, 1 for workings).
  bool borehole = true;
  // inclin stays null for workings, because NewSite creates that child only for boreholes;
  // anything that dereferences it must check borehole first.
  ComPtr<IGeoTableEditor> parents, inclin, samples;
  // The condition column. Run takes the connector from it and reads the run's error text from it
  // afterwards.
  ComPtr<IGeoColumnEditor> cond;
  // Database names kept as plain strings so that tests can build raw SQL against the tables.
  std::string parentTable, sampleTable;
};

// What one driver call leaves behind: progress holds each value handed to the progress procedure,
// in call order, so an empty vector means it was never called.
struct Outcome {
  TCalcStatus status;
  std::vector<int32_t> progress;
  std::string error;
};

// Fixture for the plug-in drivers. Every test builds its own sites on the fixture's connector
// unless it passes another.
class ConditionPluginPg : public test::RowsPg {
 protected:
  // Clears the plug-in path and the sample-loader hook before the base teardown, so a test that
  // set them cannot leak them into the next one.
  void TearDown() override {
    SetCalcPluginPathForTests("");
    SetSampleLoaderHookForTests(nullptr);
    test::RowsPg::TearDown();
  }

  // On connector pg (the fixture's when null) and under project (the fixture's when null).
  Site NewSite(bool borehole, TPostgreSQL* pg = nullptr, IGeoInterface* project = nullptr) {
    // Builds a parent table record with a free database name for the owner group, creates its
    // table, then adds the child tables and the sample columns.
    Site s;
    s.borehole = borehole;
    if (!pg) pg = pg_.get();
    if (!project) project = Project();
    // The group decides both the free name and the kind of child tables that NewChildTable will
    // accept.
    const int32_t group = borehole ? ggTableBorehole : ggTableWorking;
    const catalogue::TTableData data = test::TableRecord(project, test::kRowsProject, lode::NewGuid(),
                                                         catalogue::NewFreeTableDBName(pg, group), group, u"Parents");
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), pg, data);
    // The parent's database table must exist before NewChildTable and the row inserts can work.
    EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDB(), S_OK) << LastError(table.get());
    s.parents = table.As<IGeoTableEditor>();
    auto child = [&](std::u16string_view name, uint8_t kind) {
      ComPtr<IGeoTable> t;
      EXPECT_EQ(s.parents->NewChildTable(Arg(name), kind, t.out()), S_OK) << LastError(s.parents.get());
      return t.As<IGeoTableEditor>();
    };
    // Only boreholes get an inclinometry child. The sample child kind also follows the owner kind.
    if (borehole) s.inclin = child(u"Inclin", ggTableBoreholeInclin);
    s.samples = child(u"Samples", borehole ? ggTableBoreholeSample : ggTableWorkingSample);
    // An integer grade column lets the grade-column test hit the "not of type double" failure on a
    // column that does exist.
    AddColumn(s.samples.get(), u"grade", gtdDouble, ggColumn);
    AddColumn(s.samples.get(), u"igrade", gtdInteger, ggColumn);
    // The condition column itself. The three double columns after it are the ones that Results and
    // Stored read back by name.
    s.cond = AddColumn(s.samples.get(), u"cond", gtdInteger, ggColCondition);
    for (const char16_t* derived : {u"cond_len", u"cond_grade", u"cond_metergrade"})
      AddColumn(s.samples.get(), derived, gtdDouble, ggColumn);
    s.parentTable = DBNameOf(s.parents.get());
    s.sampleTable = DBNameOf(s.samples.get());
    return s;
  }

  // Uses the name both as the column name and as its caption. On failure the EXPECT reports the
  // table's last error and the returned pointer stays empty.
  static ComPtr<IGeoColumnEditor> AddColumn(IGeoTableEditor* table, std::u16string_view name, TGeoTypeData type,
                                            uint8_t kind) {
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(name), Arg(name), type, kind, column.out()), S_OK) << LastError(table);
    return column;
  }

  // A parent; boreholes are vertical holes with one inclinometry row at the collar, so a
  // sample's chord equals its length.
  static int32_t AddParent(const Site& s, const std::string& name) {
    // The name is pasted into the SQL unescaped, so callers pass names without quotes. Boreholes
    // get a collar at 0,0,0 and a col_length of 100.
    const std::string id =
        Scalar(s.borehole ? "INSERT INTO " + s.parentTable + " (borehole_name, x, y, z, col_length) VALUES ('" + name +
                                "', 0, 0, 0, 100) RETURNING id"
                          : "INSERT INTO " + s.parentTable + " (production_name) VALUES ('" + name + "') RETURNING id");
    // A single station at depth 0 with azimuth and corner 0 makes the hole vertical, so chord and
    // depth difference agree.
    if (s.borehole)
      Exec("INSERT INTO " + DBNameOf(s.inclin.get()) + " (pid, borehole_name, depth, azimuth, corner) VALUES (" + id +
           ", '" + name + "', 0, 0, 0)");
    // RETURNING id gives the new parent's id as text through Scalar.
    return std::stoi(id);
  }

 public:
  // One sample row to insert. from and to are depths, and grade is SQL text so that "NULL" goes in
  // literally.
  struct Sample {
    double from, to;
    std::string grade;  // SQL text: a number or NULL
    // Read only for workings. For example {1, 4, "NULL", "2"} stores col_length 2 although the
    // depths span 3.
    std::string length = "";  // workings' col_length; empty: to - from
  };

 protected:
  // Each row gets pid, a name "p<pid>", the depths with three decimals and the grade text. Pid 7
  // with {1, 4, "NULL"} gives "7, 'p7', 1.000, 4.000, NULL".
  static void AddSamples(const Site& s, int32_t pid, const std::vector<Sample>& samples) {
    for (const Sample& x : samples) {
      const std::string common = std::to_string(pid) + ", 'p" + std::to_string(pid) + "', " + FloatToFixed(x.from, 3) +
                                 ", " + FloatToFixed(x.to, 3) + ", " + x.grade;
      if (s.borehole)
        Exec("INSERT INTO " + s.sampleTable + " (pid, borehole_name, col_from, col_before, grade) VALUES (" + common +
             ")");
      else
        Exec("INSERT INTO " + s.sampleTable +
             " (pid, production_name, col_from, col_before, grade, col_length) VALUES (" + common + ", " +
             (x.length.empty() ? FloatToFixed(x.to - x.from, 3) : x.length) + ")");
    }
  }

  // "code length grade metergrade" of every sample row by ID, "-" for NULL.
  static std::vector<std::string> Results(const Site& s) {
    // Rounds each double to two decimals through numeric, so 1.234 reads as "1.23" and 2 as
    // "2.00". Ordering by id keeps rows in insertion order.
    std::vector<std::string> rows;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()),
                                             "SELECT concat_ws(' ', coalesce(cond::text, '-'), "
                                             "coalesce(round(cond_len::numeric, 2)::text, '-'), "
                                             "coalesce(round(cond_grade::numeric, 2)::text, '-'), "
                                             "coalesce(round(cond_metergrade::numeric, 2)::text, '-')) FROM " +
                                                 s.sampleTable + " ORDER BY id"))
      rows.push_back(*row[0]);
    return rows;
  }

  // The same, each value as its column holds it (a double's shortest exact text).
  static std::vector<std::string> StoredResults(const Site& s) {
    std::vector<std::string> rows;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()),
                                             "SELECT concat_ws(' ', coalesce(cond::text, '-'), "
                                             "coalesce(cond_len::text, '-'), coalesce(cond_grade::text, '-'), "
                                             "coalesce(cond_metergrade::text, '-')) FROM " +
                                                 s.sampleTable + " ORDER BY id"))
      rows.push_back(*row[0]);
    return rows;
  }

  // Mode follows typmest: 4 gives 1, 5 gives 2, anything else gives 0. With typmest 5 the binding
  // test therefore expects 2 as the fifth constant passed.
  static TConditionParam Params(const Site& s, uint8_t typmest) {
    TConditionParam p;
    p.Kind = s.borehole ? 2 : 1;
    p.Typmest = typmest;
    p.Mode = typmest == 4 ? 1 : typmest == 5 ? 2 : 0;
    // These names match the grade and condition columns that NewSite creates.
    p.ColName = u"grade";
    p.CondName = u"cond";
    return p;
  }

  // The connector comes from the column's object through dynamic_cast, which assumes the column
  // editor is a TGeoColumnEditor. The error is read only after the driver returns, so it is this
  // run's text.
  static Outcome Run(Driver driver, const Site& s, TConditionParam p) {
    Outcome o;
    IQueryBuilder* connector = dynamic_cast<TGeoColumnEditor*>(ComObject::FromInterface(s.cond.get()))->Connector();
    driver(o.status, connector, s.cond.get(), p, [&](int32_t n) { o.progress.push_back(n); });
    o.error = LastError(s.cond.get());
    return o;
  }
};

// The drivers by name, with the owner kind each serves.
struct DriverCase {
  // name is the prefix every driver error carries. borehole selects the site. intersections marks
  // the pimcuci drivers, whose plug-in inputs are froms, tos and grades rather than lengths and
  // grades.
  const char* name;
  Driver driver;
  bool borehole;
  bool intersections;
};
const DriverCase kGKZBorehole{"CalcGKZciBoreholeSample", CalcGKZciBoreholeSample, true, false};
const DriverCase kGKZWorking{"CalcGKZciWorkingSample", CalcGKZciWorkingSample, false, false};
const DriverCase kPimcuciBorehole{"CalcConditionedPimcuciBorehole", pimcuci::CalcConditionedPimcuciBorehole, true,
                                  true};
const DriverCase kPimcuciWorking{"CalcConditionedPimcuciWorking", pimcuci::CalcConditionedPimcuciWorking, false, true};

// ---- binding ----

TEST_F(ConditionPluginPg, BindingPassesTheConstantsAndRequiresTheEntryPoints) {
  // One parent per kind with two samples, so both driver families see the same depths but
  // different working lengths.
  Site holes = NewSite(true), workings = NewSite(false);
  for (const Site* s : {&holes, &workings})
    // Working lengths come from col_length even where the depths differ.
    AddSamples(*s, AddParent(*s, "P"), {{0, 1, "1.5", "1"}, {1, 4, "NULL", "2"}});
  // One answer, for the single parent: codes 1 and 3 with lengths 2 and 0.5. Grade and metergrade
  // are absent, so they stay NULL in the written rows.
  const FakeJson answer = {{"answers", {{{"codes", {1, 3}}, {"length", {2, 0.5}}}}}};
  const std::vector<std::string> written = {"1 2.00 - -", "3 0.50 - -"};
  const std::vector<std::string> untouched = {"- - - -", "- - - -"};

  // functions lists the entry points the fake saw, in order. setArgs is what the first (Set) call
  // received. status and error are the expected outcome of the driver.
  struct Case {
    const char* what;
    const Fake& fake;
    DriverCase driver;
    uint8_t typmest;
    int32_t setResult;
    std::vector<std::string> functions;
    FakeJson setArgs;
    int32_t status;
    std::string error;
  };
  // With Value1..Value5 set to 1..5, the interval drivers are expected to pass {1, 4, 5, 2, mode},
  // while the intersection drivers pass all five values in order.
  const std::vector<Case> cases = {
      {"mode 0", AllFive(), kGKZBorehole, 0, 0, {"SetConditionConstants2", "GetIntervals"}, {1, 4, 5, 2, 0}, 0, ""},
      {"mode 2: minz fourth, the mode fifth",
       AllFive(),
       kGKZWorking,
       5,
       0,
       {"SetConditionConstants2", "GetIntervals"},
       {1, 4, 5, 2, 2},
       0,
       ""},
      {"intersections, borehole",
       AllFive(),
       kPimcuciBorehole,
       3,
       0,
       {"SetConditionConstants", "GetIntersectionAlone"},
       {1, 2, 3, 4, 5},
       0,
       ""},
      {"intersections, working",
       AllFive(),
       kPimcuciWorking,
       3,
       0,
       {"SetConditionConstants", "GetIntersection"},
       {1, 2, 3, 4, 5},
       0,
       ""},
      {"refused constants",
       AllFive(),
       kGKZBorehole,
       4,
       5,
       {"SetConditionConstants2"},
       {1, 4, 5, 2, 1},
       3,
       "CalcGKZciBoreholeSample: plug-in refused the condition constants: 5. S_FALSE"},
      {"refused constants",
       AllFive(),
       kPimcuciWorking,
       3,
       6,
       {"SetConditionConstants"},
       {1, 2, 3, 4, 5},
       3,
       "CalcConditionedPimcuciWorking: plug-in refused the condition constants: 6. S_FALSE"},
      {"no GetIntervals",
       NoGetIntervals(),
       kGKZBorehole,
       0,
       0,
       {"SetConditionConstants2"},
       {1, 4, 5, 2, 0},
       3,
       "CalcGKZciBoreholeSample: plug-in entry point GetIntervals missing. S_FALSE"},
      {"no GetIntervals",
       NoGetIntervals(),
       kGKZWorking,
       0,
       0,
       {"SetConditionConstants2"},
       {1, 4, 5, 2, 0},
       3,
       "CalcGKZciWorkingSample: plug-in entry point GetIntervals missing. S_FALSE"},
      {"no GetIntersectionAlone",
       NoAlone(),
       kPimcuciBorehole,
       3,
       0,
       {"SetConditionConstants"},
       {1, 2, 3, 4, 5},
       3,
       "CalcConditionedPimcuciBorehole: plug-in entry point GetIntersectionAlone missing. S_FALSE"},
      {"no GetIntersectionAlone, the working driver too",
       NoAlone(),
       kPimcuciWorking,
       3,
       0,
       {"SetConditionConstants"},
       {1, 2, 3, 4, 5},
       3,
       "CalcConditionedPimcuciWorking: plug-in entry point GetIntersectionAlone missing. S_FALSE"},
  };
  // Each case runs against the same site, so the results are cleared first and a refused case can
  // be told apart by its rows staying NULL.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.driver.name);
    const Site& s = c.driver.borehole ? holes : workings;
    Exec("UPDATE " + s.sampleTable + " SET cond = NULL, cond_len = NULL, cond_grade = NULL, cond_metergrade = NULL");
    FakeJson config = answer;
    // The fake's Set call returns this value. A non-zero value such as 5 must stop the run with
    // status 3, before any Get call.
    config["set"] = c.setResult;
    c.fake.Use(config);
    TConditionParam p = Params(s, c.typmest);
    // Distinct values make the order of the constants visible in setArgs.
    p.Value1 = 1, p.Value2 = 2, p.Value3 = 3, p.Value4 = 4, p.Value5 = 5;
    const Outcome o = Run(c.driver.driver, s, p);

    EXPECT_EQ(o.status.Status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(c.fake.Functions(), c.functions);
    const FakeJson calls = c.fake.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0]["args"], c.setArgs);
    // A successful case writes both rows. Every failing case here stops before writing, so the
    // rows stay NULL.
    EXPECT_EQ(Results(s), c.status == 0 ? written : untouched);
    // Cases that stopped after the Set call have no Get call whose inputs could be checked.
    if (calls.size() < 2) continue;
    // The inputs, unfiltered and in col_from order; a NULL grade as the NULL marker.
    const FakeJson inputs = c.driver.intersections ? FakeJson{{0, 1}, {1, 4}, {1.5, kNullDouble}}
                                                   : FakeJson{{1, c.driver.borehole ? 3 : 2}, {1.5, kNullDouble}};
    EXPECT_EQ(calls[1]["inputs"], inputs);
  }
}

// ---- values ----

class ConditionValuesPg : public ConditionPluginPg {
 protected:
  // Four parents covering the per-parent cases: A with a very short middle sample and a NULL
  // grade, B with none, C with one sample and D with two.
  void SetUp() override {
    ConditionPluginPg::SetUp();
    holes_ = NewSite(true);
    // A: a sample of chord 0.009 between two others; B: no samples; C: one sample; D: two.
    a_ = AddParent(holes_, "A");
    AddSamples(holes_, a_, {{0, 1, "1.5"}, {1, 1.009, "2"}, {1.009, 2.5, "NULL"}});
    b_ = AddParent(holes_, "B");
    c_ = AddParent(holes_, "C");
    AddSamples(holes_, c_, {{0, 2, "3"}});
    d_ = AddParent(holes_, "D");
    AddSamples(holes_, d_, {{0, 1, "1"}, {1, 2, "2"}});
  }

  void TearDown() override {
    // Drops the site's COM pointers before the base teardown runs.
    holes_ = Site{};
    ConditionPluginPg::TearDown();
  }

  Site holes_;
  int32_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

TEST_F(ConditionValuesPg, AnswersAreStoredAsTheirColumnsHoldThem) {
  // Decimal points whatever the locale: written under a decimal comma where one can be had.
  const bool comma = lode::test::CommaLocale();
  // Answers go to the parents that have samples, in order A, C, D. B gets no Get call.
  AllFive().Use({{"answers",
                  {// A: halves to even, 1.234 to two decimals, NaN and Inf to NULL
                   {{"codes", {2.5, 3.5}}, {"length", {1.234, "NaN"}}, {"grade", {"Inf", 0.5}}, {"metergrade", {1, 2}}},
                   // C: a code beyond a byte
                   {{"codes", {300}}, {"length", {2}}},
                   // D: a failure answer with a NaN code, still written
                   {{"result", 7}, {"codes", {"NaN", 1}}, {"length", {1, 1}}}}}});
  const Outcome o = Run(CalcGKZciBoreholeSample, holes_, Params(holes_, 0));
  // Restores the C numeric locale straight after the run, so the checks and later tests parse
  // numbers normally.
  std::setlocale(LC_NUMERIC, "C");
  SCOPED_TRACE(comma ? "under a decimal comma" : "no locale with a decimal comma on this machine");

  // C's and D's failures make the status 1. Processed counts all four parents. Succeeded counts A
  // and B, since B without samples still succeeds.
  EXPECT_EQ(o.status.Status, 1);
  EXPECT_EQ(o.status.Processed, 4);
  EXPECT_EQ(o.status.Succeeded, 2);
  EXPECT_EQ(o.progress, (std::vector<int32_t>{1, 2, 3, 4}));  // B, without samples, counts too
  // Only the first failing parent, C, is named. D's failure counts in "2 of 4" but is not named.
  EXPECT_EQ(o.error, "CalcGKZciBoreholeSample: 2 of 4 parents failed; first: parent " + std::to_string(c_) +
                         ": a code was NaN or outside 0..255. S_FALSE");
  // A: 2.5 and 3.5 round half to even to 2 and 4, 1.234 is stored as 1.23, and NaN and Inf become
  // NULL. C keeps its length but not its code of 300. D's answer is written despite its failure
  // result, with the NaN code stored as NULL.
  EXPECT_EQ(StoredResults(holes_), (std::vector<std::string>{"2 1.23 - 1", "- - - -", "4 - 0.5 2",  // A
                                                             "- 2 - -",  // C
                                                             "- 1 - -", "1 1 - -"}));  // D

  const FakeJson calls = AllFive().Calls();
  ASSERT_EQ(calls.size(), 4u);  // the Set call and three parents with samples
  // Once the 0.009 sample is dropped, A sends two samples, so each of the six highest-index slots
  // holds 1.
  EXPECT_EQ(calls[1]["hi"], FakeJson({1, 1, 1, 1, 1, 1}));
  // The 0.009 sample left out; the chord of 1.009..2.5 up to rounding.
  ASSERT_EQ(calls[1]["inputs"][0].size(), 2u);
  EXPECT_EQ(calls[1]["inputs"][0][0], 1);
  // The last sample's chord is 2.5 - 1.009 = 1.491, on a vertical hole.
  EXPECT_NEAR(calls[1]["inputs"][0][1].get<double>(), 1.491, 1e-9);
  EXPECT_EQ(calls[1]["inputs"][1], FakeJson({1.5, kNullDouble}));
  EXPECT_EQ(calls[2]["hi"], FakeJson({0, 0, 0, 0, 0, 0}));  // one sample: highest index 0
  // C's single sample: length 2 and grade 3.
  EXPECT_EQ(calls[2]["inputs"], FakeJson({{2}, {3}}));
}

// A loader that throws leaves the loop, and the run writes nothing: every row keeps what it
// held (A's too, read before C), and the run answers status 1 with the text.
TEST_F(ConditionValuesPg, ALoaderThatThrowsLeavesTheLoopAndWritesNothing) {
  for (const bool intersections : {false, true}) {
    SCOPED_TRACE(intersections ? "intersections" : "intervals");
    // Sets cond to 9 and cond_len to 99 beforehand, so that "nothing written" differs from rows
    // that were cleared.
    Exec("UPDATE " + holes_.sampleTable + " SET cond = 9, cond_len = 99");
    AllFive().Use({{"answers", {{{"codes", {1, 1}}, {"length", {5, 5}}}}}});
    // The hook is called per parent before its samples load. Only C's call throws, after A has
    // already been read.
    SetSampleLoaderHookForTests([&](const TConditionParam& p) {
      if (p.OwnerID == c_) throw std::runtime_error("disk gone");
    });
    const Outcome o = Run(intersections ? pimcuci::CalcConditionedPimcuciBorehole : CalcGKZciBoreholeSample, holes_,
                          Params(holes_, intersections ? 3 : 0));
    EXPECT_EQ(o.status.Status, 1);
    // No progress is reported, because the run failed before any parent's result was written.
    EXPECT_EQ(o.progress, std::vector<int32_t>{});
    EXPECT_EQ(o.error, std::string(intersections ? "CalcConditionedPimcuciBorehole" : "CalcGKZciBoreholeSample") +
                           ": parent " + std::to_string(c_) +
                           ": LoadSamplesBorehole: disk gone; nothing was written. S_FALSE");
    EXPECT_EQ(Results(holes_), std::vector<std::string>(6, "9 99.00 - -"));
  }
}

// A write the database refuses for one parent writes no parent: every row keeps what it
// held, and the run answers status 1 with the database's reason.
TEST_F(ConditionValuesPg, AWriteRefusedForOneParentWritesNothing) {
  Exec("UPDATE " + holes_.sampleTable + " SET cond = 9, cond_len = 99");
  // NOT VALID leaves the existing rows of D (cond 9) unchecked, so only writes that give D a new
  // code are refused.
  Exec("ALTER TABLE " + holes_.sampleTable + " ADD CONSTRAINT no_new_codes_on_d CHECK (pid <> " + std::to_string(d_) +
       " OR cond IS NULL OR cond = 9) NOT VALID");
  AllFive().Use({{"answers", {{{"codes", {1, 1}}, {"length", {5, 5}}}}}});
  const Outcome o = Run(CalcGKZciBoreholeSample, holes_, Params(holes_, 0));
  EXPECT_EQ(o.status.Status, 1);
  // All three parents with samples computed their results; the database refused only the write,
  // and the whole write was undone.
  EXPECT_EQ(o.status.Succeeded, 3);
  EXPECT_EQ(o.progress, std::vector<int32_t>{});
  EXPECT_EQ(o.error.rfind("CalcGKZciBoreholeSample: write: ", 0), 0u) << o.error;
  EXPECT_NE(o.error.find("no_new_codes_on_d"), std::string::npos) << o.error;
  EXPECT_TRUE(o.error.ends_with("; nothing was written. S_FALSE")) << o.error;
  EXPECT_EQ(Results(holes_), std::vector<std::string>(6, "9 99.00 - -"));
}

// ---- only new ----

TEST_F(ConditionPluginPg, OnlyNewTakesParentsWithUncodedOrNoSamples) {
  Site holes = NewSite(true);
  // The parent table has a column of the condition's name: the selection must not mix them.
  AddColumn(holes.parents.get(), u"cond", gtdInteger, ggColumn);
  const int32_t coded = AddParent(holes, "coded");
  AddSamples(holes, coded, {{0, 1, "1"}});
  const int32_t open = AddParent(holes, "open");
  AddSamples(holes, open, {{0, 1, "1"}, {1, 2, "2"}});
  const int32_t empty = AddParent(holes, "empty");
  // coded has every sample coded; open has only its first sample coded; empty has no samples. Only
  // open and empty qualify.
  Exec("UPDATE " + holes.sampleTable + " SET cond = 2, cond_len = 9 WHERE pid = " + std::to_string(coded) +
       " OR (pid = " + std::to_string(open) + " AND col_from = 0)");

  AllFive().Use({{"answers", {{{"codes", {1, 1}}, {"length", {3, 3}}}}}});
  TConditionParam p = Params(holes, 0);
  p.OnlyNew = true;
  const Outcome first = Run(CalcGKZciBoreholeSample, holes, p);
  EXPECT_EQ(first.status.Status, 0) << first.error;
  // Progress is reported once for each of the two selected parents.
  EXPECT_EQ(first.progress, (std::vector<int32_t>{1, 2}));  // open, and empty without samples
  EXPECT_EQ(AllFive().Functions(), (std::vector<std::string>{"SetConditionConstants2", "GetIntervals"}));
  // open's already coded first sample is rewritten along with the uncoded one, while coded keeps 2
  // and 9.
  EXPECT_EQ(Results(holes), (std::vector<std::string>{"2 9.00 - -", "1 3.00 - -", "1 3.00 - -"}));

  // Every sample coded and no parent without samples: nothing qualifies.
  Exec("DELETE FROM " + DBNameOf(holes.inclin.get()) + " WHERE pid = " + std::to_string(empty) + "; DELETE FROM " +
       holes.parentTable + " WHERE id = " + std::to_string(empty));
  AllFive().Use({{"answers", {{{"codes", {4}}}}}});
  const Outcome second = Run(CalcGKZciBoreholeSample, holes, p);
  EXPECT_EQ(second.status.Status, 3);
  EXPECT_EQ(second.error, "CalcGKZciBoreholeSample: no parent to process. S_FALSE");
  // The Set call still happens even though no parent qualifies, and no Get follows.
  EXPECT_EQ(AllFive().Functions(), (std::vector<std::string>{"SetConditionConstants2"}));
  EXPECT_EQ(Results(holes), (std::vector<std::string>{"2 9.00 - -", "1 3.00 - -", "1 3.00 - -"}));
}

// ---- grade column ----

TEST_F(ConditionPluginPg, AGradeColumnThatIsNotDoubleStopsBeforeTheLoop) {
  Site holes = NewSite(true), workings = NewSite(false);
  // One parent with one sample per kind, so a wrongly started loop would have a row to write.
  for (const Site* s : {&holes, &workings}) AddSamples(*s, AddParent(*s, "P"), {{0, 1, "1"}});
  for (const DriverCase& d : {kGKZBorehole, kGKZWorking, kPimcuciBorehole, kPimcuciWorking})
    for (const std::u16string column : {u"igrade", u"missing"}) {
      SCOPED_TRACE(std::string(d.name) + " " + Utf8(column));
      const Site& s = d.borehole ? holes : workings;
      AllFive().Use({{"answers", {{{"codes", {1}}}}}});
      TConditionParam p = Params(s, d.intersections ? 3 : 0);
      p.ColName = column;
      const Outcome o = Run(d.driver, s, p);
      EXPECT_EQ(o.status.Status, 3);
      EXPECT_EQ(o.error,
                std::string(d.name) + ": grade column " + Utf8(column) + " missing or not of type double. S_FALSE");
      // The constants are set before the grade column check fails, so the fake records exactly one
      // call.
      EXPECT_EQ(AllFive().Functions().size(), 1u);  // the Set call only
      EXPECT_EQ(Results(s), std::vector<std::string>{"- - - -"});
    }
}

// ---- the real stand-in ----

// Case GI-03: 1 m samples, minb 1, minz 1, minm 2, maxm 1, mode 0.
const std::vector<std::string> kGI03 = {"0 1.00 0.20 0.20", "1 - - -", "1 - - -", "3 - - -",
                                        "1 4.00 1.20 4.80", "0 - - -", "0 - - -", "0 3.00 1.13 3.40"};
// Grades for eight metre samples, used by case GI-03 and, in mode 1, by GI-04.
const std::vector<const char*> kGI03Grades = {"0.2", "1.5", "1.2", "0.3", "1.8", "0.1", "0.9", "2.4"};
// The same samples in mode 1 (case GI-04).
const std::vector<std::string> kGI04 = {"0 1.00 0.20 0.20", "1 - - -", "1 - - -",          "3 - - -",
                                        "1 4.00 1.20 4.80", "0 - - -", "0 2.00 0.50 1.00", "1 1.00 2.40 2.40"};

// Sample k spans k to k+1. For example, index 2 covers 2..3 with the third grade.
std::vector<ConditionPluginPg::Sample> MetreSamples(const std::vector<const char*>& grades) {
  std::vector<ConditionPluginPg::Sample> samples;
  for (size_t k = 0; k < grades.size(); ++k) samples.push_back({double(k), double(k + 1), grades[k]});
  return samples;
}

// Sets Value1, Value2, Value4 and Value5 and leaves Value3 as the caller had it.
TConditionParam GI03(TConditionParam p) {
  p.Value1 = 1, p.Value2 = 1, p.Value4 = 2, p.Value5 = 1;
  return p;
}

// No fake is selected here, so the run goes through the real plug-in library; TearDown's empty
// path is the default.
TEST_F(ConditionPluginPg, RealStandInIntervalsOnBoreholes) {
  Site holes = NewSite(true);
  AddSamples(holes, AddParent(holes, "A"), MetreSamples(kGI03Grades));
  const Outcome o = Run(CalcGKZciBoreholeSample, holes, GI03(Params(holes, 0)));
  EXPECT_EQ(o.status.Status, 0) << o.error;
  EXPECT_EQ(o.status.Succeeded, 1);
  EXPECT_EQ(Results(holes), kGI03);

  // Only new: every sample has its code now, so the rerun finds nothing and changes nothing.
  TConditionParam p = GI03(Params(holes, 0));
  p.OnlyNew = true;
  // A changed constant would alter the codes if any parent were reprocessed. Status 3 together
  // with unchanged rows shows that none was.
  p.Value1 = 100;
  EXPECT_EQ(Run(CalcGKZciBoreholeSample, holes, p).status.Status, 3);
  EXPECT_EQ(Results(holes), kGI03);
}

TEST_F(ConditionPluginPg, RealStandInIntersectionsOnWorkings) {
  // Case GX-03: balans 2, zbalans 0.5, minmp 2, minsod 2.5, maxm 1.
  Site workings = NewSite(false);
  std::vector<Sample> samples;
  const std::vector<const char*> grades = {"0.2", "3", "4", "0.4", "3", "0.6", "1", "0.9", "0.1"};
  for (size_t k = 0; k < grades.size(); ++k) samples.push_back({double(k), double(k + 1), grades[k]});
  AddSamples(workings, AddParent(workings, "W"), samples);
  TConditionParam p = Params(workings, 3);
  // Five intersection constants for case GX-03, over nine metre samples of one working.
  p.Value1 = 2, p.Value2 = 0.5, p.Value3 = 2, p.Value4 = 2.5, p.Value5 = 1;
  const Outcome o = Run(pimcuci::CalcConditionedPimcuciWorking, workings, p);
  EXPECT_EQ(o.status.Status, 0) << o.error;
  EXPECT_EQ(Results(workings),
            (std::vector<std::string>{"0 1.00 0.20 0.20", "1 - - -", "1 - - -", "3 - - -", "1 4.00 2.60 10.40",
                                      "2 - - -", "2 - - -", "2 3.00 0.83 2.50", "0 1.00 0.10 0.10"}));
}

// ---- concurrency ----

// Two sites, each on a connection and project of its own, as two sessions hold them.
class ConditionConcurrencyPg : public ConditionPluginPg {
 protected:
  void SetUp() override {
    ConditionPluginPg::SetUp();
    // A second connector and project give the second site a session of its own.
    pg2_ = ConnectTestConnector();
    project2_ = MakeObject<test::TTestProject>(test::kRowsProject);
    sites_[0] = NewSite(true);
    sites_[1] = NewSite(true, pg2_.get(), project2_->Interface<IGeoInterface>());
    for (Site& s : sites_)
      for (int h = 0; h < 12; ++h) AddSamples(s, AddParent(s, "H" + std::to_string(h)), MetreSamples(kGI03Grades));
  }
  void TearDown() override {
    for (Site& s : sites_) s = Site{};
    project2_.reset();
    pg2_.reset();
    ConditionPluginPg::TearDown();
  }

  // Both sites at once: site 0 with GI-03's constants, site 1 in mode 1.
  std::array<Outcome, 2> RunBoth() {
    std::array<Outcome, 2> outcomes;
    std::thread other([&] {
      // Typmest 4 puts site 1 in mode 1, so its constants differ from site 0's in the mode
      // argument.
      TConditionParam p = GI03(Params(sites_[1], 4));
      outcomes[1] = Run(CalcGKZciBoreholeSample, sites_[1], p);
    });
    outcomes[0] = Run(CalcGKZciBoreholeSample, sites_[0], GI03(Params(sites_[0], 0)));
    other.join();
    return outcomes;
  }

  ComPtr<TPostgreSQL> pg2_;
  ComPtr<test::TTestProject> project2_;
  Site sites_[2];
};

TEST_F(ConditionConcurrencyPg, PluginRunsNeverInterleave) {
  // A pause inside every call gives the other run time to slip in, were it let.
  AllFive().Use({{"delay_ms", 2}, {"answers", {{{"codes", {1}}}}}});
  for (const Outcome& o : RunBoth()) EXPECT_EQ(o.status.Status, 0) << o.error;
  const FakeJson calls = AllFive().Calls();
  // Each run makes one Set call and twelve Get calls, one per parent: 26 in all.
  ASSERT_EQ(calls.size(), 2u * 13u);
  // Each run is its Set call and its twelve Get calls in one block.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < calls.size(); ++i) {
    // seq is the fake's global call order, so calls[i] is the i-th call made by either thread.
    EXPECT_EQ(calls[i]["seq"], i);
    // A new block starts wherever the calling thread changes. Two blocks, each opened by a Set
    // call, mean the runs never interleaved.
    if (i == 0 || calls[i]["thread"] != calls[i - 1]["thread"]) blocks.push_back(calls[i]["fn"]);
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"SetConditionConstants2", "SetConditionConstants2"}));
  // Argument 4 is the mode, 0 for site 0 and 1 for site 1, so the two Set calls did not share
  // constants.
  EXPECT_NE(calls[0]["args"][4], calls[13]["args"][4]);  // two different sets of constants
}

TEST_F(ConditionConcurrencyPg, RealStandInGivesEachTableItsOwnResult) {
  // The real plug-in library for both threads. Each table must come out with its own mode's rows,
  // with no constants leaking across.
  SetCalcPluginPathForTests("");
  for (const Outcome& o : RunBoth()) EXPECT_EQ(o.status.Status, 0) << o.error;
  for (int site = 0; site < 2; ++site) {
    SCOPED_TRACE(site);
    const std::vector<std::string> rows = Results(sites_[site]);
    ASSERT_EQ(rows.size(), 12u * 8u);
    for (size_t h = 0; h < 12; ++h)
      EXPECT_EQ(std::vector<std::string>(rows.begin() + h * 8, rows.begin() + h * 8 + 8), site == 0 ? kGI03 : kGI04)
          << h;
  }
}

// ---- the same values on varied inputs ----

// Boreholes and workings with what real data holds: vertical and deviated holes, a hole
// without inclinometry, stations with NULL orientation values, parents without samples, with
// one sample, with a NULL grade. The values every driver writes here were recorded from the
// parent-at-a-time refresh and must stay bit for bit.
class ConditionSameValuesPg : public ConditionPluginPg {
 protected:
  // Holes and workings with the irregular geometry and data listed above; both sites live on the
  // fixture's connector.
  void SetUp() override {
    ConditionPluginPg::SetUp();
    holes_ = NewSite(true);
    workings_ = NewSite(false);
    const std::string inclin = DBNameOf(holes_.inclin.get());
    // collar is "x, y, z" text, which allows NULL, and col_length is 20. Each station is "depth,
    // azimuth, corner" text.
    auto hole = [&](const std::string& name, const std::string& collar,
                    const std::vector<std::string>& stations) {  // "depth, azimuth, corner"
      const std::string id =
          Scalar("INSERT INTO " + holes_.parentTable + " (borehole_name, x, y, z, col_length) VALUES ('" + name +
                 "', " + collar + ", 20) RETURNING id");
      for (const std::string& st : stations)
        Exec("INSERT INTO " + inclin + " (pid, borehole_name, depth, azimuth, corner) VALUES (" + id + ", '" + name +
             "', " + st + ")");
      return std::stoi(id);
    };
    // Ten samples of uneven lengths with one NULL grade, shared by most parents.
    const std::vector<Sample> uneven = {{0, 1.3, "0.2"},     {1.3, 2.1, "1.9"},  {2.1, 3.7, "2.4"}, {3.7, 5.2, "0.7"},
                                        {5.2, 7.9, "1.6"},   {7.9, 8.4, "NULL"}, {8.4, 9.9, "3.1"}, {9.9, 12.5, "0.1"},
                                        {12.5, 13.0, "1.2"}, {13.0, 16.2, "2.2"}};
    AddSamples(holes_, hole("vertical", "0, 0, 0", {"0, 0, 0"}), uneven);
    AddSamples(holes_, hole("deviated", "10.5, 20.25, 300", {"0, 45, 10", "3, 60, 25", "6.5, 90, 40", "11, 95, 52"}),
               uneven);
    AddSamples(holes_, hole("no inclinometry", "1, 2, 3", {}), uneven);
    AddSamples(holes_, hole("null orientation", "5, 5, 100", {"0, 30, 15", "4, NULL, 20", "8, 40, NULL"}), uneven);
    // A hole with a station but no samples still counts as a parent.
    hole("no samples", "0, 0, 0", {"0, 0, 0"});
    AddSamples(holes_, hole("one sample", "0, 0, 0", {"0, 10, 20"}), {{0.5, 3.25, "1.7"}});
    AddSamples(holes_, hole("null collar", "NULL, 0, 0", {"0, 10, 20"}), uneven);

    std::vector<Sample> working = uneven;
    // W1 overrides the third sample's length with 1.55 and the fifth's with NULL, so working
    // lengths stop following the depths.
    working[2].length = "1.55";  // col_length over the depths
    working[4].length = "NULL";
    AddSamples(workings_, AddParent(workings_, "W1"), working);
    AddParent(workings_, "W2");
    AddSamples(workings_, AddParent(workings_, "W3"), {{2, 4.5, "1.4"}});
    AddSamples(workings_, AddParent(workings_, "W4"), {{0, 1, "NULL"}, {1, 2, "2.5"}, {2, 3, "0.4"}});
  }
  void TearDown() override {
    holes_ = Site{};
    workings_ = Site{};
    ConditionPluginPg::TearDown();
  }

  // "id code|len|grade|metergrade" with the stored values exactly, NULL as "-".
  static std::vector<std::string> Stored(const Site& s) {
    std::vector<std::string> rows;
    for (const auto& row : lode::test::Query(
             lode::test::ConnInfo(lode::test::FreshDatabase()),
             "SELECT concat_ws('|', coalesce(cond::text, '-'), "
             "coalesce(cond_len::text, '-'), coalesce(cond_grade::text, '-'), coalesce(cond_metergrade::text, '-')) "
             "FROM " +
                 s.sampleTable + " ORDER BY id"))
      rows.push_back(*row[0]);
    return rows;
  }

  struct Refresh {
    const char* what;
    Driver driver;
    bool borehole;
    uint8_t typmest;
  };
  // Seven refreshes over the four driver entry points. CalcCiBhWrSample serves both kinds and is
  // selected by the site.
  static const std::vector<Refresh>& Refreshes() {
    static const std::vector<Refresh> refreshes = {
        {"T0 boreholes", CalcGKZciBoreholeSample, true, 0},
        {"T4 boreholes", CalcGKZciBoreholeSample, true, 4},
        {"T0 workings", CalcGKZciWorkingSample, false, 0},
        {"T3 boreholes", pimcuci::CalcConditionedPimcuciBorehole, true, 3},
        {"T3 workings", pimcuci::CalcConditionedPimcuciWorking, false, 3},
        {"T6 boreholes", CalcCiBhWrSample, true, 6},
        {"T8 workings", CalcCiBhWrSample, false, 8},
    };
    return refreshes;
  }

  TConditionParam ParamsOf(const Refresh& r) const {
    const Site& s = r.borehole ? holes_ : workings_;
    TConditionParam p = GI03(Params(s, r.typmest));
    // Typmest 3 overrides all five values with GX-03's constants.
    if (r.typmest == 3) p.Value1 = 2, p.Value2 = 0.5, p.Value3 = 2, p.Value4 = 2.5, p.Value5 = 1;
    // Typmests 6 and up override Value1, Value4 and Value5 and set CalcType 1; Value2 stays as
    // GI03 set it.
    if (r.typmest >= 6) p.Value1 = 1, p.Value4 = 2, p.Value5 = 0, p.CalcType = 1;
    return p;
  }

  // Each refresh under a decimal comma where one can be had: the outcome and the rows.
  std::vector<std::string> RunAll() {
    SetCalcPluginPathForTests("");  // the real stand-in
    std::vector<std::string> lines;
    const bool comma = lode::test::CommaLocale();
    for (const Refresh& r : Refreshes()) {
      const Site& s = r.borehole ? holes_ : workings_;
      Exec("UPDATE " + s.sampleTable + " SET cond = NULL, cond_len = NULL, cond_grade = NULL, cond_metergrade = NULL");
      const Outcome o = Run(r.driver, s, ParamsOf(r));
      // Only the number of progress calls is recorded, not their values.
      lines.push_back(Format("%s: status %d processed %d succeeded %d progress %d error [%s]",
                             {r.what, o.status.Status, o.status.Processed, o.status.Succeeded,
                              static_cast<int>(o.progress.size()), o.error}));
      for (const std::string& row : Stored(s)) lines.push_back(row);
    }
    std::setlocale(LC_NUMERIC, "C");
    // The recorded values assume a decimal comma was in force. A machine without one fails here
    // instead of passing quietly.
    EXPECT_TRUE(comma) << "no locale with a decimal comma on this machine";
    return lines;
  }

  Site holes_, workings_;
};

// Recorded from the parent-at-a-time refresh.
const std::vector<std::string> kSameValues = {
#include "calculations/tests/same_values_reference.inc"
};

TEST_F(ConditionSameValuesPg, EveryDriverWritesTheRecordedValues) {
  const std::vector<std::string> lines = RunAll();
  // Counts are compared first, so a missing or extra row fails clearly before the line-by-line
  // comparison.
  ASSERT_EQ(lines.size(), kSameValues.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], kSameValues[i]) << "line " << i;
}

// ---- statements, locks and the plug-in lock ----

std::mutex g_statementsMutex;
// Counters filled by CountStatement and read by StatementsOf, both under g_statementsMutex.
int g_reads = 0, g_writes = 0;

// An SQL log line starting "TConnectorBASE.Open:" counts as a read; a Commit or _ExecSQL line
// counts as a write.
void CountStatement(uint32_t, const char16_t* text) {
  const std::string line = Utf8(std::u16string_view(text, LbStringLen(text)));
  std::lock_guard lock(g_statementsMutex);
  if (line.starts_with("TConnectorBASE.Open:")) ++g_reads;
  if (line.starts_with("TConnectorBASE.Commit:") || line.starts_with("TConnectorBASE._ExecSQL:")) ++g_writes;
}

struct Statements {
  int reads = 0, writes = 0;
};

// The statements road sends, as the engine's SQL log shows them.
template <class Road>
Statements StatementsOf(Road road) {
  {
    // Zeroes the counters before the logger callback is installed, so only this road's statements
    // are counted.
    std::lock_guard lock(g_statementsMutex);
    g_reads = g_writes = 0;
  }
  TKernelLogger::Instance().SetCallback(lkSQL, CountStatement);
  TKernelLogger::Instance().SetMode(1);
  road();
  // Resets the logger before the counts are taken, so later tests do not keep feeding the
  // counters.
  TKernelLogger::Instance().Reset();
  std::lock_guard lock(g_statementsMutex);
  return {g_reads, g_writes};
}

TEST_F(ConditionSameValuesPg, ReadsDoNotGrowWithTheParents) {
  SetCalcPluginPathForTests("");
  auto countAll = [&] {
    std::vector<Statements> counts;
    for (const Refresh& r : Refreshes()) {
      const Site& s = r.borehole ? holes_ : workings_;
      // A first, uncounted run, so the counted run excludes reads the session makes only once.
      Run(r.driver, s, ParamsOf(r));  // the catalogue read once, as a session holds it
      counts.push_back(StatementsOf([&] {
        const Outcome o = Run(r.driver, s, ParamsOf(r));
        EXPECT_NE(o.status.Status, 3) << r.what << ": " << o.error;
      }));
    }
    return counts;
  };
  const std::vector<Statements> few = countAll();
  // Three more of each parent: the fixture's 7 holes and 4 workings become 28 and 16.
  const std::string inclin = DBNameOf(holes_.inclin.get());
  // Copies in id order: parent p copies parent (p - 1) % per + 1 (ids are dense in new tables).
  for (int copy = 0; copy < 3; ++copy)
    for (const Site* s : {&holes_, &workings_}) {
      const std::string columns = s->borehole ? "borehole_name, x, y, z, col_length" : "production_name";
      Exec("INSERT INTO " + s->parentTable + " (" + columns + ") SELECT " + columns + " FROM " + s->parentTable +
           " WHERE id <= " + (s->borehole ? "7" : "4") + " ORDER BY id");
    }
  // Their samples and stations: those of the parent each copies.
  for (const Site* s : {&holes_, &workings_}) {
    const std::string per = s->borehole ? "7" : "4";
    const std::string columns = std::string(s->borehole ? "borehole_name" : "production_name") +
                                ", col_from, col_before, grade" + (s->borehole ? "" : ", col_length");
    std::string fromCopy;
    // Prefixes each column with "t.": "borehole_name, col_from" becomes "t.borehole_name,
    // t.col_from". When no ", " remains, find returns npos, which is clamped to the size, and
    // start then jumps past the end.
    for (size_t start = 0; start <= columns.size();) {
      const size_t comma = std::min(columns.find(", ", start), columns.size());
      fromCopy += (fromCopy.empty() ? "t." : ", t.") + columns.substr(start, comma - start);
      start = comma + 2;
    }
    // Copy parent p (p > per) gets the samples of parent (p - 1) % per + 1. For example, with per
    // 7, parent 9 copies parent 2.
    Exec("INSERT INTO " + s->sampleTable + " (pid, " + columns + ") SELECT p.id, " + fromCopy + " FROM " +
         s->sampleTable + " t JOIN " + s->parentTable + " p ON p.id > " + per + " AND (p.id - 1) % " + per +
         " + 1 = t.pid");
    if (s->borehole)
      Exec("INSERT INTO " + inclin +
           " (pid, borehole_name, depth, azimuth, corner) SELECT p.id, i.borehole_name, "
           "i.depth, i.azimuth, i.corner FROM " +
           inclin + " i JOIN " + s->parentTable +
           " p ON p.id > 7 AND "
           "(p.id - 1) % 7 + 1 = i.pid");
  }
  // The copies must land as counted, or the read comparison below would not measure growth.
  ASSERT_EQ(Scalar("SELECT count(*) FROM " + holes_.parentTable), "28");
  ASSERT_EQ(Scalar("SELECT count(*) FROM " + workings_.parentTable), "16");
  const std::vector<Statements> many = countAll();
  for (size_t i = 0; i < Refreshes().size(); ++i) {
    SCOPED_TRACE(Refreshes()[i].what);
    EXPECT_EQ(many[i].reads, few[i].reads);
    EXPECT_EQ(many[i].writes, few[i].writes);
    // All parents' results go out in a single write statement for every refresh, on both data
    // sizes.
    EXPECT_EQ(few[i].writes, 1);  // one chunk, one statement
  }
}

// Rows of one parent another session holds past the lock wait: the run writes no parent and
// names the wait.
TEST_F(ConditionSameValuesPg, ALockedParentIsReportedAndNothingWritten) {
  SetCalcPluginPathForTests("");
  // The deviated hole is the parent whose sample rows the other session will lock.
  const int32_t locked =
      std::stoi(Scalar("SELECT id FROM " + holes_.parentTable + " WHERE borehole_name = 'deviated'"));
  for (const Refresh& r : Refreshes()) {
    if (!r.borehole) continue;
    SCOPED_TRACE(r.what);
    auto clear = [&] {
      Exec("UPDATE " + holes_.sampleTable +
           " SET cond = NULL, cond_len = NULL, cond_grade = NULL, cond_metergrade = NULL");
    };
    clear();
    // A free run, so the locked run can be checked against a table where this refresh writes
    // something.
    ASSERT_EQ(Run(r.driver, holes_, ParamsOf(r)).status.Status, 0);
    const std::vector<std::string> free = Stored(holes_);
    clear();
    // Clearing must change the rows; otherwise "nothing written" below would prove nothing.
    ASSERT_NE(Stored(holes_), free);

    // Another session holds the rows of one parent; the engine's session waits briefly.
    const ComPtr<TPostgreSQL> other = ConnectTestConnector();
    Outcome o;
    {
      // The other session's work stays open until Finish, so the row locks from the UPDATE below
      // are held that long.
      WriteRun hold(other.get());
      ASSERT_EQ(
          other->ExecSQL("UPDATE " + holes_.sampleTable + " SET cond = cond WHERE pid = " + std::to_string(locked)),
          S_OK);
      IQueryBuilder* connector =
          dynamic_cast<TGeoColumnEditor*>(ComObject::FromInterface(holes_.cond.get()))->Connector();
      // A short lock timeout on the engine's own connector, so its write fails fast instead of
      // waiting for the other session.
      ASSERT_EQ(connector->ExecSQL("SET lock_timeout = '300ms'"), S_OK);
      o = Run(r.driver, holes_, ParamsOf(r));
      // Restored right after the run, so the later refreshes in the loop wait normally.
      connector->ExecSQL("RESET lock_timeout");
      hold.Finish(S_FALSE);
    }
    EXPECT_EQ(o.status.Status, 1);
    const std::string prefix = std::string(r.driver == CalcCiBhWrSample ? "CalcCiBhWrSample"
                                           : r.typmest == 3             ? "CalcConditionedPimcuciBorehole"
                                                                        : "CalcGKZciBoreholeSample") +
                               ": write: ";
    EXPECT_EQ(o.error.rfind(prefix, 0), 0u) << o.error;
    EXPECT_NE(o.error.find("lock timeout"), std::string::npos) << o.error;
    EXPECT_TRUE(o.error.ends_with("; nothing was written. S_FALSE")) << o.error;
    const std::vector<std::string> rows = Stored(holes_);
    ASSERT_EQ(rows.size(), free.size());
    // Every row, not just the locked parent's, must be still cleared.
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k], "-|-|-|-") << "row " << k;
  }
}

// What a second login's plug-in refresh needs is free while the first reads its inputs and
// writes its results: the lock is held only around the plug-in's calls.
TEST_F(ConditionSameValuesPg, PluginLockIsHeldOnlyAroundThePluginCalls) {
  SetCalcPluginPathForTests("");
  // Tries the plug-in mutex from a different thread, so the answer shows whether any thread,
  // including the caller, holds it. It releases the lock at once when it gets it.
  auto lockFree = [] {
    return std::async(std::launch::async,
                      [] {
                        if (!PluginMutex().try_lock()) return false;
                        PluginMutex().unlock();
                        return true;
                      })
        .get();
  };
  for (const Refresh& r : Refreshes()) {
    // Typmest 6 and up are left out of this check.
    if (r.typmest >= 6) continue;
    SCOPED_TRACE(r.what);
    const Site& s = r.borehole ? holes_ : workings_;
    std::vector<bool> reading, writing;
    // The loader hook runs while a parent's inputs are read, and the progress procedure runs as
    // results are written. At both moments the lock must be free.
    SetSampleLoaderHookForTests([&](const TConditionParam&) { reading.push_back(lockFree()); });
    IQueryBuilder* connector = dynamic_cast<TGeoColumnEditor*>(ComObject::FromInterface(s.cond.get()))->Connector();
    TCalcStatus status;
    TConditionParam p = ParamsOf(r);
    r.driver(status, connector, s.cond.get(), p, [&](int32_t) { writing.push_back(lockFree()); });
    SetSampleLoaderHookForTests(nullptr);
    EXPECT_EQ(status.Status, 0) << LastError(s.cond.get());
    // One loader call and one progress call per parent: 7 holes or 4 workings.
    EXPECT_EQ(reading, std::vector<bool>(r.borehole ? 7 : 4, true));
    EXPECT_EQ(writing, std::vector<bool>(r.borehole ? 7 : 4, true));
  }
}

}  // namespace
}  // namespace lode::engine
