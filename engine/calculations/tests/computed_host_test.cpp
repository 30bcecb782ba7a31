// The computed column kinds as a host sees them: the built library loaded with dlopen, a
// session on the test cluster, a project with a borehole table and its inclinometry and
// sample children, columns made and refreshed through the public interfaces. Rows are
// seeded and read back over a connection of the test's own.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lode/guid.h"
#include "condition_host_fixture.h"
#include "lode/test/comma_locale.h"
#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::CommaLocale;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshColumn;
using lode::test::FreshScalar;
using lode::test::IdOf;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::WriteDB;

std::string Quoted(const GUID& g) { return "'" + lode::GuidToString(g) + "'"; }

// One digest over every row of every user table of the database.
constexpr char kChecksumFunction[] =
    "CREATE OR REPLACE FUNCTION test_checksum() RETURNS text LANGUAGE plpgsql AS $$DECLARE t record; acc text := ''; "
    "part text; BEGIN FOR t IN SELECT schemaname, tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY 1, 2 LOOP EXECUTE format('SELECT coalesce(md5(string_agg(x::text, ''|'' ORDER "
    "BY x::text)), ''-'') FROM %I.%I x', t.schemaname, t.tablename) INTO part; acc := acc || t.tablename || ':' || "
    "part || ';'; END LOOP; RETURN md5(acc); END$$";

constexpr double kPi = 3.14159265358979323846;
double Rad(double deg) { return deg * kPi / 180; }
// The true thickness from the two unit vectors; h is the angle below the horizontal.
double Expected(double length, double r, double h, double azR, double azH) {
  const double d[3] = {std::cos(Rad(h)) * std::sin(Rad(azH)), std::cos(Rad(h)) * std::cos(Rad(azH)), -std::sin(Rad(h))};
  const double n[3] = {std::sin(Rad(r)) * std::sin(Rad(azR)), std::sin(Rad(r)) * std::cos(Rad(azR)), std::cos(Rad(r))};
  return length * std::fabs(d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
}
std::string Fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

class Computed : public ::testing::Test {
 protected:
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    Exec(kChecksumFunction);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    ASSERT_EQ(session_->NewProject(Arg("Участок"), project_.out()), S_OK) << LastError(session_.get());
    Ref<IGeoTable> holes;
    ASSERT_EQ(project_->New(Arg("Скважины"), ggTableBorehole, holes.out()), S_OK) << LastError(project_.get());
    holes_ = holes.As<IBorehole>();
    ASSERT_TRUE(holes_);
    Ref<IGeoTable> inclin, samples;
    ASSERT_EQ(holes_->ChildTableByGroup(ggTableBoreholeInclin, 0, inclin.out()), S_OK);
    ASSERT_EQ(holes_->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out()), S_OK);
    inclin_ = inclin.As<IGeoTableEditor>();
    samples_ = samples.As<IGeoTableEditor>();
    ASSERT_TRUE(inclin_ && samples_);
    holesName_ = DBNameOf(holes_.get());
    inclinName_ = DBNameOf(inclin_.get());
    samplesName_ = DBNameOf(samples_.get());
  }

  static Ref<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& dbName, uint8_t type,
                                         uint8_t group) {
    Ref<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg("Колонка " + dbName), Arg(dbName), type, group, column.out()), S_OK)
        << dbName << ": " << LastError(table);
    return column;
  }
  static Ref<IGeoColumnEditor> ColumnNamed(IGeoTable* table, const std::string& dbName) {
    Ref<IGeoColumn> column;
    EXPECT_EQ(table->ColumnByName(Arg(dbName), column.out()), S_OK) << dbName;
    return column ? column.As<IGeoColumnEditor>() : Ref<IGeoColumnEditor>();
  }
  static HRESULT SetFormula(IGeoColumnEditor* column, const std::string& formula) {
    column->SetFormula(Arg(formula));
    return WriteDB(column);
  }

  void Hole(int id, const std::string& name = "") {
    Exec("INSERT INTO " + holesName_ + " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES (" +
         std::to_string(id) + ", '" + (name.empty() ? "С-" + std::to_string(id) : name) + "', 0, 0, 0, 100)");
  }
  void Station(int pid, double depth, double azimuth, double corner) {
    Exec("INSERT INTO " + inclinName_ + " (pid, borehole_name, depth, azimuth, corner) VALUES (" + std::to_string(pid) +
         ", 'x', " + Fixed3(depth) + ", " + Fixed3(azimuth) + ", " + Fixed3(corner) + ")");
  }
  // One sample: the values are SQL texts (NULL allowed).
  void Sample(int id, int pid, const std::string& from, const std::string& length, const std::string& extraColumns = "",
              const std::string& extraValues = "") {
    Exec("INSERT INTO " + samplesName_ + " (id, pid, borehole_name, sample_number, col_from, col_before, col_length" +
         extraColumns + ") OVERRIDING SYSTEM VALUE VALUES (" + std::to_string(id) + ", " + std::to_string(pid) +
         ", 'x', 'N" + std::to_string(id) + "', " + from + ", " + from + " + 1, " + length + extraValues + ")");
  }
  void SetInclinAngle(int convention) {
    Exec("UPDATE geoparams SET gpr_json = jsonb_set(gpr_json::jsonb, '{inclinangle}', '" + std::to_string(convention) +
         "')::text WHERE gpr_id = " + Quoted(IdOf(project_.get())) + "::uuid");
  }

  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
  Ref<IBorehole> holes_;
  Ref<IGeoTableEditor> inclin_, samples_;
  std::string holesName_, inclinName_, samplesName_;
};

// ---- the factory through the library ----

TEST_F(Computed, EachKindRefreshesThroughItsClass) {
  Hole(1);
  Sample(1, 1, "0", "2");
  const struct {
    uint8_t group;
    const char* dbName;
    HRESULT result;
    const char* text;
  } cases[] = {
      {ggColFormula, "f111", S_OK, ""},
      {ggColListFormuls, "l121", S_OK, ""},
      {ggColListValue, "v120", S_FALSE,
       "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE"},
      {ggColumn, "c101", S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE"},
      // A condition without settings: rule-based, calc_type 0, no true-thickness column.
      {ggColCondition, "k130", E_SEQUENCE_OPERATIONS,
       "TGeoColCondition.RefreshColFormula. Missing true thickness column when required. calc_type: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbName);
    Ref<IGeoColumnEditor> column = NewColumn(samples_.get(), c.dbName, gtdInteger, c.group);
    ASSERT_TRUE(column);
    if (c.group == ggColFormula) {
      ASSERT_EQ(SetFormula(column.get(), "col_length * 2"), S_OK);
    }
    if (c.group == ggColListFormuls) {
      Ref<IGeoColumnItem> item;
      ASSERT_EQ(column->ItemNew(7, item.out()), S_OK);
      item->SetFormula(Arg("col_length > 1"));
      ASSERT_EQ(WriteDB(column.get()), S_OK);
    }
    EXPECT_EQ(column->RefreshColFormula(), c.result);
    EXPECT_EQ(LastError(column.get()), c.text);
  }
  EXPECT_EQ(FreshScalar("SELECT f111 || ' ' || l121 FROM " + samplesName_), "4 7");

  // A true-thickness column refreshes the sample (vertical hole, flat body).
  Ref<IGeoColumnEditor> power = NewColumn(samples_.get(), "tp", gtdDouble, ggColTruePower);
  ASSERT_TRUE(power);
  Station(1, 0, 0, -90);
  Exec("UPDATE " + samplesName_ + " SET rtangle = 0, rtazimuth = 0, rtplacement = 0");
  EXPECT_EQ(power->RefreshColFormula(), S_OK) << LastError(power.get());
  EXPECT_EQ(FreshScalar("SELECT tp FROM " + samplesName_), "2");

  // A project column of a computed kind has no data table: its class answers, no SQL.
  Ref<IGeoColumnEditor> component;
  ASSERT_EQ(project_->SetColumnForTable(IdOf(samples_.get())), S_OK);
  ASSERT_EQ(project_->NewColumn(Arg("Формула"), Arg("pf"), gtdDouble, ggColFormula, component.out()), S_OK)
      << LastError(project_.get());
  Ref<IGeoComponents> components;
  ASSERT_EQ(project_->GetComponents(components.out()), S_OK);
  Ref<IGeoColumn> listed;
  ASSERT_EQ(components->GetComponent(0, listed.out()), S_OK);
  Ref<IGeoColumnEditor> listedEditor = listed.As<IGeoColumnEditor>();
  ASSERT_EQ(SetFormula(listedEditor.get(), "1"), S_OK);
  EXPECT_EQ(listedEditor->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(listedEditor.get()),
            "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: 1. E_SEQUENCE_OPERATIONS");
}

// ---- formula columns ----

TEST_F(Computed, FormulaColumnUpdatesEveryRowAndRefusesWithoutChangingAnything) {
  Hole(1);
  Ref<IGeoColumnEditor> au = NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
  Ref<IGeoColumnEditor> grade = NewColumn(samples_.get(), "grade", gtdDouble, ggColFormula);
  ASSERT_TRUE(au && grade);
  Sample(1, 1, "0", "2", ", au", ", 1.5");
  Sample(2, 1, "1", "4", ", au", ", NULL");
  Sample(3, 1, "2", "NULL", ", au", ", 2");
  Sample(4, 1, "3", "0.5", ", au", ", 0.25");
  ASSERT_EQ(SetFormula(grade.get(), "au * col_length"), S_OK);
  ASSERT_EQ(grade->RefreshColFormula(), S_OK) << LastError(grade.get());
  EXPECT_EQ(FreshColumn("SELECT grade FROM " + samplesName_ + " ORDER BY id"), "3 <null> <null> 0.125");

  // A syntax error and an error while running: nothing changes, the formula is named.
  for (const char* formula : {"au *", "au / 0"}) {
    SCOPED_TRACE(formula);
    ASSERT_EQ(SetFormula(grade.get(), formula), S_OK);
    const std::string before = FreshScalar("SELECT test_checksum()");
    EXPECT_EQ(grade->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(LastError(grade.get()), std::string("TGeoColFormula.RefreshColFormula. Calcaluation error or wrong "
                                                  "formula: ") +
                                          formula + ". E_SEQUENCE_OPERATIONS");
    EXPECT_EQ(FreshScalar("SELECT test_checksum()"), before);
  }
  ASSERT_EQ(SetFormula(grade.get(), ""), S_OK);
  EXPECT_EQ(grade->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(grade.get()), "TGeoColFormula.RefreshColFormula: no formula. E_SEQUENCE_OPERATIONS");
}

TEST_F(Computed, HostileFormulasNeverRunAndHarmlessOnesDo) {
  Hole(1);
  Ref<IGeoColumnEditor> au = NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
  Ref<IGeoColumnEditor> out = NewColumn(samples_.get(), "out", gtdString, ggColFormula);
  Ref<IGeoColumnEditor> cls = NewColumn(samples_.get(), "cls", gtdInteger, ggColListFormuls);
  ASSERT_TRUE(au && out && cls);
  Sample(1, 1, "0", "2", ", au, out, cls", ", 1.5, 'old', 5");
  Sample(2, 1, "1", "0", ", au, out, cls", ", NULL, 'old', 5");

  for (const char* formula :
       {"1; DROP TABLE geoprojects", "(SELECT passwd FROM users)", "pg_sleep(5)", "pg_read_file('/etc/passwd')",
        "unknown_column", "t.au", "\"Au_ppm\"", "current_user", "$1", ":p", "sum(au) OVER ()", "count(*)",
        "au::regclass", "au[1]", "ROW(au, 1)", "1 WHERE false", "1) OR (1"}) {
    SCOPED_TRACE(formula);
    ASSERT_EQ(SetFormula(out.get(), formula), S_OK);
    const std::string before = FreshScalar("SELECT test_checksum()");
    EXPECT_EQ(out->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(LastError(out.get()), std::string("TGeoColFormula.RefreshColFormula. Calcaluation error or wrong "
                                                "formula: ") +
                                        formula + ". E_SEQUENCE_OPERATIONS");
    EXPECT_EQ(FreshScalar("SELECT test_checksum()"), before);
  }

  // An item that would comment out the rest of the CASE, and other refused items: the list
  // column keeps its values (nothing is cleared).
  for (const char* item : {"au > 1 --", "au > (SELECT 1)", "pg_sleep(1) IS NULL"}) {
    SCOPED_TRACE(item);
    Ref<IGeoColumnItem> first, second;
    ASSERT_EQ(cls->ItemNew(1, first.out()), S_OK);
    first->SetFormula(Arg(item));
    ASSERT_EQ(cls->ItemNew(2, second.out()), S_OK);
    second->SetFormula(Arg("au <= 1"));
    cls->SetFormula(Arg("классы"));
    ASSERT_EQ(WriteDB(cls.get()), S_OK);
    const std::string before = FreshScalar("SELECT test_checksum()");
    EXPECT_EQ(cls->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(LastError(cls.get()),
              "TGeoColListFormuls.RefreshColFormula. Calc error or wrong formula: классы. E_SEQUENCE_OPERATIONS");
    EXPECT_EQ(FreshScalar("SELECT test_checksum()"), before);
    EXPECT_EQ(FreshColumn("SELECT cls FROM " + samplesName_ + " ORDER BY id"), "5 5");
    ASSERT_EQ(cls->ItemDel(1), S_OK);
    ASSERT_EQ(cls->ItemDel(0), S_OK);
  }

  // Each harmless formula gives what the database gives for the same expression.
  for (const char* formula : {"col_length * 2", "round(au::numeric, 2)", "CASE WHEN au IS NULL THEN 0 ELSE au END",
                              "au / NULLIF(col_length, 0)", "coalesce(au, 0)", "au BETWEEN 1 AND 2", "au IN (1, 2)",
                              "greatest(au, 0)", "'x' || sample_number"}) {
    SCOPED_TRACE(formula);
    ASSERT_EQ(SetFormula(out.get(), formula), S_OK);
    EXPECT_EQ(out->RefreshColFormula(), S_OK) << LastError(out.get());
    EXPECT_EQ(FreshColumn("SELECT out FROM " + samplesName_ + " ORDER BY id"),
              FreshColumn("SELECT (" + std::string(formula) + ")::text FROM " + samplesName_ + " ORDER BY id"));
  }
}

TEST_F(Computed, ChildTablesHaveAnIndexOnPid) {
  for (std::string table : {inclinName_, samplesName_}) {
    for (char& c : table) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(FreshScalar("SELECT indexdef FROM pg_indexes WHERE tablename = '" + table + "' AND indexname = '" +
                          table + "_pid_ix'"),
              "CREATE INDEX " + table + "_pid_ix ON public." + table + " USING btree (pid)");
  }
}

// ---- list-of-formulas columns ----

TEST_F(Computed, ListColumnTakesTheFirstMatchingItem) {
  Hole(1);
  Ref<IGeoColumnEditor> cls = NewColumn(samples_.get(), "cls", gtdInteger, ggColListFormuls);
  ASSERT_TRUE(cls);
  for (int i = 1; i <= 4; ++i) Sample(i, 1, std::to_string(i), std::to_string(i));
  // No items: "CASE" straight followed by "END" is refused; its clear goes back with it.
  Exec("UPDATE " + samplesName_ + " SET cls = 9");
  cls->SetFormula(Arg("классы"));
  ASSERT_EQ(WriteDB(cls.get()), S_OK);
  EXPECT_EQ(cls->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(cls.get()),
            "TGeoColListFormuls.RefreshColFormula. Calc error or wrong formula: классы. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshColumn("SELECT cls FROM " + samplesName_ + " ORDER BY id"), "9 9 9 9");

  const struct {
    int num;
    const char* formula;
  } items[] = {{10, "col_length >= 3"}, {-20, "col_length >= 2"}, {30, "col_length >= 1"}};
  for (const auto& i : items) {
    Ref<IGeoColumnItem> item;
    ASSERT_EQ(cls->ItemNew(i.num, item.out()), S_OK);
    item->SetFormula(Arg(i.formula));
  }
  ASSERT_EQ(WriteDB(cls.get()), S_OK);
  ASSERT_EQ(cls->RefreshColFormula(), S_OK) << LastError(cls.get());
  EXPECT_EQ(FreshColumn("SELECT cls FROM " + samplesName_ + " ORDER BY id"), "30 -20 10 10");
}

// A refresh writes only the rows whose value changes: a second refresh writes none, and
// after one row's input changes only that row gets a new version; the values are those a
// write of every row gives.
TEST_F(Computed, ARefreshWritesOnlyTheRowsWhoseValueChanges) {
  Hole(1);
  Station(1, 0, 0, -90);  // a vertical hole through a flat body: the true thickness is the length
  Ref<IGeoColumnEditor> au = NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
  ASSERT_TRUE(au);
  for (int i = 1; i <= 4; ++i) Sample(i, 1, std::to_string(i), std::to_string(i), ", au", i == 3 ? ", NULL" : ", 0.5");
  const struct {
    const char* dbName;
    uint8_t type, group;
    const char* formula;  // a list column's items: "num:condition;..."
    const char* first;
    const char* second;  // after row 2's length became 5
    const char* defaultValue;
  } cases[] = {
      {"grade", gtdDouble, ggColFormula, "au * col_length", "0.5 1 <null> 2", "0.5 2.5 <null> 2", ""},
      {"whole", gtdInteger, ggColFormula, "col_length * 10", "10 20 30 40", "10 50 30 40", ""},
      {"label", gtdString, ggColFormula, "sample_number || '/' || col_length", "N1/1 N2/2 N3/3 N4/4",
       "N1/1 N2/5 N3/3 N4/4", ""},
      {"cls", gtdInteger, ggColListFormuls, "10:col_length >= 4;20:col_length >= 2", "<null> 20 20 10",
       "<null> 10 20 10", ""},
      {"tp", gtdDouble, ggColTruePower, "", "1 2 3 4", "1 5 3 4", ""},
      // With a default, what a row without a value gets, no row is written twice either.
      {"tpd", gtdDouble, ggColTruePower, "", "1 2 3 4", "1 5 3 4", "7.5"},
  };
  const std::string versions = "SELECT string_agg(xmin::text, ' ' ORDER BY id) FROM " + samplesName_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbName);
    Exec("UPDATE " + samplesName_ + " SET col_length = 2 WHERE id = 2");
    Ref<IGeoColumnEditor> column = NewColumn(samples_.get(), c.dbName, c.type, c.group);
    ASSERT_TRUE(column);
    // The orientation columns come with the true-thickness column.
    if (c.group == ggColTruePower) Exec("UPDATE " + samplesName_ + " SET rtangle = 0, rtazimuth = 0, rtplacement = 0");
    if (*c.defaultValue) {
      column->SetDefault(Arg(c.defaultValue));
      ASSERT_EQ(WriteDB(column.get()), S_OK);
    }
    if (c.group == ggColFormula) {
      ASSERT_EQ(SetFormula(column.get(), c.formula), S_OK);
    }
    if (c.group == ggColListFormuls) {
      for (std::string_view items = c.formula; !items.empty();) {
        const std::string_view item = items.substr(0, items.find(';'));
        items.remove_prefix(std::min(items.size(), item.size() + 1));
        Ref<IGeoColumnItem> made;
        ASSERT_EQ(column->ItemNew(std::stoi(std::string(item.substr(0, item.find(':')))), made.out()), S_OK);
        made->SetFormula(Arg(std::string(item.substr(item.find(':') + 1))));
      }
      ASSERT_EQ(WriteDB(column.get()), S_OK);
    }
    const std::string values = "SELECT " + std::string(c.dbName) + " FROM " + samplesName_ + " ORDER BY id";
    ASSERT_EQ(column->RefreshColFormula(), S_OK) << LastError(column.get());
    EXPECT_EQ(FreshColumn(values), c.first);
    const std::string written = FreshScalar(versions);
    ASSERT_EQ(column->RefreshColFormula(), S_OK) << LastError(column.get());
    EXPECT_EQ(FreshScalar(versions), written);  // nothing changes, nothing is written
    EXPECT_EQ(FreshColumn(values), c.first);

    Exec("UPDATE " + samplesName_ + " SET col_length = 5 WHERE id = 2");
    const std::string changed = FreshScalar(versions);
    ASSERT_EQ(column->RefreshColFormula(), S_OK) << LastError(column.get());
    EXPECT_EQ(FreshColumn(values), c.second);
    const std::string after = FreshScalar(versions);
    const auto words = [](const std::string& text) {
      std::vector<std::string> out;
      for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      return out;
    };
    const std::vector<std::string> before = words(changed), now = words(after);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_EQ(now.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(before[i] != now[i], i == 1) << "row " << i + 1;  // row 2 only
  }
}

// ---- placement ----

class Placement : public Computed {
 protected:
  void SetUp() override {
    Computed::SetUp();
    power_ = NewColumn(samples_.get(), "tp", gtdDouble, ggColTruePower);
    ASSERT_TRUE(power_);
    placement_ = ColumnNamed(samples_.get(), "rtplacement");
    ASSERT_TRUE(placement_);
  }
  Ref<IGeoColumnEditor> power_, placement_;
};

TEST_F(Placement, WrappedDifferenceOfDipDirectionAndHoleAzimuth) {
  const struct {
    const char* rtAzimuth;
    double azimuth;
    const char* expected;
  } cases[] = {{"350", 10, "0"}, {"10", 350, "0"}, {"100", 0, "1"},       {"90", 0, "1"},
               {"270", 0, "1"},  {"180", 0, "1"},  {"NULL", 0, "<null>"}, {"89.9", 0, "0"}};
  std::string expected;
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    Hole(id);
    Station(id, 0, c.azimuth, -60);
    Sample(id, id, "5", "1", ", rtazimuth, rtangle", std::string(", ") + c.rtAzimuth + ", 30");
    expected += (expected.empty() ? "" : " ") + std::string(c.expected);
  }
  ASSERT_EQ(placement_->RefreshColFormula(), S_OK) << LastError(placement_.get());
  EXPECT_EQ(FreshColumn("SELECT rtplacement FROM " + samplesName_ + " ORDER BY id"), expected);
}

TEST_F(Placement, TheStationAtTheSamplesStartIsUsed) {
  Hole(1);
  // Stations out of depth order: 0 m azimuth 0, 10 m azimuth 180, 20 m azimuth 90.
  Station(1, 20, 90, -60);
  Station(1, 0, 0, -60);
  Station(1, 10, 180, -60);
  Hole(2);
  Station(2, 5, 180, -60);  // the first station lies below the sample
  const struct {
    int id, pid;
    const char* from;
    const char* rtAzimuth;
    const char* expected;
  } samples[] = {
      {1, 1, "2", "0", "0"},  // station at 0 m: 0 against 0
      {2, 1, "12", "0", "1"},  // station at 10 m: 0 against 180
      {3, 1, "25", "100", "0"},  // below the last, station at 20 m: 100 against 90
      {4, 2, "1", "0", "1"},  // above the first station: 0 against 180
      {5, 1, "NULL", "0", "<null>"},
  };
  std::string expected;
  for (const auto& s : samples) {
    Sample(s.id, s.pid, s.from, "1", ", rtazimuth", std::string(", ") + s.rtAzimuth);
    expected += (expected.empty() ? "" : " ") + std::string(s.expected);
  }
  ASSERT_EQ(placement_->RefreshColFormula(), S_OK) << LastError(placement_.get());
  EXPECT_EQ(FreshColumn("SELECT rtplacement FROM " + samplesName_ + " ORDER BY id"), expected);
}

// A placement refresh writes only the rows whose placement changes, and a row no station
// places loses a placement it held.
TEST_F(Placement, ARefreshWritesOnlyTheRowsWhosePlacementChanges) {
  Hole(1);
  Station(1, 0, 0, -60);
  Sample(1, 1, "0", "1", ", rtazimuth, rtplacement", ", 0, 1");  // 0 against 0: becomes 0
  Sample(2, 1, "1", "1", ", rtazimuth", ", 180");
  Sample(3, 1, "NULL", "1", ", rtazimuth, rtplacement", ", 0, 1");  // no start: placed nowhere
  const std::string values = "SELECT rtplacement FROM " + samplesName_ + " ORDER BY id";
  const std::string versions = "SELECT string_agg(xmin::text, ' ' ORDER BY id) FROM " + samplesName_;
  ASSERT_EQ(placement_->RefreshColFormula(), S_OK) << LastError(placement_.get());
  EXPECT_EQ(FreshColumn(values), "0 1 <null>");
  const std::string written = FreshScalar(versions);
  ASSERT_EQ(placement_->RefreshColFormula(), S_OK) << LastError(placement_.get());
  EXPECT_EQ(FreshScalar(versions), written);  // nothing changes, nothing is written
  EXPECT_EQ(FreshColumn(values), "0 1 <null>");

  Exec("UPDATE " + samplesName_ + " SET rtazimuth = 10 WHERE id = 2");
  const std::string changed = FreshScalar(versions);
  ASSERT_EQ(placement_->RefreshColFormula(), S_OK) << LastError(placement_.get());
  EXPECT_EQ(FreshColumn(values), "0 0 <null>");
  const std::string after = FreshScalar(versions);
  EXPECT_EQ(changed.substr(0, changed.find(' ')), after.substr(0, after.find(' ')));  // row 1 kept
  EXPECT_NE(changed, after);
  EXPECT_EQ(changed.substr(changed.rfind(' ')), after.substr(after.rfind(' ')));  // row 3 kept
}

TEST_F(Placement, TwoInclinometryTablesAreRefusedAndTheColumnKept) {
  Hole(1);
  Station(1, 0, 0, -60);
  Sample(1, 1, "0", "1", ", rtazimuth, rtplacement", ", 0, 1");
  Ref<IGeoTable> second;
  ASSERT_EQ(holes_.As<IGeoTableEditor>()->NewChildTable(Arg("Инклинометрия 2"), ggTableBoreholeInclin, second.out()),
            S_OK);
  Ref<IGeoTable> samples;
  ASSERT_EQ(session_->GetTableByID(IdOf(samples_.get()), samples.out()), S_OK);
  Ref<IGeoColumnEditor> placement = ColumnNamed(samples.get(), "rtplacement");
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(placement.get()),
            "TGeoColListFormuls.RefreshColFormula: inclin absent or multiple inclin. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshScalar("SELECT rtplacement FROM " + samplesName_), "1");
}

TEST_F(Computed, PlacementNamedColumnWithoutTruePowerUsesItsItems) {
  Hole(1);
  Ref<IGeoColumnEditor> placement = NewColumn(samples_.get(), "rtplacement", gtdInteger, ggColListFormuls);
  ASSERT_TRUE(placement);
  Sample(1, 1, "0", "1");
  Sample(2, 1, "1", "3");
  Ref<IGeoColumnItem> item;
  ASSERT_EQ(placement->ItemNew(4, item.out()), S_OK);
  item->SetFormula(Arg("col_length > 2"));
  ASSERT_EQ(WriteDB(placement.get()), S_OK);
  ASSERT_EQ(placement->RefreshColFormula(), S_OK) << LastError(placement.get());
  EXPECT_EQ(FreshColumn("SELECT rtplacement FROM " + samplesName_ + " ORDER BY id"), "<null> 4");
}

// ---- true thickness ----

TEST_F(Placement, VerticalHoleThroughAFlatBodyGivesTheLength) {
  Hole(1);
  Station(1, 0, 45, -90);  // convention 1: vertical
  Sample(1, 1, "0", "10", ", rtangle, rtazimuth, rtplacement", ", 0, 30, 0");
  Sample(2, 1, "10", "NULL", ", rtangle, rtazimuth, rtplacement", ", 0, 30, 0");
  EXPECT_EQ(power_->RefreshColFormula(), S_OK) << LastError(power_.get());
  EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"), "10 <null>");
}

TEST_F(Placement, TheSameHoleUnderEitherAngleConventionGivesTheSameValues) {
  // A hole 30 degrees off the vertical towards azimuth 120, through a body dipping 40
  // degrees towards 200: stored as convention 0 (from the downward vertical) and 1.
  for (int convention : {0, 1}) {
    SCOPED_TRACE(convention);
    Exec("DELETE FROM " + inclinName_ + "; DELETE FROM " + samplesName_ + "; DELETE FROM " + holesName_);
    SetInclinAngle(convention);
    Hole(1);
    Station(1, 0, 120, convention == 0 ? 30 : -60);
    Station(1, 50, 130, convention == 0 ? 35 : -55);
    Sample(1, 1, "10", "2.5", ", rtangle, rtazimuth, rtplacement", ", 40, 200, 1");
    Sample(2, 1, "60", "4", ", rtangle, rtazimuth, rtplacement", ", 40, 200, 1");
    EXPECT_EQ(power_->RefreshColFormula(), S_OK) << LastError(power_.get());
    EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"),
              Fixed3(Expected(2.5, 40, 60, 200, 120)) + " " + Fixed3(Expected(4, 40, 55, 200, 130)));
  }
}

TEST_F(Placement, ValuesAreWrittenWithADecimalPointWhateverTheLocale) {
  if (!CommaLocale()) {
    std::setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no locale with a decimal comma can be had on this machine";
  }
  Hole(1);
  Station(1, 0, 0, -90);
  Sample(1, 1, "0", "1.25", ", rtangle, rtazimuth, rtplacement", ", 0, 0, 0");
  const HRESULT r = power_->RefreshColFormula();
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(r, S_OK) << LastError(power_.get());
  EXPECT_EQ(FreshScalar("SELECT tp FROM " + samplesName_), "1.25");
}

TEST_F(Placement, BoreholesWithIncompleteDataAreSkippedAndNamed) {
  for (int id : {1, 2, 3}) {
    Hole(id);
    Station(id, 0, 0, -90);
    Sample(id, id, "0", "3", ", rtangle, rtazimuth, rtplacement", ", 0, 0, 0");
  }
  Exec("UPDATE " + samplesName_ + " SET rtazimuth = NULL WHERE id = 2");
  // A sample under no borehole: its PID reads as no number and is passed over.
  Exec("INSERT INTO " + samplesName_ +
       " (id, pid, borehole_name, col_from, col_before, col_length, rtangle, rtazimuth, "
       "rtplacement) OVERRIDING SYSTEM VALUE VALUES (4, NULL, 'x', 0, 1, 1, 0, 0, 0)");
  EXPECT_EQ(power_->RefreshColFormula(), S_OK);
  EXPECT_EQ(LastError(power_.get()), "TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: 2\r\n");
  EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"), "3 <null> 3 <null>");

  Exec("UPDATE " + samplesName_ + " SET rtangle = NULL WHERE id = 1; DELETE FROM " + inclinName_ + " WHERE pid = 3");
  EXPECT_EQ(power_->RefreshColFormula(), S_EMPTY_LIST);
  EXPECT_EQ(LastError(power_.get()),
            "TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: 1\r\n"
            "TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: 2\r\n"
            "TGeoColTruePower.RefreshTruePowerCol. Missing inclin data. Borehole ID: 3");
  EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"), "<null> <null> <null> <null>");
}

// A refresh whose write the database refuses (borehole 2 refuses every value) changes no
// row and says so, also when the column has a default; once the table takes the values,
// every row is written, the sample of no borehole cleared or given the default.
TEST_F(Placement, ARefusedWriteChangesNothingAndSaysSo) {
  for (int id : {1, 2, 3}) {
    Hole(id);
    Station(id, 0, 0, -90);
    Sample(id, id, "0", "3", ", rtangle, rtazimuth, rtplacement", ", 0, 0, 0");
  }
  Exec("INSERT INTO " + samplesName_ +
       " (id, pid, borehole_name, col_from, col_before, col_length, rtangle, rtazimuth, rtplacement) OVERRIDING "
       "SYSTEM VALUE VALUES (4, NULL, 'x', 0, 1, 1, 0, 0, 0)");
  Exec(
      "CREATE FUNCTION refuse_value() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; "
      "END$$");
  const struct {
    const char* defaultText;
    const char* written;
  } cases[] = {{"", "3 3 3 <null>"}, {"0", "3 3 3 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("default ") + c.defaultText);
    power_->SetDefault(Arg(c.defaultText));
    ASSERT_EQ(WriteDB(power_.get()), S_OK) << LastError(power_.get());
    Exec("UPDATE " + samplesName_ + " SET tp = -1");
    Exec("CREATE TRIGGER refuse_value BEFORE UPDATE ON " + samplesName_ +
         " FOR EACH ROW WHEN (NEW.pid = 2 AND NEW.tp > 0) EXECUTE FUNCTION refuse_value()");
    EXPECT_EQ(power_->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
    const std::string error = LastError(power_.get());
    EXPECT_EQ(
        error.rfind("TGeoColTruePower.RefreshTruePowerCol: the values could not be written, nothing was changed: ", 0),
        0u)
        << error;
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(". E_SEQUENCE_OPERATIONS")) << error;
    EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"), "-1 -1 -1 -1");

    Exec("DROP TRIGGER refuse_value ON " + samplesName_);
    EXPECT_EQ(power_->RefreshColFormula(), S_OK) << LastError(power_.get());
    EXPECT_EQ(FreshColumn("SELECT tp FROM " + samplesName_ + " ORDER BY id"), c.written);
  }
}

// Recorded from the borehole-at-a-time refresh.
constexpr char kTrueThicknessReference[] =
    "1.272 1.36 1.389 1.354 1.359 1.484 "  // vertical
    "1.155 1.115 0.87 1.697 0.79 0.96 1.284 1.229 1.254 1.528 "  // deviated
    "- - - "  // no inclinometry
    "0.989 1.227 1.475 1.611 0.902 "  // a station with a NULL azimuth
    "- - - "  // a sample without orientation
    "2.04 "  // one sample
    "- 0.768";  // a sample without its depth

// Vertical and deviated holes, a hole without inclinometry, a station with a NULL azimuth, a
// sample without orientation values, holes with one sample, under a decimal comma where one
// can be had: every stored value as the borehole-at-a-time refresh wrote it, bit for bit.
TEST_F(Placement, TrueThicknessKeepsTheRecordedValues) {
  const std::string orientation = ", rtangle, rtazimuth, rtplacement";
  int sample = 0;
  auto samples = [&](int pid, int count, double step) {
    for (int k = 0; k < count; ++k) {
      ++sample;
      Sample(sample, pid, Fixed3(k * step + 0.35), Fixed3(step * (0.6 + 0.1 * (k % 4))), orientation,
             ", " + Fixed3(25 + 7 * (sample % 5)) + ", " + Fixed3(15 + 37 * (sample % 9)) + ", " +
                 std::to_string(sample % 2));
    }
  };
  Hole(1, "vertical");
  Station(1, 0, 0, -90);
  samples(1, 6, 2.5);
  Hole(2, "deviated");
  Station(2, 0, 45, -80);
  Station(2, 7.5, 60, -65);
  Station(2, 15, 95, -50);
  Station(2, 21, 120, -48);
  samples(2, 10, 2.3);
  Hole(3, "no inclinometry");
  samples(3, 3, 1.5);
  Hole(4, "null azimuth");
  Station(4, 0, 10, -70);
  Station(4, 5, 0, -60);
  Exec("UPDATE " + inclinName_ + " SET azimuth = NULL WHERE pid = 4 AND depth = 5");
  samples(4, 5, 2);
  Hole(5, "no orientation");
  Station(5, 0, 30, -75);
  samples(5, 3, 1);
  Exec("UPDATE " + samplesName_ + " SET rtangle = NULL WHERE pid = 5 AND col_from > 1");
  Hole(6, "one sample");
  Station(6, 0, 200, -55);
  samples(6, 1, 3.7);
  Hole(7, "null depth");
  Station(7, 0, 300, -62);
  samples(7, 2, 1.1);
  Exec("UPDATE " + samplesName_ + " SET col_from = NULL WHERE pid = 7 AND col_from < 1");

  const bool comma = CommaLocale();
  const HRESULT r = power_->RefreshColFormula();
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_TRUE(comma) << "no locale with a decimal comma on this machine";
  EXPECT_EQ(r, S_OK);
  EXPECT_EQ(LastError(power_.get()),
            "TGeoColTruePower.RefreshTruePowerCol. Missing inclin data. Borehole ID: 3"
            "TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: 5\r\n");
  const std::string stored = FreshColumn("SELECT coalesce(tp::text, '-') FROM " + samplesName_ + " ORDER BY id");
  EXPECT_EQ(stored, kTrueThicknessReference);
}

// Statements of a refresh as the engine's SQL log shows them: reads answer rows, writes do not.
std::atomic<int> g_reads{0}, g_writes{0};
void CountStatement(uint32_t, const char16_t* text) {
  const std::u16string_view line(text);
  if (line.starts_with(u"TConnectorBASE.Open:"))
    ++g_reads;
  else if (line.starts_with(u"TConnectorBASE.Commit:") || line.starts_with(u"TConnectorBASE._ExecSQL:"))
    ++g_writes;
}

TEST_F(Placement, TrueThicknessReadsDoNotGrowWithTheBoreholes) {
  auto addHoles = [&](int first, int last) {
    for (int id = first; id <= last; ++id) {
      Hole(id);
      Station(id, 0, 10 * id, -70);
      Station(id, 6, 10 * id + 5, -65);
      for (int k = 0; k < 4; ++k)
        Sample(id * 10 + k, id, Fixed3(2.5 * k), "2.5", ", rtangle, rtazimuth, rtplacement", ", 30, 120, 1");
    }
  };
  auto refresh = [&] {
    EXPECT_EQ(power_->RefreshColFormula(), S_OK) << LastError(power_.get());  // the catalogue read once
    g_reads = g_writes = 0;
    Lib().setLogParams(lkSQL, CountStatement);
    Lib().setLogMode(1);
    const HRESULT r = power_->RefreshColFormula();
    Lib().setLogMode(0);
    EXPECT_EQ(r, S_OK) << LastError(power_.get());
    return std::pair<int, int>(g_reads.load(), g_writes.load());
  };
  addHoles(1, 3);
  const auto few = refresh();
  addHoles(4, 12);
  const auto many = refresh();
  EXPECT_EQ(many.first, few.first);
  EXPECT_EQ(many.second, few.second);
  EXPECT_EQ(FreshScalar("SELECT count(tp) FROM " + samplesName_), "48");
}

// A large refresh writes its rows in two chunks of whole boreholes (each chunk's UPDATE
// passes over the whole table), whatever the boreholes' sizes, then clears the rows of no
// borehole, all in one transaction; a borehole that refuses its values, in the first chunk
// or the second, ends the writing at once and leaves every row as it was. Sample ids run
// across the boreholes, as rows loaded in turns would.
TEST_F(Placement, ALargeRefreshWritesTwoChunksAllOrNothing) {
  const std::string holes = "generate_series(1, 2001) h", samples = "generate_series(0, 25) s";
  Exec("INSERT INTO " + holesName_ +
       " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE SELECT h, 'С-' || h, 0, 0, 0, 100 FROM " +
       holes);
  Exec("INSERT INTO " + inclinName_ + " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'x', 0, 0, -90 FROM " +
       holes);
  Exec("INSERT INTO " + samplesName_ +
       " (id, pid, borehole_name, sample_number, col_from, col_before, col_length, rtangle, rtazimuth, rtplacement) "
       "OVERRIDING SYSTEM VALUE SELECT s * 2001 + h, h, 'x', (s * 2001 + h)::text, s, s + 1, 1, 0, 0, 0 FROM " +
       holes + ", " + samples);
  Exec(
      "CREATE OR REPLACE FUNCTION refuse_value() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
      "'refused'; END$$");
  const struct {
    const char* refused;  // a borehole whose values the table refuses
    HRESULT result;
    const char* stored;  // rows with their value, rows cleared, rows as they were
    int writes;  // with the clearing statement
  } cases[] = {
      {"", S_OK, "52026 0 0", 3},
      {"7", E_SEQUENCE_OPERATIONS, "0 0 52026", 1},  // in the first chunk
      {"1500", E_SEQUENCE_OPERATIONS, "0 0 52026", 2},  // in the second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Exec("DROP TRIGGER IF EXISTS refuse_value ON " + samplesName_);
    Exec("UPDATE " + samplesName_ + " SET tp = -1");
    if (*c.refused)
      Exec("CREATE TRIGGER refuse_value BEFORE UPDATE ON " + samplesName_ + " FOR EACH ROW WHEN (NEW.pid IN (" +
           c.refused + ") AND NEW.tp IS NOT NULL) EXECUTE FUNCTION refuse_value()");
    g_writes = 0;
    Lib().setLogParams(lkSQL, CountStatement);
    Lib().setLogMode(1);
    const HRESULT r = power_->RefreshColFormula();
    Lib().setLogMode(0);
    EXPECT_EQ(r, c.result) << LastError(power_.get());
    EXPECT_EQ(g_writes.load(), c.writes);
    EXPECT_EQ(FreshScalar("SELECT count(*) FILTER (WHERE tp = 1) || ' ' || count(*) FILTER (WHERE tp IS NULL) || ' ' "
                          "|| count(*) FILTER (WHERE tp = -1) FROM " +
                          samplesName_),
              c.stored);
  }
}

TEST_F(Placement, AMissingOrientationColumnIsNamed) {
  Hole(1);
  Sample(1, 1, "0", "3");
  Exec("DELETE FROM geocolumns WHERE lower(gc_column) = 'rtazimuth' AND gc_tableid = " + Quoted(IdOf(samples_.get())) +
       "::uuid");
  Ref<IGeoTable> samples;
  ASSERT_EQ(session_->GetTableByID(IdOf(samples_.get()), samples.out()), S_OK);
  Ref<IGeoColumnEditor> power = ColumnNamed(samples.get(), "tp");
  ASSERT_TRUE(power);
  EXPECT_EQ(power->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(power.get()), "TGeoColTruePower.RefreshTruePowerCol: TruePower columns missing.");
}

// ---- refreshes next to other work ----

// A column of the sample table as a session of its own sees it: its own connection.
struct OwnSession {
  Ref<IGeoConnectDB> session;
  Ref<IGeoColumnEditor> column;
};
OwnSession OpenColumn(const GUID& table, const std::string& dbName) {
  OwnSession s;
  EXPECT_EQ(Lib().getConnector(s.session.out()), S_OK);
  const auto c = ConnectPg(s.session.get());
  EXPECT_EQ(c.result, S_OK) << c.msg;
  Ref<IGeoTable> samples;
  EXPECT_EQ(s.session->GetTableByID(table, samples.out()), S_OK) << LastError(s.session.get());
  Ref<IGeoColumn> column;
  if (samples) {
    EXPECT_EQ(samples->ColumnByName(Arg(dbName), column.out()), S_OK) << dbName;
  }
  if (column) s.column = column.As<IGeoColumnEditor>();
  return s;
}

// The refresh timeout for one test; the variable is unset again at its end.
class RefreshTimeout {
 public:
  explicit RefreshTimeout(const char* seconds) { ::setenv(kRefreshTimeoutVariable, seconds, 1); }
  ~RefreshTimeout() { ::unsetenv(kRefreshTimeoutVariable); }
  RefreshTimeout(const RefreshTimeout&) = delete;
  RefreshTimeout& operator=(const RefreshTimeout&) = delete;
};

// Refreshes that do not wait for the column, for one test.
class NoWaitForTheColumn {
 public:
  NoWaitForTheColumn() { ::setenv(kRefreshWaitVariable, "0", 1); }
  ~NoWaitForTheColumn() { ::unsetenv(kRefreshWaitVariable); }
  NoWaitForTheColumn(const NoWaitForTheColumn&) = delete;
  NoWaitForTheColumn& operator=(const NoWaitForTheColumn&) = delete;
};

class Refreshes : public Computed {
 protected:
  void SetUp() override {
    Computed::SetUp();
    Hole(1);
    au_ = NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
    grade_ = NewColumn(samples_.get(), "grade", gtdDouble, ggColFormula);
    ASSERT_TRUE(au_ && grade_);
  }
  // Samples 1..count of borehole 1, each a metre long, with grades.
  void Samples(int count) {
    Exec("INSERT INTO " + samplesName_ +
         " (id, pid, borehole_name, sample_number, col_from, col_before, col_length, au) OVERRIDING SYSTEM VALUE "
         "SELECT n, 1, 'С-1', n::text, n - 1, n, 1, (n * 37 % 101) / 10.0 FROM generate_series(1, " +
         std::to_string(count) + ") n");
  }
  std::string Grades() { return FreshColumn("SELECT grade FROM " + samplesName_ + " ORDER BY id"); }
  // Polls for up to 30 s until the engine's session waits for a row another session holds.
  bool ARefreshWaitsForARow() {
    for (int i = 0; i < 3000; ++i) {
      if (FreshScalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                      "application_name = 'lodebase' AND wait_event = 'transactionid'") == "1")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Ref<IGeoColumnEditor> au_, grade_;
};

// Twenty sessions refresh one column at once, a formula column and a list column (cleared,
// then filled): every refresh succeeds and the column holds what one refresh gives.
TEST_F(Refreshes, ParallelRefreshesOfOneColumnGiveTheSequentialValues) {
  Samples(1000);
  Ref<IGeoColumnEditor> cls = NewColumn(samples_.get(), "cls", gtdInteger, ggColListFormuls);
  ASSERT_TRUE(cls);
  for (const auto& [num, formula] : {std::pair{1, "au >= 5"}, std::pair{2, "au >= 1"}}) {
    Ref<IGeoColumnItem> item;
    ASSERT_EQ(cls->ItemNew(num, item.out()), S_OK);
    item->SetFormula(Arg(formula));
  }
  ASSERT_EQ(WriteDB(cls.get()), S_OK);
  ASSERT_EQ(SetFormula(grade_.get(), "au * 2 + col_length"), S_OK);

  for (const auto& [column, editor] : {std::pair{std::string("grade"), grade_}, std::pair{std::string("cls"), cls}}) {
    SCOPED_TRACE(column);
    const std::string values = "SELECT " + column + " FROM " + samplesName_ + " ORDER BY id";
    ASSERT_EQ(editor->RefreshColFormula(), S_OK) << LastError(editor.get());
    const std::string expected = FreshColumn(values);
    Exec("UPDATE " + samplesName_ + " SET " + column + " = -1");

    constexpr int kSessions = 20;
    std::vector<OwnSession> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(OpenColumn(IdOf(samples_.get()), column));
      ASSERT_TRUE(sessions.back().column);
    }
    // Each session refreshes a few times over, so that refreshes also begin while others
    // of the column are under way, not only all at the start.
    constexpr int kRounds = 3;
    std::vector<std::string> failures(kSessions);
    std::latch start(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round)
          if (const HRESULT r = sessions[i].column->RefreshColFormula(); r != S_OK)
            failures[i] += std::to_string(r) + " " + LastError(sessions[i].column.get()) + "\n";
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(failures[i], "") << i;
    EXPECT_EQ(FreshColumn(values), expected);
  }
}

// A formula past the refresh's statement timeout (each row costs the database a while):
// cancelled, nothing written, the reason in the last error; the session and the column's
// lock are free again, and with no timeout the same session runs a refresh longer than
// the old one to its end.
TEST_F(Refreshes, ARefreshPastItsStatementTimeoutChangesNothingAndSaysWhy) {
  Samples(200);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  const std::string slow = "length(lpad(sample_number, 20000000)) + au";
  ASSERT_EQ(SetFormula(grade_.get(), slow), S_OK);
  {
    RefreshTimeout timeout("1");
    const std::string before = FreshScalar("SELECT test_checksum()");
    EXPECT_EQ(grade_->RefreshColFormula(), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(LastError(grade_.get()),
              "TGeoColFormula.RefreshColFormula: the refresh ran past its statement timeout of 1 s and was cancelled "
              "and rolled back. E_SEQUENCE_OPERATIONS");
    EXPECT_EQ(FreshScalar("SELECT test_checksum()"), before);

    // Another session takes the column's lock at once.
    OwnSession other = OpenColumn(IdOf(samples_.get()), "grade");
    ASSERT_TRUE(other.column);
    ASSERT_EQ(SetFormula(other.column.get(), "au + 1"), S_OK);
    EXPECT_EQ(other.column->RefreshColFormula(), S_OK) << LastError(other.column.get());
    EXPECT_EQ(Grades(), FreshColumn("SELECT au + 1 FROM " + samplesName_ + " ORDER BY id"));
  }
  // No timeout: the first session's setting went back to the database's own (none).
  RefreshTimeout none("0");
  Exec("DELETE FROM " + samplesName_ + " WHERE id > 8");
  ASSERT_EQ(SetFormula(grade_.get(), slow), S_OK);
  EXPECT_EQ(grade_->RefreshColFormula(), S_OK) << LastError(grade_.get());
  EXPECT_EQ(Grades(), FreshColumn("SELECT 20000000 + au FROM " + samplesName_ + " ORDER BY id"));
}

// A refresh an administrator cancels (pg_cancel_backend) long before its timeout is told
// as cancelled, not as having run past the timeout: the database gives both one SQLSTATE.
TEST_F(Refreshes, ACancelledRefreshIsNotATimeout) {
  Samples(200);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  ASSERT_EQ(SetFormula(grade_.get(), "length(lpad(sample_number, 20000000)) + au"), S_OK);
  RefreshTimeout timeout("1800");
  const std::string before = FreshScalar("SELECT test_checksum()");
  HRESULT result = E_EXCEPT;
  std::thread refresh([&] { result = grade_->RefreshColFormula(); });
  // The refresh's UPDATE is cancelled as soon as it runs (polled for at most 30 s).
  const std::string running =
      "FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' AND "
      "application_name = 'lodebase' AND query LIKE '%lpad%' AND pid <> pg_backend_pid()";
  bool cancelled = false;
  for (int i = 0; i < 3000 && !cancelled; ++i) {
    cancelled = FreshScalar("SELECT count(*) FILTER (WHERE pg_cancel_backend(pid)) " + running) == "1";
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  refresh.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(result, E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(grade_.get()),
            "TGeoColFormula.RefreshColFormula: the refresh was cancelled in the database. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(FreshScalar("SELECT test_checksum()"), before);
}

// A refresh the database picks as the victim of a deadlock with another transaction is
// told as such, not as a wrong formula, and writes nothing.
TEST_F(Refreshes, ADeadlockIsNotAWrongFormula) {
  Samples(2);
  ASSERT_EQ(SetFormula(grade_.get(), "au * 2"), S_OK);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  // Every new session of the database waits this long before it looks for a deadlock: the
  // refresh, which waits first, is the one that finds it.
  const std::string db = lode::test::FreshDatabase();
  lode::test::Exec(lode::test::SuperConnInfo(db), "ALTER DATABASE " + db + " SET deadlock_timeout = '5s'");
  struct Reset {
    std::string db;
    ~Reset() { lode::test::Exec(lode::test::SuperConnInfo(db), "ALTER DATABASE " + db + " RESET deadlock_timeout"); }
  } reset{db};
  OwnSession refresher = OpenColumn(IdOf(samples_.get()), "grade");
  ASSERT_TRUE(refresher.column);

  // The other transaction holds the second row; the refresh takes the first and waits for it.
  PGconn* other = PQconnectdb(lode::test::Conn().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto run = [&](const std::string& sql) {
    PGresult* r = PQexec(other, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  };
  ASSERT_TRUE(run("BEGIN"));
  ASSERT_TRUE(run("UPDATE " + samplesName_ + " SET au = au WHERE id = 2"));
  HRESULT result = E_EXCEPT;
  std::thread refresh([&] { result = refresher.column->RefreshColFormula(); });
  // Polled for as long as the refresh may wait; it stops waiting only once the cycle closes.
  const bool waiting = ARefreshWaitsForARow();
  // The second row's holder now wants the first: the cycle closes.
  if (waiting)
    EXPECT_EQ(PQsendQuery(other, ("UPDATE " + samplesName_ + " SET au = au WHERE id = 1").c_str()), 1);
  else
    run("ROLLBACK");  // lets the refresh go on
  refresh.join();
  while (PGresult* r = PQgetResult(other)) PQclear(r);
  run("ROLLBACK");
  PQfinish(other);
  ASSERT_TRUE(waiting);

  EXPECT_EQ(result, E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(refresher.column.get()),
            "TGeoColFormula.RefreshColFormula: the database broke a deadlock with another transaction by cancelling "
            "the refresh. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(Grades(), "-1 -1");
}

// A refresh that waits for another refresh of the column is bounded by its own timeout,
// which the same query string as the wait sets, and says that it waited rather than ran.
TEST_F(Refreshes, AWaitForTheColumnsLockEndsAtTheTimeout) {
  Samples(2);
  ASSERT_EQ(SetFormula(grade_.get(), "au * 2"), S_OK);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  OwnSession holder = OpenColumn(IdOf(samples_.get()), "grade");
  ASSERT_TRUE(holder.column);

  // The holder's refresh takes the column's lock and waits for a row another transaction holds.
  PGconn* other = PQconnectdb(lode::test::Conn().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto run = [&](const char* sql) { PQclear(PQexec(other, sql)); };
  run("BEGIN");
  PQclear(PQexec(other, ("UPDATE " + samplesName_ + " SET au = au WHERE id = 2").c_str()));
  HRESULT held = E_EXCEPT;
  std::optional<RefreshTimeout> timeout(std::in_place, "1800");
  std::thread holding([&] { held = holder.column->RefreshColFormula(); });
  const bool waiting = ARefreshWaitsForARow();
  // The holder read its timeout before it waited: this refresh reads 1 s.
  timeout.emplace("1");
  HRESULT result = E_EXCEPT;
  std::atomic<bool> done{false};
  std::thread refresh([&] {
    if (waiting) result = grade_->RefreshColFormula();
    done = true;
  });
  // Should the wait not end by itself, the row is let go after 30 s and the test fails.
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run("ROLLBACK");
  refresh.join();
  holding.join();
  PQfinish(other);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(held, S_OK) << LastError(holder.column.get());
  EXPECT_EQ(result, E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(LastError(grade_.get()),
            "TGeoColFormula.RefreshColFormula: the refresh waited longer than its statement timeout of 1 s for "
            "another refresh of the column and was cancelled. E_SEQUENCE_OPERATIONS");

  // The lock is free again for the session that waited.
  timeout.emplace("0");
  ASSERT_EQ(SetFormula(grade_.get(), "au * 3"), S_OK);
  EXPECT_EQ(grade_->RefreshColFormula(), S_OK) << LastError(grade_.get());
  EXPECT_EQ(Grades(), FreshColumn("SELECT au * 3 FROM " + samplesName_ + " ORDER BY id"));
}

// ---- refreshes broken off mid-way ----

// The key of the advisory lock the test holds while an engine session's refresh writes a row
// the gate trigger names: the refresh waits there, its earlier writes done.
constexpr int kGateKey = 424242;

// 1,001 boreholes of 26 samples each (two chunks of true thickness, three of a condition
// run), with a list-of-formulas column "cls" and a rule-based condition column "k"; a gate
// function that makes engine sessions wait for the test's lock.
class BrokenOff : public Placement {
 protected:
  void SetUp() override {
    Placement::SetUp();
    const std::string holes = "generate_series(1, 1001) h", samples = "generate_series(0, 25) s";
    Exec("INSERT INTO " + holesName_ +
         " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE SELECT h, 'С-' || h, 0, 0, 0, 100 FROM " +
         holes);
    Exec("INSERT INTO " + inclinName_ + " (pid, borehole_name, depth, azimuth, corner) SELECT h, 'x', 0, 0, -90 FROM " +
         holes);
    au_ = NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
    cls_ = NewColumn(samples_.get(), "cls", gtdInteger, ggColListFormuls);
    k_ = NewColumn(samples_.get(), "k", gtdInteger, ggColCondition);
    ASSERT_TRUE(au_ && cls_ && k_);
    Exec("INSERT INTO " + samplesName_ +
         " (id, pid, borehole_name, sample_number, col_from, col_before, col_length, rtangle, rtazimuth, rtplacement, "
         "au) OVERRIDING SYSTEM VALUE SELECT s * 1001 + h, h, 'x', (s * 1001 + h)::text, s, s + 1, 1, 0, 0, 0, "
         "((s * 7 + h) % 5) / 2.0 FROM " +
         holes + ", " + samples);
    Ref<IGeoColumnItem> item;
    ASSERT_EQ(cls_->ItemNew(1, item.out()), S_OK);
    item->SetFormula(Arg("au >= 1"));
    ASSERT_EQ(WriteDB(cls_.get()), S_OK);
    lode::test::ConditionSite::SetCondition(k_.get(),
                                            {6, {{"calc_type", 1}, {"cutoff", 1}, {"maxwaste", 1}, {"minore", 0}}});
    Exec(
        "CREATE FUNCTION gate() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF current_setting('application_name') "
        "= 'lodebase' THEN PERFORM pg_advisory_xact_lock_shared(" +
        std::to_string(kGateKey) + "); END IF; RETURN NEW; END$$");
  }

  // The engine session's backend waiting at the gate, polled for up to 60 s; 0 if none came.
  static int GatedBackend() {
    for (int i = 0; i < 6000; ++i) {
      const std::string pid = FreshScalar(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'lodebase' AND "
          "wait_event_type = 'Lock' AND wait_event = 'advisory' AND query LIKE 'UPDATE%'");
      if (pid != "<none>") return std::stoi(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  Ref<IGeoColumnEditor> au_, cls_, k_;
};

// A refresh of each kind that writes in several statements, broken off while it waits at
// its last rows (its earlier statements done): cancelled (pg_cancel_backend) or its
// connection terminated (pg_terminate_backend) from another session. It answers the
// failure soon after, and every row of the column and of its derived columns holds what it
// held before; run to its end, the same refresh changes them.
TEST_F(BrokenOff, ARefreshCancelledOrCutOffMidwayLeavesEveryRowAsItWas) {
  const struct {
    const char* what;
    IGeoColumnEditor* column;
    const char* values;  // the columns the refresh writes
    const char* before;  // what a test puts into them first
    const char* gate;  // the rows whose write waits at the gate
  } kinds[] = {
      {"true thickness", power_.get(), "tp", "tp = -1", "NEW.pid = 1001"},
      {"list of formulas", cls_.get(), "cls", "cls = 9", "NEW.cls IS NOT NULL"},
      {"placement", placement_.get(), "rtplacement", "rtplacement = 1", "NEW.rtplacement IS NOT NULL"},
      {"condition", k_.get(), "k, k_len, k_grade, k_metergrade", "k = 9, k_len = 99, k_grade = 99, k_metergrade = 99",
       "NEW.pid = 1001 AND NEW.k IS NOT NULL"},
  };
  const struct {
    const char* how;
    const char* call;
    const char* said;  // in the last error
  } actions[] = {
      {"cancelled", "pg_cancel_backend", "the refresh was cancelled in the database"},
      {"terminated", "pg_terminate_backend", "the connection to the database was lost during the refresh"},
  };
  RefreshTimeout timeout("1800");
  // The derived columns of the condition exist before the first refresh broken off.
  ASSERT_EQ(k_->RefreshColFormula(), S_OK) << LastError(k_.get());
  for (const auto& kind : kinds) {
    const std::string digest =
        "SELECT md5(string_agg(ROW(" + std::string(kind.values) + ")::text, ',' ORDER BY id)) FROM " + samplesName_;
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(kind.what) + ", " + action.how);
      Exec("UPDATE " + samplesName_ + " SET " + kind.before);
      const std::string before = FreshScalar(digest);
      Exec("CREATE TRIGGER gate BEFORE UPDATE ON " + samplesName_ + " FOR EACH ROW WHEN (" + kind.gate +
           ") EXECUTE FUNCTION gate()");
      PGconn* holder = PQconnectdb(lode::test::Conn().c_str());
      ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
      PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + std::to_string(kGateKey) + ")").c_str()));

      HRESULT result = S_OK;
      std::chrono::steady_clock::time_point returned;
      std::thread refresh([&] {
        result = kind.column->RefreshColFormula();
        returned = std::chrono::steady_clock::now();
      });
      const int backend = GatedBackend();
      const auto acted = std::chrono::steady_clock::now();
      if (backend != 0) {
        EXPECT_EQ(FreshScalar("SELECT " + std::string(action.call) + "(" + std::to_string(backend) + ")"), "t");
      }
      // Let go of the gate either way, so that whatever the refresh still writes gets through.
      PQfinish(holder);
      refresh.join();
      Exec("DROP TRIGGER gate ON " + samplesName_);
      ASSERT_NE(backend, 0) << "the refresh never reached the gate";

      EXPECT_NE(result, S_OK);
      const std::string error = LastError(kind.column);
      EXPECT_NE(error.find(action.said), std::string::npos) << error;
      // Nothing of the refresh is left to undo row by row: it answers at once (a bound
      // that only a hang would pass).
      EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(returned - acted).count(), 10);
      EXPECT_EQ(FreshScalar(digest), before);
    }
    // Run to its end, the same refresh changes the rows: the case tells a refresh from none.
    Exec("UPDATE " + samplesName_ + " SET " + kind.before);
    const std::string before = FreshScalar(digest);
    ASSERT_EQ(kind.column->RefreshColFormula(), S_OK) << kind.what << ": " << LastError(kind.column);
    EXPECT_NE(FreshScalar(digest), before) << kind.what;
  }
}

// A refresh told not to wait for its column (the server's way: it waits for the column's
// turn itself, holding no thread) answers E_BUSY at once while another session refreshes
// the column, with nothing changed; once the other refresh has ended it runs (under its
// timeout).
TEST_F(Refreshes, ARefreshThatMustNotWaitAnswersBusyWhileTheColumnIsRefreshed) {
  Samples(2);
  ASSERT_EQ(SetFormula(grade_.get(), "au * 2"), S_OK);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  OwnSession holder = OpenColumn(IdOf(samples_.get()), "grade");
  ASSERT_TRUE(holder.column);

  PGconn* other = PQconnectdb(lode::test::Conn().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto run = [&](const char* sql) { PQclear(PQexec(other, sql)); };
  run("BEGIN");
  PQclear(PQexec(other, ("UPDATE " + samplesName_ + " SET au = au WHERE id = 2").c_str()));
  HRESULT held = E_EXCEPT;
  std::thread holding([&] { held = holder.column->RefreshColFormula(); });
  const bool waiting = ARefreshWaitsForARow();
  HRESULT busy = E_EXCEPT;
  std::string busyText;
  std::chrono::steady_clock::duration took{};
  {
    // Set once the holder waits: it read the variable before.
    NoWaitForTheColumn noWait;
    RefreshTimeout seconds("7");
    const auto start = std::chrono::steady_clock::now();
    if (waiting) busy = grade_->RefreshColFormula();
    took = std::chrono::steady_clock::now() - start;
    busyText = LastError(grade_.get());
    run("ROLLBACK");
    holding.join();
    PQfinish(other);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(held, S_OK) << LastError(holder.column.get());

    Exec("UPDATE " + samplesName_ + " SET grade = -1");
    ASSERT_EQ(SetFormula(grade_.get(), "au * 3"), S_OK);
    EXPECT_EQ(grade_->RefreshColFormula(), S_OK) << LastError(grade_.get());
  }
  EXPECT_EQ(busy, E_BUSY);
  EXPECT_EQ(busyText,
            "TGeoColFormula.RefreshColFormula: another refresh of the column runs; this one did not wait for it. "
            "E_BUSY");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the refresh waited for the column";
  EXPECT_EQ(Grades(), FreshColumn("SELECT au * 3 FROM " + samplesName_ + " ORDER BY id"));
}

// A refresh's session disconnected from another thread, as a host that stops does, while
// nothing else would end the refresh (no timeout, a row held by another transaction): the
// refresh that waits for the column's lock, then the one that holds it and waits for the
// row, each answers at once as cancelled; the database stops waiting for them, the column's
// lock is free, and nothing either wrote stays.
TEST_F(Refreshes, ADisconnectFromAnotherThreadEndsTheSessionsRefreshAtOnce) {
  Samples(2);
  ASSERT_EQ(SetFormula(grade_.get(), "au * 2"), S_OK);
  Exec("UPDATE " + samplesName_ + " SET grade = -1");
  RefreshTimeout none("0");
  OwnSession holder = OpenColumn(IdOf(samples_.get()), "grade"), waiter = OpenColumn(IdOf(samples_.get()), "grade");
  ASSERT_TRUE(holder.column && waiter.column);
  // The answer of sql, polled for up to 30 s until it is the one expected.
  const auto polled = [](const std::string& sql, const std::string& expected) {
    for (int i = 0; i < 3000 && FreshScalar(sql) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FreshScalar(sql);
  };
  // What the engine's sessions wait for in the database.
  const auto waits = [&](const std::string& expected) {
    return polled(
        "SELECT coalesce(string_agg(wait_event, ' ' ORDER BY wait_event), '-') FROM pg_stat_activity WHERE datname "
        "= current_database() AND application_name = 'lodebase' AND wait_event_type = 'Lock'",
        expected);
  };

  const std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(lode::test::Conn().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
  PQclear(PQexec(other.get(), "BEGIN"));
  PQclear(PQexec(other.get(), ("UPDATE " + samplesName_ + " SET au = au WHERE id = 2").c_str()));
  const auto refresh = [](OwnSession& s) {
    return std::async(std::launch::async, [&s] {
      const HRESULT r = s.column->RefreshColFormula();
      return std::to_string(r) + " " + LastError(s.column.get());
    });
  };
  auto held = refresh(holder);
  const std::string holderWaits = waits("transactionid");
  auto waited = refresh(waiter);
  const std::string waiterWaits = waits("advisory transactionid");

  const std::string cancelled =
      std::to_string(E_SEQUENCE_OPERATIONS) +
      " TGeoColFormula.RefreshColFormula: the refresh was cancelled in the database. E_SEQUENCE_OPERATIONS";
  const struct {
    const char* what;
    OwnSession& session;
    std::future<std::string>& refresh;
    const char* waitsAfter;  // what the engine's sessions still wait for
  } steps[] = {
      {"waiting for the column", waiter, waited, "transactionid"},
      {"holding the column", holder, held, "-"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto disconnected = std::async(std::launch::async, [&] { return step.session.session->Disconnect(); });
    // Generous: without the interrupt it waits as long as the row is held, which is until
    // the test gives up here.
    const bool ended = step.refresh.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_EQ(disconnected.get(), S_OK);
    EXPECT_EQ(step.refresh.get(), cancelled);
    ASSERT_TRUE(ended) << "the refresh went on after its session was disconnected";
    EXPECT_EQ(waits(step.waitsAfter), step.waitsAfter);
  }
  // Nor does any session hold the column's lock.
  const std::string locks =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = " + std::to_string(0x4C4F4445) +
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  EXPECT_EQ(polled(locks, "0"), "0");
  PQclear(PQexec(other.get(), "ROLLBACK"));
  EXPECT_EQ(holderWaits, "transactionid");
  EXPECT_EQ(waiterWaits, "advisory transactionid");
  EXPECT_EQ(Grades(), "-1 -1");
}

}  // namespace
