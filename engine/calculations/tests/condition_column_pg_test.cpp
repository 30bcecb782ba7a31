// The condition column's refresh against the test cluster, in process so that the engine
// can be pointed at the scripted fake plug-in: which calculation each measurement type and
// owner kind reaches, what the derived columns become, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "calculations/condition_plugin.h"
#include "calculations/tests/fake_plugin.h"
#include "core/base/kernellogger.h"
#include "tables/tests/rows_fixture.h"

namespace lode::engine {
namespace {

using test::AllFive;
using test::Arg;
using test::FakeJson;
using test::LastError;

// The fake's answer to every Get call: code 1 and values on the first sample.
const FakeJson kAnswer = {
    {"set", 0}, {"answers", {{{"result", 0}, {"codes", {1}}, {"length", {1}}, {"grade", {2}}, {"metergrade", {2}}}}}};

class ConditionColumnPg : public test::RowsPg {
 protected:
  void TearDown() override {
    SetCalcPluginPathForTests("");
    holes_.reset();
    inclin_.reset();
    holeSamples_.reset();
    workings_.reset();
    workSamples_.reset();
    RowsPg::TearDown();
  }

  static ComPtr<IGeoTableEditor> Child(IGeoTableEditor* parent, std::u16string_view name, uint8_t kind) {
    ComPtr<IGeoTable> t;
    EXPECT_EQ(parent->NewChildTable(Arg(name), kind, t.out()), S_OK) << LastError(parent);
    return t.As<IGeoTableEditor>();
  }

  // A borehole (vertical, one station) and a working, each with two samples of grade "au".
  void MakeTables() {
    holes_ = NewTable(u"Holes", ggTableBorehole);
    inclin_ = Child(holes_.get(), u"Inclin", ggTableBoreholeInclin);
    holeSamples_ = Child(holes_.get(), u"HoleSamples", ggTableBoreholeSample);
    workings_ = NewTable(u"Workings", ggTableWorking);
    workSamples_ = Child(workings_.get(), u"WorkSamples", ggTableWorkingSample);
    NewColumn(holeSamples_.get(), u"au", gtdDouble);
    NewColumn(workSamples_.get(), u"au", gtdDouble);
    Exec("INSERT INTO " + DBNameOf(holes_.get()) +
         " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE "
         "VALUES (1, 'С-1', 0, 0, 0, 100)");
    Exec("INSERT INTO " + DBNameOf(inclin_.get()) +
         " (pid, borehole_name, depth, azimuth, corner) VALUES (1, 'С-1', 0, 0, 0)");
    Exec("INSERT INTO " + DBNameOf(holeSamples_.get()) +
         " (pid, borehole_name, col_from, col_before, au) VALUES (1, 'С-1', 0, 1, 3), (1, 'С-1', 1, 2, 0.5)");
    Exec("INSERT INTO " + DBNameOf(workings_.get()) +
         " (id, production_name) OVERRIDING SYSTEM VALUE VALUES (1, 'В-1')");
    Exec("INSERT INTO " + DBNameOf(workSamples_.get()) +
         " (pid, production_name, col_from, col_before, col_length, au) VALUES (1, 'В-1', 0, 1, 1, 3), "
         "(1, 'В-1', 1, 2, 1, 0.5)");
  }

  IGeoTableEditor* TableOfKind(int kind) {
    return kind == ggTableBoreholeSample  ? holeSamples_.get()
           : kind == ggTableWorkingSample ? workSamples_.get()
                                          : holes_.get();
  }

  // A condition column with its condition written.
  static ComPtr<IGeoColumnEditor> ConditionColumn(IGeoTableEditor* table, std::u16string_view dbName, int32_t typmest,
                                                  double calcType = 1) {
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(dbName), Arg(dbName), gtdInteger, ggColCondition, column.out()), S_OK)
        << LastError(table);
    ComPtr<IGeoCondition> condition;
    EXPECT_EQ(column->GetCondition(condition.out()), S_OK);
    condition->SetColName(Arg(u"au"));
    condition->SetTypmest(typmest);
    for (const auto& [name, value] : std::vector<std::pair<std::u16string, double>>{
             {u"cutoff", 1}, {u"maxwaste", 2}, {u"calc_type", calcType}, {u"minb", 1}, {u"minm", 2}})
      condition->SetParam(Arg(name), value);
    lode::BStr msg;
    EXPECT_EQ(column->WriteDB(msg.out()), S_OK) << LastError(column.get());
    return column;
  }

  // The derived columns of dbName in the catalogue, "name:type" by DB name.
  static std::string Derived(const std::string& dbName) {
    return Scalar(
        "SELECT string_agg(gc_column || ':' || gc_typedate, ' ' ORDER BY gc_column) FROM geocolumns WHERE "
        "gc_column IN ('" +
        dbName + "_len', '" + dbName + "_grade', '" + dbName + "_metergrade')");
  }

  // What ran: the fake's calls ("Set2 mode N then Get", "Set then GetIntersection..."),
  // "rules" when rows were coded without a plug-in call, "-" for nothing.
  static std::string Ran(IGeoTableEditor* table, const std::string& dbName) {
    std::string ran;
    for (const FakeJson& call : AllFive().Calls()) {
      const std::string fn = call["fn"];
      ran += (ran.empty() ? "" : " ") + fn;
      if (fn == "SetConditionConstants2") ran += "(mode " + std::to_string(call["args"][4].get<int>()) + ")";
    }
    if (ran.empty() && Scalar("SELECT count(*) FROM " + DBNameOf(table) + " WHERE " + dbName + " IS NOT NULL") != "0")
      ran = "rules";
    return ran.empty() ? "-" : ran;
  }

  ComPtr<IGeoTableEditor> holes_, inclin_, holeSamples_, workings_, workSamples_;
};

constexpr char kMade[] = "%_grade:1 %_len:1 %_metergrade:1";

std::string Made(const std::string& dbName) {
  std::string s = kMade;
  for (size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, dbName);
  return s;
}

// Measurement type -1..9 on the three owner kinds, each through a column of its own: the
// answer, whether the derived columns were made, and what calculation ran. Only the plug-in
// types find a plug-in.
TEST_F(ConditionColumnPg, DispatchByMeasurementTypeAndOwnerKind) {
  MakeTables();
  struct Case {
    int32_t t;
    int kind;
    HRESULT result;
    bool derived;
    std::string ran;
    std::string text = "";
  };
  const std::string plain = "TGeoColCondition.RefreshColFormula: ERROR type column";
  const std::vector<Case> cases = {
      {-1, 22, S_FALSE, true, "-"},
      {0, 22, S_OK, true, "SetConditionConstants2(mode 0) GetIntervals"},
      {1, 22, S_FALSE, true, "-"},
      {2, 22, S_FALSE, true, "-"},
      {3, 22, S_OK, true, "SetConditionConstants GetIntersectionAlone"},
      {4, 22, S_OK, true, "SetConditionConstants2(mode 1) GetIntervals"},
      {5, 22, S_OK, true, "SetConditionConstants2(mode 2) GetIntervals"},
      {6, 22, S_OK, true, "rules"},
      {7, 22, S_OK, true, "rules"},
      {8, 22, S_OK, true, "rules"},
      {9, 22, S_FALSE, true, "-"},
      {-1, 31, S_FALSE, true, "-"},
      {0, 31, S_OK, true, "SetConditionConstants2(mode 0) GetIntervals"},
      {1, 31, S_FALSE, true, "-"},
      {2, 31, S_FALSE, true, "-"},
      {3, 31, S_OK, true, "SetConditionConstants GetIntersection"},
      {4, 31, S_OK, true, "SetConditionConstants2(mode 1) GetIntervals"},
      {5, 31, S_OK, true, "SetConditionConstants2(mode 2) GetIntervals"},
      {6, 31, S_OK, true, "rules"},
      {7, 31, S_OK, true, "rules"},
      {8, 31, S_OK, true, "rules"},
      {9, 31, S_FALSE, true, "-"},
      {-1, 20, S_FALSE, true, "-"},
      {0, 20, S_FALSE, true, "-", plain},
      {1, 20, S_FALSE, true, "-"},
      {3, 20, S_FALSE, true, "-", plain},
      {6, 20, S_FALSE, true, "-", plain},
      {9, 20, S_FALSE, true, "-"},
  };
  for (const Case& c : cases) {
    const std::string name = "c" + std::to_string(c.kind) + "_" + (c.t < 0 ? "m1" : std::to_string(c.t));
    SCOPED_TRACE(name);
    AllFive().Use(kAnswer);
    // The other types must not need the plug-in: for them it is missing.
    if (c.t != 0 && c.t != 3 && c.t != 4 && c.t != 5)
      SetCalcPluginPathForTests(test::kFakeDir + "no_such_lodetools.so");
    IGeoTableEditor* table = TableOfKind(c.kind);
    ComPtr<IGeoColumnEditor> column = ConditionColumn(table, Utf16(name), c.t);
    ASSERT_TRUE(column);
    EXPECT_EQ(column->RefreshColFormula(), c.result);
    EXPECT_EQ(LastError(column.get()), c.text);
    EXPECT_EQ(Derived(name), c.derived ? Made(name) : "<null>");
    EXPECT_EQ(Ran(table, name), c.ran);
  }
}

// Refusals that make and write nothing, and derived columns that exist already.
TEST_F(ConditionColumnPg, MissingPluginAndExistingDerivedColumns) {
  MakeTables();
  SetCalcPluginPathForTests(test::kFakeDir + "no_such_lodetools.so");
  ComPtr<IGeoColumnEditor> column = ConditionColumn(holeSamples_.get(), u"c", 0);
  const std::string columns = Scalar("SELECT count(*) FROM geocolumns");
  EXPECT_EQ(column->RefreshColFormula(), S_FALSE);
  EXPECT_EQ(LastError(column.get()), "TGeoColCondition.RefreshColFormula: NO LOAD ");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geocolumns"), columns);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DBNameOf(holeSamples_.get()) + " WHERE c IS NOT NULL"), "0");

  // A plug-in taken away after it was loaded is missing too; the rows keep what it wrote.
  const std::string copy = ::testing::TempDir() + "lodetools_taken_away.so";
  std::filesystem::copy_file(AllFive().path, copy, std::filesystem::copy_options::overwrite_existing);
  SetCalcPluginPathForTests(copy);
  ComPtr<IGeoColumnEditor> loaded = ConditionColumn(workSamples_.get(), u"t", 0);
  EXPECT_EQ(loaded->RefreshColFormula(), S_OK) << LastError(loaded.get());
  const std::string codes = "SELECT string_agg(t::text, ' ' ORDER BY id) FROM " + DBNameOf(workSamples_.get());
  EXPECT_EQ(Scalar(codes), "0 0");  // the copy, unconfigured, answers code 0
  std::filesystem::remove(copy);
  EXPECT_EQ(loaded->RefreshColFormula(), S_FALSE);
  EXPECT_EQ(LastError(loaded.get()), "TGeoColCondition.RefreshColFormula: NO LOAD ");
  EXPECT_EQ(Scalar(codes), "0 0");

  // A text and an integer column under the derived names are used as they are.
  NewColumn(workSamples_.get(), u"r_len", gtdString);
  NewColumn(workSamples_.get(), u"r_grade", gtdInteger);
  ComPtr<IGeoColumnEditor> rules = ConditionColumn(workSamples_.get(), u"r", 6);
  EXPECT_EQ(rules->RefreshColFormula(), S_OK) << LastError(rules.get());
  EXPECT_EQ(Derived("r"), "r_grade:0 r_len:3 r_metergrade:1");
  // Grades 3 and 0.5 by 1 m, cut-off 1: ore then waste, each its own interval.
  EXPECT_EQ(Scalar("SELECT string_agg(r || ':' || r_len || ':' || r_grade || ':' || r_metergrade, ' ' ORDER BY id) "
                   "FROM " +
                   DBNameOf(workSamples_.get())),
            "1:1.00:3:3 0:1.00:1:0.5");
  // Refreshed again, the results stand: no row is written, whatever the columns' types.
  const std::string versions = "SELECT string_agg(xmin::text, ' ' ORDER BY id) FROM " + DBNameOf(workSamples_.get());
  const std::string written = Scalar(versions);
  EXPECT_EQ(rules->RefreshColFormula(), S_OK) << LastError(rules.get());
  EXPECT_EQ(Scalar(versions), written);
}

// ---- the derived columns in one run ----

std::mutex g_logMutex;
std::vector<std::string> g_logged;  // error and info lines
int g_tableLocks = 0;

void KeepLine(uint32_t, const char16_t* text) {
  std::lock_guard lock(g_logMutex);
  g_logged.push_back(Utf8(std::u16string_view(text)));
}

void CountTableLocks(uint32_t, const char16_t* text) {
  const std::string line = Utf8(std::u16string_view(text));
  std::lock_guard lock(g_logMutex);
  if (line.find("FROM GEOTABLES WHERE GT_ID") != std::string::npos && line.find("FOR UPDATE") != std::string::npos)
    ++g_tableLocks;
}

// The column's refresh with the engine's error and info lines kept and the locks of a
// table's row counted from its SQL log.
HRESULT LoggedRefresh(IGeoColumnEditor* column) {
  {
    std::lock_guard lock(g_logMutex);
    g_logged.clear();
    g_tableLocks = 0;
  }
  TKernelLogger::Instance().SetCallback(lkError, KeepLine);
  TKernelLogger::Instance().SetCallback(lkInfo, KeepLine);
  TKernelLogger::Instance().SetCallback(lkSQL, CountTableLocks);
  TKernelLogger::Instance().SetMode(1);
  const HRESULT r = column->RefreshColFormula();
  TKernelLogger::Instance().Reset();
  return r;
}

// The three derived columns are made in one run, the table's row locked once for them: a
// failure at the third leaves none of the three, and the next refresh, the cause gone,
// makes them. Rule-based (type 6): no plug-in is needed.
TEST_F(ConditionColumnPg, DerivedColumnsAreMadeInOneRunOrNotAtAll) {
  MakeTables();
  SetCalcPluginPathForTests(test::kFakeDir + "no_such_lodetools.so");
  const std::string owner = lode::test::SuperConnInfo(lode::test::FreshDatabase());
  const std::string samples = DBNameOf(workSamples_.get());
  struct Case {
    std::string name;
    // Makes the third column fail; answers what takes the cause away.
    std::function<std::function<void()>(const std::string& name)> fail;
    std::string text;  // what the table editor logged about the failure
  };
  const std::vector<Case> cases = {
      {"caption",
       [&](const std::string& name) {
         // Another column (of another type) under the third one's caption, but not its name.
         ComPtr<IGeoColumnEditor> clash;
         EXPECT_EQ(workSamples_->NewColumn(Arg(Utf16(name) + u":МП"), Arg(Utf16(name) + u"_other"), gtdString, ggColumn,
                                           clash.out()),
                   S_OK)
             << LastError(workSamples_.get());
         const GUID id = test::IdOf(clash.get());
         return [this, id] { EXPECT_EQ(workSamples_->DeleteByID(id), S_OK) << LastError(workSamples_.get()); };
       },
       "TGeoTableEditor.NewColumn: column caption_other has the display name \"caption:МП\". E_DUPLICATE_NAME"},
      {"trigger",
       [&](const std::string& name) {
         // The catalogue refuses the third one's row.
         lode::test::Exec(owner,
                          "CREATE FUNCTION refuse_third() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF "
                          "NEW.gc_column = '" +
                              name +
                              "_metergrade' THEN RAISE EXCEPTION 'third refused'; END IF; RETURN NEW; END$$;"
                              "CREATE TRIGGER refuse_third BEFORE INSERT ON geocolumns FOR EACH ROW EXECUTE FUNCTION "
                              "refuse_third()");
         return [owner] {
           lode::test::Exec(owner, "DROP TRIGGER refuse_third ON geocolumns; DROP FUNCTION refuse_third()");
         };
       },
       "third refused"},
  };
  // Nothing in the way: one lock of the table's row for the three.
  ComPtr<IGeoColumnEditor> whole = ConditionColumn(workSamples_.get(), u"whole", 6);
  EXPECT_EQ(LoggedRefresh(whole.get()), S_OK) << LastError(whole.get());
  EXPECT_EQ(Derived("whole"), Made("whole"));
  EXPECT_EQ(g_tableLocks, 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IGeoColumnEditor> column = ConditionColumn(workSamples_.get(), Utf16(c.name), 6);
    ASSERT_TRUE(column);
    const std::function<void()> undo = c.fail(c.name);
    EXPECT_EQ(LoggedRefresh(column.get()), S_FALSE);
    EXPECT_EQ(Derived(c.name), "<null>");
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + samples +
               "' AND column_name IN ('" + c.name + "_len', '" + c.name + "_grade', '" + c.name + "_metergrade')"),
        "0");
    std::string text = c.text;
    if (const size_t at = text.find('%'); at != std::string::npos) text.replace(at, 1, c.name);
    const std::string unable =
        "TGeoColCondition.CheckConditionRulesResult: "
        "TGeoColCondition.CreateSupplementalColumns. Unable to create column " +
        c.name + ":МП";
    {
      std::lock_guard lock(g_logMutex);
      EXPECT_EQ(std::count(g_logged.begin(), g_logged.end(), unable), 1) << ::testing::PrintToString(g_logged);
      EXPECT_EQ(std::count_if(g_logged.begin(), g_logged.end(),
                              [&](const std::string& e) { return e.find(text) != std::string::npos; }),
                1)
          << ::testing::PrintToString(g_logged);
    }

    undo();
    EXPECT_EQ(LoggedRefresh(column.get()), S_OK) << LastError(column.get());
    EXPECT_EQ(Derived(c.name), Made(c.name));
    EXPECT_EQ(Scalar("SELECT string_agg(" + c.name + " || ':' || " + c.name + "_len || ':' || " + c.name +
                     "_grade || ':' || " + c.name + "_metergrade, ' ' ORDER BY id) FROM " + samples),
              "1:1:3:3 0:1:0.5:0.5");
  }
}

// A rule-based refresh finishes while a plug-in run holds the plug-in lock; a plug-in refresh
// waits for it.
TEST_F(ConditionColumnPg, OnlyPluginRefreshesTakeThePluginLock) {
  MakeTables();
  AllFive().Use(kAnswer);
  ComPtr<IGeoColumnEditor> rules = ConditionColumn(holeSamples_.get(), u"r", 8);
  ComPtr<IGeoColumnEditor> plugin = ConditionColumn(workSamples_.get(), u"p", 0);
  std::future<HRESULT> rulesRun, pluginRun;  // before the lock: a failed check releases it first
  std::unique_lock held(PluginMutex());
  rulesRun = std::async(std::launch::async, [&] { return rules->RefreshColFormula(); });
  ASSERT_EQ(rulesRun.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(rulesRun.get(), S_OK) << LastError(rules.get());
  pluginRun = std::async(std::launch::async, [&] { return plugin->RefreshColFormula(); });
  EXPECT_EQ(pluginRun.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_TRUE(AllFive().Calls().empty());
  held.unlock();
  EXPECT_EQ(pluginRun.get(), S_OK) << LastError(plugin.get());
  EXPECT_EQ(Ran(workSamples_.get(), "p"), "SetConditionConstants2(mode 0) GetIntervals");
}

}  // namespace
}  // namespace lode::engine
