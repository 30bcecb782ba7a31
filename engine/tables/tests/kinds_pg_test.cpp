// Table kinds against the test cluster: the system columns, key columns and child tables of
// every kind, the row accessors over a selection, the inclinometry's angle conventions,
// reference-book translations, and tables read through psqlODBC.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "lode/db/sqlite_connection.h"
#include "core/geoarray/geoarray.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/odbc.h"
#include "core/sql/statement_scope.h"
#include "core/sql/tests/test_connector.h"
#include "core/sql/write_run.h"
#include "lode/test/odbc.h"
#include "lode/test/pg.h"
#include "tables/geo_book.h"
#include "tables/inclin.h"
#include "tables/local_grid.h"
#include "tables/table_editor.h"
#include "tables/tests/rows_fixture.h"
#include "tables/tests/test_helpers.h"

namespace lode::engine {
namespace {

using test::Arg;
using test::LastError;

GUID IdOf(IGeoInterface* object) {
  GUID id = lode::kNullGuid;
  object->GetID(&id);
  return id;
}

std::string Lower(const GUID& g) { return AsciiLower(GuidToClearString(g)); }

std::string Text(const std::u16string& s) { return Utf8(s); }

// "name<position>:<type>:<kind>:<U><R>" of each column of a table, by position.
std::string SystemColumns(const GUID& table) {
  return outside::Scalar(
      "SELECT string_agg(gc_column || gc_position || ':' || gc_typedate || ':' || gc_typecol || ':' || "
      "CASE WHEN (p.gpr_json::json->>'Unique') = 'true' THEN 'U' ELSE '' END || "
      "CASE WHEN (p.gpr_json::json->>'IsRequired') = 'true' THEN 'R' ELSE '' END, ' ' ORDER BY gc_position) "
      "FROM geocolumns c LEFT JOIN geoparams p ON p.gpr_id = c.gc_id WHERE gc_tableid = '" +
      Lower(table) + "'");
}

std::string Joined(const TGeoArrayWidestring& list) { return Text(JoinStrings(list, u" ")); }

class KindsPg : public test::RowsPg {
 protected:
  static ComPtr<IGeoTableEditor> NewChild(IGeoTableEditor* parent, std::u16string_view name, uint8_t group) {
    ComPtr<IGeoTable> child;
    EXPECT_EQ(parent->NewChildTable(Arg(name), group, child.out()), S_OK) << LastError(parent);
    return child.As<IGeoTableEditor>();
  }

  static void Select(IGeoTable* table) { ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table); }
};

TTableCore& Core(IGeoTable* table) { return *dynamic_cast<TTableCore*>(ComObject::FromInterface(table)); }

// ---- system columns ----

const std::string kChild = "ID0:0:102:UR PID1:0:103:R ";

struct KindCase {
  uint8_t group;
  uint8_t parent;  // 0: top level
  std::string columns;
  int32_t count;
  std::string keys, strictKeys;
};

const std::vector<KindCase> kKinds = {
    {ggTableBook, 0, "ID0:0:102:UR name1:3:101:UR code2:3:101:UR", 3, "id name code", "id Наименование Код"},
    {ggTableBorehole, 0, "ID0:0:102:UR borehole_name1:3:101:UR x2:1:101:R y3:1:101:R z4:1:101:R col_length5:1:101:R", 6,
     "id borehole_name", "id Имя скважины"},
    {ggTableBoreholeInclin, ggTableBorehole,
     kChild + "borehole_name2:3:101:UR depth3:1:101:UR azimuth4:1:101:R corner5:1:101:R", 6, "id borehole_name depth",
     "id Имя скважины Глубина"},
    {ggTableBoreholeSample, ggTableBorehole,
     kChild +
         "borehole_name2:3:101:UR sample_number3:3:101: col_from4:1:101:UR col_before5:1:101:UR col_length6:1:101:",
     7, "id borehole_name col_from col_before", "id Имя скважины От До"},
    {ggTableSampleSpotIntervals, ggTableBorehole,
     kChild + "borehole_name2:3:101:UR sample_name3:3:101: col_from4:1:101:UR", 5, "id borehole_name col_from",
     "id Имя скважины От"},
    {ggTableBoreholeDangerZone, ggTableBorehole,
     kChild + "place_num2:0:101: borehole_name3:3:101:UR col_from4:1:101:UR col_before5:1:101:UR "
              "radius_danger_from6:1:101: radius_danger_before7:1:101: radius_work_from8:1:101: "
              "radius_work_before9:1:101: place_status10:3:101:",
     11, "id borehole_name col_from col_before", "id Имя скважины Отметка от Отметка до"},
    {ggTableBoreholeGeophysics, ggTableBorehole, kChild + "borehole_name2:3:101:UR depth3:1:101:UR meaning4:1:150:", 5,
     "id borehole_name depth", "id Имя скважины Глубина"},
    {ggTableWorking, 0, "ID0:0:102:UR production_name1:3:101:UR", 2, "id production_name", "id Имя выработки"},
    {ggTableWorkingSample, ggTableWorking,
     kChild + "production_name2:3:101:UR sample_number3:3:101: x_begin4:1:101: x_end5:1:101: y_begin6:1:101: "
              "y_end7:1:101: z_begin8:1:101: z_end9:1:101: col_from10:1:101:UR col_before11:1:101:UR "
              "anchor_point12:0:140: col_length13:1:101:",
     14, "id production_name col_from col_before", "id Имя выработки От До"},
    {ggTableSampleSpotCoordinates, ggTableWorking,
     kChild + "production_name2:3:101:UR sample_number3:3:101: col_from4:1:101:UR x5:1:101: y6:1:101: z7:1:101:", 8,
     "id production_name col_from", "id Имя выработки От"},
    {ggTableTrench, 0, "ID0:0:102:UR trench_name1:3:101:UR x2:1:101:R y3:1:101:R z4:1:101:R", 5, "id trench_name",
     "id Номер траншеи"},
    {ggTableTrenchPicet, ggTableTrench,
     kChild + "trench_name2:3:101:UR picket_number3:3:101:UR x4:1:101:R y5:1:101:R z6:1:101:R", 7,
     "id trench_name picket_number", "id Имя траншеи Номер пикета"},
    {ggTableTrenchSample, ggTableTrench,
     kChild + "trench_name2:3:101:UR sample_number3:3:101: col_from4:1:101:UR col_before5:1:101:UR col_length6:1:101:",
     7, "id trench_name col_from col_before", "id Имя траншеи От До"},
    {ggTableTrenchSampleSpot, ggTableTrench, kChild + "trench_name2:3:101:UR sample_name3:3:101: col_from4:1:101:UR", 5,
     "id trench_name col_from", "id Имя траншеи От"},
    {ggTableTrenchDangerZone, ggTableTrench,
     kChild + "place_num2:0:101: trench_name3:3:101:UR col_from4:1:101:UR col_before5:1:101:UR "
              "radius_danger_from6:1:101: radius_danger_before7:1:101: radius_work_from8:1:101: "
              "radius_work_before9:1:101: place_status10:3:101:",
     11, "id trench_name col_from col_before", "id Имя траншеи Отметка от Отметка до"},
};

TEST_F(KindsPg, EachKindMakesItsSystemColumns) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(static_cast<int>(c.group));
    ComPtr<IGeoTableEditor> parent, table;
    if (c.parent) {
      parent = NewTable(u"Parent " + Utf16(std::to_string(c.group)), c.parent);
      table = NewChild(parent.get(), u"Kind", c.group);
    } else {
      table = NewTable(u"Kind " + Utf16(std::to_string(c.group)), c.group);
    }
    ASSERT_TRUE(table);
    EXPECT_EQ(SystemColumns(IdOf(table.get())), c.columns);
    EXPECT_EQ(table.As<ISystemTableEditor>()->SystemColumnCount(), c.count);
    EXPECT_EQ(table->Count(), c.count);
    TGeoArrayWidestring keys = {u"stale"};
    Core(table.get()).GetKeyColumns(keys, false);
    EXPECT_EQ(Joined(keys), c.keys);
    Core(table.get()).GetKeyColumns(keys, true);
    EXPECT_EQ(Joined(keys), c.strictKeys);
  }
}

TEST_F(KindsPg, PhysicalColumnsBoundsAndKeys) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto danger = NewChild(holes.get(), u"Danger", ggTableBoreholeDangerZone);
  auto workings = NewTable(u"Workings", ggTableWorking);
  auto samples = NewChild(workings.get(), u"Samples", ggTableWorkingSample);

  // Strings are sized 1500; the bounds are in the column rows.
  EXPECT_EQ(
      Scalar("SELECT string_agg(column_name || ':' || data_type || coalesce(':' || character_maximum_length, ''), "
             "' ' ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = '" +
             DBNameOf(holes.get()) + "'"),
      "id:integer borehole_name:character varying:1500 x:double precision y:double precision z:double precision "
      "col_length:double precision");
  EXPECT_EQ(Scalar("SELECT string_agg(gc_column || ':' || gc_min || ':' || gc_max, ' ' ORDER BY gc_position) FROM "
                   "geocolumns WHERE gc_min <> 0 OR gc_max <> 0"),
            "col_from:-5000:5000 col_before:-5000:5000 radius_danger_from:0:1000 radius_danger_before:0:1000 "
            "radius_work_from:0:1000 radius_work_before:0:1000");
  ComPtr<IGeoColumn> column;
  ASSERT_EQ(danger->ColumnByName(Arg(u"radius_work_before"), column.out()), S_OK);
  double min = 1, max = 0;
  column->GetMinMax(&min, &max);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(max, 1000);

  // The anchor point is a system column: its only foreign key is PID's.
  EXPECT_EQ(Scalar("SELECT string_agg(kcu.column_name, ' ') FROM information_schema.table_constraints tc JOIN "
                   "information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name WHERE "
                   "tc.constraint_type = 'FOREIGN KEY' AND tc.table_name = '" +
                   DBNameOf(samples.get()) + "'"),
            "pid");
}

TEST_F(KindsPg, TopLevelKindsMakeTheirChildTables) {
  struct Case {
    uint8_t group;
    std::string children;
  };
  for (const Case& c : std::vector<Case>{{ggTableBorehole, "инклинометрия скважин:21 пробы скважин:22"},
                                         {ggTableWorking, "пробы выработок:31"},
                                         {ggTableTrench, "пикеты траншеи:41 пробы траншеи:42"},
                                         {ggTableBook, "<null>"}}) {
    SCOPED_TRACE(static_cast<int>(c.group));
    auto table = NewTable(u"Top " + Utf16(std::to_string(c.group)), c.group);
    EXPECT_EQ(table.As<ISystemTableEditor>()->CreateChildTables(), S_OK) << LastError(table.get());
    const std::string id = Lower(IdOf(table.get()));
    EXPECT_EQ(Scalar("SELECT string_agg(gt_name || ':' || gt_type, ' ' ORDER BY gt_type) FROM geotables WHERE "
                     "gt_pid = '" +
                     id + "'"),
              c.children);
    // Each child has its own system columns under the parent's PID.
    if (c.group == ggTableBorehole) {
      GUID inclin;
      ASSERT_TRUE(TryWideStrToGuid(Utf16(Scalar("SELECT gt_id FROM geotables WHERE gt_type = 21")), inclin));
      EXPECT_EQ(SystemColumns(inclin),
                kChild + "borehole_name2:3:101:UR depth3:1:101:UR azimuth4:1:101:R corner5:1:101:R");
    }
  }
  // A second round finds the names taken and fails without making anything.
  auto holes = NewTable(u"Holes", ggTableBorehole);
  ASSERT_EQ(holes.As<ISystemTableEditor>()->CreateChildTables(), S_OK);
  EXPECT_EQ(holes.As<ISystemTableEditor>()->CreateChildTables(), E_DUPLICATE_NAME);
}

// ---- rows ----

TEST_F(KindsPg, RowAccessorsReadTheLastSelection) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto inclin = NewChild(holes.get(), u"Inclin", ggTableBoreholeInclin);
  auto danger = NewChild(holes.get(), u"Danger", ggTableBoreholeDangerZone);
  const std::string h = DBNameOf(holes.get()), i = DBNameOf(inclin.get()), d = DBNameOf(danger.get());
  Exec("INSERT INTO " + h +
       " (borehole_name, x, y, z, col_length) VALUES ('С-1', 10, 20, 300, 55.5), "
       "('С-2', NULL, 1, 2, NULL)");
  Exec("INSERT INTO " + i +
       " (pid, borehole_name, depth, azimuth, corner) VALUES (2, 'С-2', 0, 45, 10), "
       "(2, 'С-2', 5, NULL, 12)");
  Exec("INSERT INTO " + d +
       " (pid, place_num, borehole_name, col_from, col_before, radius_danger_from, "
       "radius_danger_before, radius_work_from, radius_work_before, place_status) VALUES "
       "(1, 7, 'С-1', -10, 20, 1, 2, 3, 4, 'открыт')");
  Select(holes.get());
  Select(inclin.get());
  Select(danger.get());

  auto borehole = holes.As<IBorehole>();
  ASSERT_TRUE(borehole);
  lode::BStr name;
  double x = 0, y = 0, z = 0;
  borehole->ColBoreholeName(1, name.out());
  EXPECT_EQ(name.utf8(), "С-2");
  borehole->ColXYZ(0, &x, &y, &z);
  EXPECT_EQ((std::vector<double>{x, y, z}), (std::vector<double>{10, 20, 300}));
  EXPECT_EQ(borehole->ColLength(0), 55.5);
  // NULL and rows outside the selection read as the markers.
  borehole->ColXYZ(1, &x, &y, &z);
  EXPECT_EQ(x, kNullDouble);
  EXPECT_EQ(borehole->ColLength(1), kNullDouble);
  EXPECT_EQ(borehole->ColLength(2), kNullDouble);
  borehole->ColBoreholeName(-1, name.out());
  EXPECT_EQ(name.utf8(), "[NULL]");
  EXPECT_EQ(borehole->GetRowID(1), 2);

  auto rows = inclin.As<IBoreholeInclin>();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->ColPID(0), 2);
  EXPECT_EQ(rows->ColDepth(1), 5);
  EXPECT_EQ(rows->ColAzimuth(0), 45);
  EXPECT_EQ(rows->ColAzimuth(1), kNullDouble);
  EXPECT_EQ(rows->ColCorner(1), 12);
  rows->ColBoreholeName(0, name.out());
  EXPECT_EQ(name.utf8(), "С-2");

  auto zone = danger.As<IBoreholeDangerZone>();
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->ColPID(0), 1);
  EXPECT_EQ(zone->ColPlaceNum(0), 7);
  EXPECT_EQ(
      (std::vector<double>{zone->ColFrom(0), zone->ColBefore(0), zone->ColRadiusDangerFrom(0),
                           zone->ColRadiusDangerBefore(0), zone->ColRadiusWorkFrom(0), zone->ColRadiusWorkBefore(0)}),
      (std::vector<double>{-10, 20, 1, 2, 3, 4}));
  zone->ColPlaceStatus(0, name.out());
  EXPECT_EQ(name.utf8(), "открыт");
  // A danger zone answers only its own kind's interface.
  EXPECT_FALSE(danger.As<ITrenchDangerZone>());
}

TEST_F(KindsPg, WorkingSampleAndBookAccessors) {
  auto workings = NewTable(u"Workings", ggTableWorking);
  auto samples = NewChild(workings.get(), u"Samples", ggTableWorkingSample);
  auto trenches = NewTable(u"Trenches", ggTableTrench);
  auto spots = NewChild(trenches.get(), u"Spots", ggTableTrenchSampleSpot);
  auto book = NewTable(u"Book", ggTableBook);
  Exec("INSERT INTO " + DBNameOf(workings.get()) + " (production_name) VALUES ('Штрек')");
  Exec("INSERT INTO " + DBNameOf(samples.get()) +
       " (pid, production_name, sample_number, x_begin, x_end, y_begin, y_end, z_begin, z_end, col_from, col_before, "
       "anchor_point, col_length) VALUES (1, 'Штрек', 'П-1', 1, 2, 3, 4, 5, 6, 0.5, 1.5, 9, 1)");
  Exec("INSERT INTO " + DBNameOf(book.get()) + " (name, code) VALUES ('Кварц', 'Q')");
  Select(samples.get());
  Select(book.get());

  auto sample = samples.As<IWorkingSample>();
  ASSERT_TRUE(sample);
  double a = 0, b = 0;
  std::vector<double> values;
  sample->ColXBeginEnd(0, &a, &b);
  values.insert(values.end(), {a, b});
  sample->ColYBeginEnd(0, &a, &b);
  values.insert(values.end(), {a, b});
  sample->ColZBeginEnd(0, &a, &b);
  values.insert(values.end(), {a, b, sample->ColFrom(0), sample->ColBefore(0), sample->ColLength(0)});
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 6, 0.5, 1.5, 1}));
  EXPECT_EQ(sample->ColAnchorPoint(0), 9);
  lode::BStr text(u"untouched");
  sample->ColReserved(0, text.out());
  EXPECT_EQ(text.utf8(), "");
  sample->ColSampleNumber(0, text.out());
  EXPECT_EQ(text.utf8(), "П-1");

  auto names = book.As<IGeoBook>();
  ASSERT_TRUE(names);
  names->ColName(0, text.out());
  EXPECT_EQ(text.utf8(), "Кварц");
  names->ColCode(0, text.out());
  EXPECT_EQ(text.utf8(), "Q");

  // Kind 43 is no trench sample.
  EXPECT_TRUE(spots.As<ITrenchSampleSpot>());
  EXPECT_FALSE(spots.As<ITrenchSample>());
}

TEST_F(KindsPg, WorkingSamplePointsInTheLocalGrid) {
  auto workings = NewTable(u"Workings", ggTableWorking);
  auto samples = NewChild(workings.get(), u"Samples", ggTableWorkingSample);
  Exec("INSERT INTO " + DBNameOf(workings.get()) + " (production_name) VALUES ('Штрек')");
  Exec("INSERT INTO " + DBNameOf(samples.get()) +
       " (pid, production_name, col_from, col_before, x_begin, y_begin, z_begin, x_end, y_end, z_end) VALUES "
       "(1, 'Штрек', 0, 1, 1, 2, 3, 4, 5, 6)");
  Select(samples.get());
  TTableCore& core = Core(samples.get());

  EXPECT_TRUE(core.HasCoordColumns());
  EXPECT_TRUE(core.IsCoordColumn(u"Z_BEGIN"));
  EXPECT_FALSE(core.IsCoordColumn(u"x"));
  std::u16string x = u"-", y = u"-", z = u"-";
  EXPECT_EQ(core.GetCoordColumns(u"x", x, y, z), S_FALSE);
  EXPECT_EQ(Text(x + y + z), "---");
  ASSERT_EQ(core.GetCoordColumns(u"Y_END", x, y, z), S_OK);
  EXPECT_EQ(Text(x + u" " + y + u" " + z), "x_end y_end z_end");
  TGeoPoint mask;
  core.CoordMask(mask, u"Y_BEGIN");
  EXPECT_EQ((std::vector<double>{mask.X, mask.Y, mask.Z}), (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(core.CoordOfPoint(u"z_end", {1, 2, 3}), 3);
  EXPECT_EQ(core.CoordOfPoint(u"col_from", {1, 2, 3}), kNullDouble);

  TGeoPoint point;
  ASSERT_EQ(core.GetRowCoords(u"X_END", 0, point), S_OK);
  EXPECT_EQ((std::vector<double>{point.X, point.Y, point.Z}), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(core.GetRowCoords(u"x", 0, point), S_FALSE);
  ASSERT_EQ(core.GetListCoords(u"x_begin", {{u"X_BEGIN", u"7.5"}, {u"y_begin", u"8"}}, point), S_OK);
  EXPECT_EQ((std::vector<double>{point.X, point.Y, point.Z}), (std::vector<double>{7.5, 8, kNullDouble}));
  EXPECT_EQ(core.GetListCoords(u"depth", {}, point), E_EMPTY_LIST);

  // A staged row without x_end, or a project without a grid, keeps its values.
  std::vector<std::u16string> names = {u"x_begin", u"y_begin", u"z_begin", u"y_end", u"z_end"};
  std::vector<std::u16string> values = {u"1", u"2", u"3", u"5", u"6"};
  std::u16string msg;
  EXPECT_EQ(core.RecalcCoordsInValues(names, values, u'.', msg), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(Text(msg), "Отсутствует столбец x_end");
  names.push_back(u"X_END");
  values.push_back(u"4");
  EXPECT_EQ(core.RecalcCoordsInValues(names, values, u'.', msg), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(Text(msg), "Некорректные параметры пересчёта координат");
  EXPECT_EQ(values, (std::vector<std::u16string>{u"1", u"2", u"3", u"5", u"6", u"4"}));

  // Without one of the six columns (a system column, so gone only from the catalogue) the
  // table has no points.
  Exec("DELETE FROM geocolumns WHERE gc_column = 'y_end'");
  ASSERT_EQ(samples->Load(), S_OK);
  EXPECT_FALSE(core.HasCoordColumns());
}

// ---- trajectories ----

class TrajectoryPg : public KindsPg {
 protected:
  void SetUp() override {
    KindsPg::SetUp();
    holes_ = NewTable(u"Holes", ggTableBorehole);
    inclin_ = NewChild(holes_.get(), u"Inclin", ggTableBoreholeInclin);
    samples_ = NewChild(holes_.get(), u"Samples", ggTableBoreholeSample);
    // A: down 10, east 10, then 45 degrees; B: vertical; C: no collar height; D: a
    // station without its angle.
    Exec("INSERT INTO " + DBNameOf(holes_.get()) +
         " (borehole_name, x, y, z, col_length) VALUES ('A', 100, 200, 300, 30), ('B', 0, 0, 0, 50), "
         "('C', 1, 1, NULL, 5), ('D', 0, 0, 0, 20)");
    Exec("INSERT INTO " + DBNameOf(inclin_.get()) +
         " (pid, borehole_name, depth, azimuth, corner) VALUES (1, 'A', 20, 0, 45), (1, 'A', 0, 0, 0), "
         "(1, 'A', 10, 90, 90), (2, 'B', 0, 0, 0), (2, 'B', 50, 0, 0), (3, 'C', 0, 0, 0), (4, 'D', 0, 0, 0), "
         "(4, 'D', 5, 90, NULL), (4, 'D', 10, 90, 90), (4, 'D', 20, 90, 90)");
  }
  void TearDown() override {
    samples_.reset();
    inclin_.reset();
    holes_.reset();
    KindsPg::TearDown();
  }

  // The export's way: the caller selects the borehole row and its stations by depth.
  HRESULT ExportPoint(int32_t id, double l, TInclinPoint& p) {
    auto holes = NewFilter(holes_.get());
    holes->SetFilterByInt(Arg(u"ID"), id);
    auto stations = NewFilter(inclin_.get());
    stations->SetFilterByFK(id);
    stations->SetSQLOrder(Arg(u"depth ASC"));
    EXPECT_EQ(holes_->DBSetFilter(holes.get()), S_OK);
    EXPECT_EQ(holes_->DBSelect(), S_OK);
    EXPECT_EQ(inclin_->DBSetFilter(stations.get()), S_OK);
    EXPECT_EQ(inclin_->DBSelect(), S_OK);
    return InclinPointCoord(0, holes_.As<IBorehole>().get(), inclin_.As<IBoreholeInclin>().get(), l, &p.X, &p.Y, &p.Z);
  }

  ComPtr<IGeoTableEditor> holes_, inclin_, samples_;
};

TEST_F(TrajectoryPg, CachedAndExportedPointsAgree) {
  struct Case {
    int32_t id;
    double l;
    TInclinPoint expected;
  };
  // Worked out by hand from the stations above.
  for (const Case& c : std::vector<Case>{{1, 0, {100, 200, 300}},
                                         {1, 5, {100, 200, 295}},
                                         {1, 15, {105, 200, 290}},
                                         {1, 25, {115, 200, 290}},  // past 20: east goes on
                                         {2, 30, {0, 0, -30}},
                                         {4, 15, {5, 0, -10}}}) {  // the station without angle left out
    SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.l));
    TCachedInclin cached;
    cached.Load(inclin_.As<IBoreholeInclin>().get(), c.id);
    ASSERT_EQ(cached.BoreholeID, c.id);
    const TInclinPoint p = cached.GetInclinPointCoord(c.l);
    TInclinPoint e{-1, -1, -1};
    ASSERT_EQ(ExportPoint(c.id, c.l, e), S_OK);
    for (const TInclinPoint& q : {p, e}) {
      EXPECT_NEAR(q.X, c.expected.X, 1e-9);
      EXPECT_NEAR(q.Y, c.expected.Y, 1e-9);
      EXPECT_NEAR(q.Z, c.expected.Z, 1e-9);
    }
  }
}

TEST_F(TrajectoryPg, FailuresLeaveThePointUndefined) {
  TCachedInclin cached;
  cached.Load(inclin_.As<IBoreholeInclin>().get(), 4);
  EXPECT_EQ(cached.Rows.size(), 3u);
  EXPECT_EQ(Text(cached.BoreholeName), "D");
  // A borehole that is not there leaves the trajectory as it was.
  cached.Load(inclin_.As<IBoreholeInclin>().get(), 99);
  EXPECT_EQ(cached.BoreholeID, 4);
  EXPECT_EQ(cached.Rows.size(), 3u);

  cached.Load(inclin_.As<IBoreholeInclin>().get(), 3);
  EXPECT_TRUE(IsUndefined(cached.GetInclinPointCoord(1)));
  TInclinPoint p{7, 7, 7};
  EXPECT_EQ(ExportPoint(3, 1, p), S_FALSE);  // NULL collar
  EXPECT_EQ(ExportPoint(1, -1, p), S_FALSE);
  EXPECT_EQ(p.X, 7);

  // Stations of every borehole, or missing pointers.
  ASSERT_EQ(ExportPoint(1, 5, p), S_OK);
  ASSERT_EQ(inclin_->DBSetFilter(NewFilter(inclin_.get()).get()), S_OK);
  ASSERT_EQ(inclin_->DBSelect(), S_OK);
  ASSERT_GT(inclin_->GetRowCount(), 3);
  EXPECT_EQ(InclinPointCoord(0, holes_.As<IBorehole>().get(), inclin_.As<IBoreholeInclin>().get(), 5, &p.X, &p.Y, &p.Z),
            S_FALSE);
  EXPECT_EQ(InclinPointCoord(0, holes_.As<IBorehole>().get(), nullptr, 5, &p.X, &p.Y, &p.Z), S_FALSE);
  EXPECT_EQ(
      InclinPointCoord(0, holes_.As<IBorehole>().get(), inclin_.As<IBoreholeInclin>().get(), 5, nullptr, &p.Y, &p.Z),
      S_FALSE);
}

// The trajectories of every borehole read at once are those Load reads one at a time: the
// stations out of depth order, a NULL collar value, a station without angle, a borehole that
// is not there.
TEST_F(TrajectoryPg, EveryTrajectoryReadAtOnceIsTheOneLoadReads) {
  TBoreholeTrajectories all;
  ASSERT_TRUE(all.Select(holes_.As<IBorehole>().get(), inclin_.As<IBoreholeInclin>().get()));
  for (const int32_t id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    TCachedInclin one, fromAll;
    one.Load(inclin_.As<IBoreholeInclin>().get(), id);
    ASSERT_TRUE(all.Fill(id, fromAll));
    EXPECT_EQ(fromAll.BoreholeID, one.BoreholeID);
    EXPECT_EQ(fromAll.BoreholeName, one.BoreholeName);
    // Bit for bit, the NULL marker included.
    for (const auto& [a, b] :
         {std::pair{fromAll.X, one.X}, {fromAll.Y, one.Y}, {fromAll.Z, one.Z}, {fromAll.Length, one.Length}})
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(fromAll.StoredConvention, one.StoredConvention);
    ASSERT_EQ(fromAll.Rows.size(), one.Rows.size());
    for (size_t k = 0; k < one.Rows.size(); ++k) {
      EXPECT_EQ(fromAll.Rows[k].Depth, one.Rows[k].Depth);
      EXPECT_EQ(fromAll.Rows[k].Azimuth, one.Rows[k].Azimuth);
      EXPECT_EQ(fromAll.Rows[k].Angle, one.Rows[k].Angle);
    }
  }
  // The read keeps no rows of its few columns: a data read of the inclinometry selects
  // anew, with the columns the walk leaves out.
  lode::BStr json;
  ASSERT_EQ(inclin_->GetJsonData(0, json.out()), S_OK);
  EXPECT_NE(json.utf8().find("\"borehole_name\": [\n      \"D\""), std::string::npos) << json.utf8();
  TCachedInclin kept;
  kept.BoreholeID = 4;
  EXPECT_FALSE(all.Fill(99, kept));
  EXPECT_EQ(kept.BoreholeID, 4);
}

TEST_F(TrajectoryPg, SampleLengthsAreChordsInSpace) {
  Exec("INSERT INTO " + DBNameOf(samples_.get()) +
       " (pid, borehole_name, col_from, col_before) VALUES (1, 'A', 5, 15), (2, 'B', 2, 7), (3, 'C', 1, 2)");
  Select(samples_.get());  // by borehole name: A, B, C
  auto samples = samples_.As<IBoreholeSample>();
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->ColPID(1), 2);

  TCachedInclin a;
  a.Load(inclin_.As<IBoreholeInclin>().get(), 1);
  EXPECT_NEAR(samples->GetSampleLengthCached(0, &a), std::sqrt(50.0), 1e-9);
  // The borehole table is now filtered on A; the sample of B still finds its borehole.
  EXPECT_NEAR(samples->GetSampleLength(1), 5, 1e-9);
  EXPECT_NEAR(samples->GetSampleLength(0), std::sqrt(50.0), 1e-9);
  TCachedInclin b;
  b.Load(inclin_.As<IBoreholeInclin>().get(), 2);
  EXPECT_NEAR(samples->GetSampleLengthCached(1, &b), 5, 1e-9);
  EXPECT_TRUE(std::isnan(samples->GetSampleLengthCached(1, nullptr)));

  // No collar height, and then no borehole row at all.
  EXPECT_EQ(samples->GetSampleLength(2), kNullDouble);
  Exec("DELETE FROM " + DBNameOf(samples_.get()) + " WHERE pid = 3; DELETE FROM " + DBNameOf(inclin_.get()) +
       " WHERE pid = 3; DELETE FROM " + DBNameOf(holes_.get()) + " WHERE id = 3");
  EXPECT_EQ(samples->GetSampleLength(2), kNullDouble);
}

// ---- angle conventions ----

TEST_F(KindsPg, RecalcAngleRewritesTheCorners) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto inclin = NewChild(holes.get(), u"Inclin", ggTableBoreholeInclin);
  const std::string t = DBNameOf(inclin.get());
  Exec("INSERT INTO " + DBNameOf(holes.get()) + " (borehole_name) VALUES ('С-1')");
  auto rows = inclin.As<IBoreholeInclin>();
  auto corners = [&] { return Scalar("SELECT string_agg(coalesce(corner::text, 'null'), ' ' ORDER BY id) FROM " + t); };

  // 30 stored in convention old is, in convention new (conv1 = conv0 - 90, conv2 = 90 - conv0):
  struct Case {
    uint8_t from, to;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{{0, 1, "-60 null"},
                                         {0, 2, "60 null"},
                                         {1, 0, "120 null"},
                                         {1, 2, "-30 null"},
                                         {2, 0, "60 null"},
                                         {2, 1, "-30 null"}}) {
    Exec("TRUNCATE " + t + "; INSERT INTO " + t + " (pid, depth, corner) VALUES (1, 0, 30), (1, 5, NULL)");
    EXPECT_EQ(rows->RecalcAngle(c.from, c.to), S_OK) << LastError(rows.get());
    EXPECT_EQ(corners(), c.after) << int(c.from) << "->" << int(c.to);
  }

  Exec("TRUNCATE " + t + "; INSERT INTO " + t + " (pid, depth, corner) VALUES (1, 0, 30), (1, 5, NULL), (1, 9, -7)");
  ASSERT_EQ(rows->RecalcAngle(0, 1), S_OK);
  ASSERT_EQ(rows->RecalcAngle(1, 0), S_OK);
  EXPECT_EQ(corners(), "30 null -7");

  for (const auto& [from, to] : std::vector<std::pair<uint8_t, uint8_t>>{{2, 2}, {0, 0}, {0, 3}, {3, 1}}) {
    EXPECT_EQ(rows->RecalcAngle(from, to), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(LastError(rows.get()),
              "TBoreholeInclin.RecalcAngle. Incorrect params. AOldParam: " + std::to_string(from) +
                  ", ANewParam: " + std::to_string(to) + ". E_SEQUENCE_OPERATIONS");
  }
  EXPECT_EQ(corners(), "30 null -7");
}

// ---- kind rules of the row changes ----

// A first row for the parent of a child kind: the name column of each top-level kind.
std::string ParentRow(uint8_t group) {
  switch (group) {
    case ggTableBorehole: return " (borehole_name) VALUES ('С-1')";
    case ggTableWorking: return " (production_name) VALUES ('Штрек')";
    default: return " (trench_name) VALUES ('Т-1')";
  }
}

std::string PlaceNums(const std::string& table) {
  return outside::Scalar("SELECT coalesce(string_agg(coalesce(place_num::text, 'null'), ' ' ORDER BY id), '') FROM " +
                         table);
}

TEST_F(KindsPg, DangerZoneRowsTakeTheNextPlaceNumberUpTo1000) {
  struct Case {
    std::string existing;  // place_num values already stored, in insert order
    HRESULT result;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"", S_OK, "1"},
      {"(3), (41), (NULL)", S_OK, "3 41 null 42"},
      {"(-5)", S_OK, "-5 -4"},
      {"(999)", S_OK, "999 1000"},
      {"(1000), (7)", S_FALSE, "1000 7"},
      {"(1001)", S_OK, "1001 1002"},
  };
  for (const auto& [parentGroup, group] : std::vector<std::pair<uint8_t, uint8_t>>{
           {ggTableBorehole, ggTableBoreholeDangerZone}, {ggTableTrench, ggTableTrenchDangerZone}}) {
    auto parent = NewTable(u"Parent " + Utf16(std::to_string(group)), parentGroup);
    auto zone = NewChild(parent.get(), u"Zone", group);
    const std::string t = DBNameOf(zone.get());
    Exec("INSERT INTO " + DBNameOf(parent.get()) + ParentRow(parentGroup));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(group) + " after [" + c.existing + "]");
      Exec("TRUNCATE " + t + (c.existing.empty() ? "" : "; INSERT INTO " + t + " (place_num) VALUES " + c.existing));
      int32_t id = -1;
      EXPECT_EQ(zone->DataInsert(&id), c.result) << LastError(zone.get());
      EXPECT_EQ(PlaceNums(t), c.after);
      if (c.result == S_OK) {
        EXPECT_EQ(Scalar("SELECT max(id) FROM " + t), std::to_string(id));
      }
    }
  }
}

TEST_F(KindsPg, AChildRowNeedsARowInItsParentTable) {
  struct Case {
    uint8_t parent, child;
  };
  for (const Case& c : std::vector<Case>{{ggTableBorehole, ggTableBoreholeInclin},
                                         {ggTableBorehole, ggTableBoreholeSample},
                                         {ggTableBorehole, ggTableBoreholeDangerZone},
                                         {ggTableWorking, ggTableWorkingSample},
                                         {ggTableTrench, ggTableTrenchPicet},
                                         {ggTableTrench, ggTableTrenchDangerZone}}) {
    SCOPED_TRACE(static_cast<int>(c.child));
    auto parent = NewTable(u"Parent " + Utf16(std::to_string(c.child)), c.parent);
    auto child = NewChild(parent.get(), u"Child", c.child);
    const std::string t = DBNameOf(child.get());
    int32_t id = -1;
    EXPECT_EQ(child->DataInsert(&id), E_SEQUENCE_OPERATIONS);
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + t), "0");
    Exec("INSERT INTO " + DBNameOf(parent.get()) + ParentRow(c.parent));
    ASSERT_EQ(child->DataInsert(&id), S_OK) << LastError(child.get());
    EXPECT_EQ(Scalar("SELECT string_agg(id::text, ' ') FROM " + t), std::to_string(id));
  }
  // A top-level table answers to no parent: its first row goes in.
  auto holes = NewTable(u"Holes", ggTableBorehole);
  int32_t id = -1;
  EXPECT_EQ(holes->DataInsert(&id), S_OK) << LastError(holes.get());
  EXPECT_EQ(id, 1);
}

// The key columns of a kind after id, each with whether it holds text, from its columns
// ("name<position>:<type>:<group>:<flags>").
struct KeyColumn {
  std::string name;
  bool text;
};
std::vector<KeyColumn> KeyColumns(const KindCase& kind) {
  std::vector<KeyColumn> keys;
  std::istringstream names(kind.keys);
  for (std::string name; names >> name;) {
    if (name == "id") continue;
    std::istringstream columns(kind.columns);
    for (std::string column; columns >> column;) {
      const size_t colon = column.find(':');
      const size_t digits = column.find_last_not_of("0123456789", colon - 1) + 1;
      if (column.substr(0, digits) == name) keys.push_back({name, column.compare(colon, 3, ":3:") == 0});
    }
  }
  return keys;
}

// Every kind with a key: a row change is checked against the whole key it would leave, the
// key columns it names from its values, the others from the stored row. A refusal leaves
// every row as stored; a change to a free key is written.
TEST_F(KindsPg, ARowChangeIsCheckedAgainstTheWholeKeyItWouldLeave) {
  for (const KindCase& kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind.group));
    ComPtr<IGeoTableEditor> parent, table;
    if (kind.parent) {
      parent = NewTable(u"Parent " + Utf16(std::to_string(kind.group)), kind.parent);
      table = NewChild(parent.get(), u"Kind", kind.group);
      Exec("INSERT INTO " + DBNameOf(parent.get()) + ParentRow(kind.parent));
    } else {
      table = NewTable(u"Kind " + Utf16(std::to_string(kind.group)), kind.group);
    }
    ASSERT_TRUE(table);
    const std::vector<KeyColumn> keys = KeyColumns(kind);
    ASSERT_FALSE(keys.empty());
    // Value v of a key column: 'K-v' or 2v + 1.
    auto literal = [](const KeyColumn& k, int v) {
      return k.text ? "'K-" + std::to_string(v) + "'" : std::to_string(2 * v + 1);
    };
    auto set = [&](const KeyColumn& k, int v) {
      return k.text ? table->SetValueString(Arg(Utf16(k.name)), Arg(Utf16("K-" + std::to_string(v))))
                    : table->SetValueFloat(Arg(Utf16(k.name)), 2 * v + 1);
    };
    // Rows a (every key column at 0), b (the last one at 1) and, under a key of several
    // columns, c (the first one at 1).
    const std::string t = DBNameOf(table.get());
    auto insert = [&](size_t differing) {
      std::string columns = kind.parent ? "pid" : "", values = kind.parent ? "1" : "";
      for (size_t i = 0; i < keys.size(); ++i) {
        columns += (columns.empty() ? "" : ", ") + keys[i].name;
        values += (values.empty() ? "" : ", ") + literal(keys[i], i == differing ? 1 : 0);
      }
      return std::stoi(Scalar("INSERT INTO " + t + " (" + columns + ") VALUES (" + values + ") RETURNING id"));
    };
    const size_t first = 0, last = keys.size() - 1;
    const int32_t a = insert(keys.size()), b = insert(last), c = keys.size() > 1 ? insert(first) : -1;
    std::string row = "id::text";
    for (const KeyColumn& k : keys) row += " || '|' || coalesce(" + k.name + "::text, '-')";
    auto stored = [&] { return Scalar("SELECT string_agg(" + row + ", ' ' ORDER BY id) FROM " + t); };
    struct Change {
      const char* what;
      int32_t row;
      std::vector<size_t> named;
      int value;
      HRESULT result;
    };
    std::vector<Change> changes = {
        {"the last key column alone, to row a's", b, {last}, 0, S_FALSE},
        {"the whole key, to row a's", b, {}, 0, S_FALSE},
        {"the last key column alone, to a free key", b, {last}, 2, S_OK},
    };
    for (size_t i = 0; i < keys.size(); ++i) changes[1].named.push_back(i);
    if (c > 0) changes.push_back({"the first key column alone, to row a's", c, {first}, 0, S_FALSE});
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      const std::string before = stored();
      for (size_t k : change.named) ASSERT_EQ(set(keys[k], change.value), S_OK);
      const HRESULT r = table->DataUpdate(change.row);
      EXPECT_EQ(r, change.result) << LastError(table.get());
      if (r == S_OK) {
        EXPECT_EQ(Scalar("SELECT " + keys[last].name + "::text FROM " + t + " WHERE id = " + std::to_string(b)),
                  keys[last].text ? "K-2" : "5");
        continue;
      }
      EXPECT_EQ(
          LastError(table.get()).rfind("TGeoTableEditor.DataUpdate. Duplicate row. ID: " + std::to_string(a) + ",", 0),
          0u);
      EXPECT_EQ(stored(), before);
      // The refused assignments wait; row a takes them as its own values.
      ASSERT_EQ(table->DataUpdate(a), S_OK) << LastError(table.get());
      EXPECT_EQ(stored(), before);
    }
  }
}

TEST_F(KindsPg, FixforeignKeyRelinksSamplesToTheirBoreholeByName) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto samples = NewChild(holes.get(), u"Samples", ggTableBoreholeSample);
  const std::string s = DBNameOf(samples.get());
  Exec("INSERT INTO " + DBNameOf(holes.get()) + " (borehole_name) VALUES ('С-1'), ('С-2'), ('С-3')");
  // Unlinked, linked to the wrong borehole, rightly linked, a name no borehole has, no name.
  Exec("INSERT INTO " + s +
       " (pid, borehole_name, col_from, col_before) VALUES (NULL, 'С-2', 0, 1), (1, 'С-2', 1, 2), "
       "(2, 'С-2', 2, 3), (3, 'С-1', 0, 1), (3, 'С-9', 0, 1), (NULL, NULL, 3, 4)");
  auto pids = [&] { return Scalar("SELECT string_agg(coalesce(pid::text, 'null'), ' ' ORDER BY id) FROM " + s); };
  const std::string linked = "2 2 2 1 3 null";

  struct Case {
    IGeoTableEditor* table;
    std::u16string primary, foreign;
    HRESULT result;
  };
  for (const Case& c : std::vector<Case>{
           {holes.get(), u"borehole_name", u"borehole_name", E_SEQUENCE_OPERATIONS},  // the borehole list has no parent
           {samples.get(), u"no_such", u"borehole_name", E_SEQUENCE_OPERATIONS},
           {samples.get(), u"borehole_name", u"no_such", E_SEQUENCE_OPERATIONS},
           {samples.get(), u"borehole_name", u"borehole_name", S_OK},
           {samples.get(), u"borehole_name", u"borehole_name", S_OK},  // a second run changes nothing
       }) {
    SCOPED_TRACE(Utf8(c.primary) + "/" + Utf8(c.foreign));
    const std::string before = pids();
    EXPECT_EQ(c.table->FixforeignKey(Arg(c.primary), Arg(c.foreign)), c.result) << LastError(c.table);
    EXPECT_EQ(pids(), c.result == S_OK ? linked : before);
  }
}

// ---- default orders ----

struct OrderedKind {
  uint8_t group;
  uint8_t parent;  // 0: top level
};

// Every kind with a default order of its own (kind 11 reads in ID order, its key's).
const OrderedKind kOrderedKinds[] = {
    {ggTableBook, 0},
    {ggTableBorehole, 0},
    {ggTableBoreholeInclin, ggTableBorehole},
    {ggTableBoreholeSample, ggTableBorehole},
    {ggTableSampleSpotIntervals, ggTableBorehole},
    {ggTableBoreholeDangerZone, ggTableBorehole},
    {ggTableBoreholeGeophysics, ggTableBorehole},
    {ggTableWorking, 0},
    {ggTableWorkingSample, ggTableWorking},
    {ggTableSampleSpotCoordinates, ggTableWorking},
    {ggTableTrench, 0},
    {ggTableTrenchPicet, ggTableTrench},
    {ggTableTrenchSample, ggTableTrench},
    {ggTableTrenchSampleSpot, ggTableTrench},
    {ggTableTrenchDangerZone, ggTableTrench},
};

bool IsTextColumn(std::u16string_view name) {
  return name == u"code" || name == u"picket_number" || name.ends_with(u"_name");
}

// The selections the engine logged at kind SQL, and the other statements it sent with them.
std::vector<std::string> g_selects, g_sent;

void KeepSelects(uint32_t, const char16_t* text) {
  constexpr std::string_view kSelect = "TGeoTableEditor.DBSelect: ", kSent = "TConnectorBASE.Commit: ";
  const std::string line = Utf8(std::u16string_view(text));
  if (line.rfind(kSelect, 0) == 0) g_selects.push_back(line.substr(kSelect.size()));
  if (line.rfind(kSent, 0) == 0) g_sent.push_back(line.substr(kSent.size()));
}

class DefaultOrderPg : public KindsPg {
 protected:
  ComPtr<IGeoTableEditor> KindTable(const OrderedKind& kind) {
    const std::u16string name = u"Kind " + Utf16(std::to_string(kind.group));
    if (!kind.parent) return NewTable(name, kind.group);
    return NewChild(NewTable(u"Parent of " + name, kind.parent).get(), name, kind.group);
  }

  // The kind's order without the ID, as SQL columns.
  static std::vector<std::string> OrderColumns(uint8_t group) {
    std::vector<std::string> columns;
    for (const std::u16string& c : TTableCore::DefaultOrder(group))
      if (c != u"id") columns.push_back(Utf8(c));
    return columns;
  }

  // The page's statement as the engine sent it (read in the default order, or in the
  // client's order), and its rows; the statements sent before it in its transaction in
  // settings.
  static std::string PageStatement(IGeoTableEditor* table, int32_t page, int32_t perPage, std::vector<int32_t>& ids,
                                   std::u16string_view order = u"", std::string* settings = nullptr) {
    g_selects.clear();
    g_sent.clear();
    TKernelLogger::Instance().SetCallback(lkSQL, KeepSelects);
    TKernelLogger::Instance().SetMode(1);
    auto filter = NewFilter(table);
    filter->SetPage(page, perPage);
    if (!order.empty()) filter->SetSQLOrder(Arg(order));
    const bool read = table->DBSetFilter(filter.get()) == S_OK && table->DBSelect() == S_OK;
    TKernelLogger::Instance().Reset();
    EXPECT_TRUE(read) << LastError(table);
    ids = SelectedIDs(table);
    if (settings) {
      settings->clear();
      for (const std::string& sent : g_sent) *settings += sent + "; ";
    }
    return g_selects.empty() ? "" : g_selects.back();
  }

  // Every row in the default order (or the client's), read a page at a time.
  static std::vector<int32_t> InPages(IGeoTableEditor* table, int32_t perPage, std::u16string_view order = u"") {
    std::vector<int32_t> all, page;
    for (int32_t n = 1; n == 1 || !page.empty(); ++n) {
      PageStatement(table, n, perPage, page, order);
      all.insert(all.end(), page.begin(), page.end());
    }
    return all;
  }

  static std::vector<int32_t> Ids(const std::string& sql) {
    std::vector<int32_t> ids;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()), sql))
      ids.push_back(std::stoi(row.at(0).value_or("-1")));
    return ids;
  }

  // The plan of statement, after settings in its transaction.
  static std::string Plan(const std::string& statement, const std::string& settings = "") {
    std::string plan;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(lode::test::FreshDatabase()),
                                             settings + "EXPLAIN (COSTS OFF) " + statement))
      plan += row.at(0).value_or("") + "\n";
    return plan;
  }
};

// A table of each kind gets the index of its order with the table; a page in that order,
// on 20,000 rows imported hole by hole, is read from it: an index scan, no sort.
TEST_F(DefaultOrderPg, APageInTheDefaultOrderIsReadFromTheKindsIndex) {
  for (const OrderedKind& kind : kOrderedKinds) {
    SCOPED_TRACE(static_cast<int>(kind.group));
    auto table = KindTable(kind);
    const std::string t = DBNameOf(table.get());
    const std::vector<std::string> columns = OrderColumns(kind.group);
    std::string list, order, values, index = t;
    for (const std::string& c : columns) {
      list += c + ", ";
      order += c + " ASC, ";
      index += "_" + c;
      values += IsTextColumn(Utf16(c)) ? "'Н-' || lpad((g / 40)::text, 5, '0'), " : "(g % 40) * 2.5, ";
    }
    index += "_id_ix";
    EXPECT_EQ(Scalar("SELECT indexdef FROM pg_indexes WHERE indexname = '" + index + "'"),
              "CREATE INDEX " + index + " ON public." + t + " USING btree (" + list + "id)");
    Exec("INSERT INTO " + t + " (" + list.substr(0, list.size() - 2) + ") SELECT " +
         values.substr(0, values.size() - 2) + " FROM generate_series(1, 20000) AS g; ANALYZE " + t);

    std::vector<int32_t> ids;
    const std::string statement = PageStatement(table.get(), 3, 500, ids);
    EXPECT_NE(statement.find("ORDER BY " + order + "id ASC LIMIT 500 OFFSET 1000"), std::string::npos) << statement;
    const std::string plan = Plan(statement);
    // An index scan, or an index-only one where the table holds nothing else.
    EXPECT_NE(plan.find("Scan using " + index + " on " + t), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
    EXPECT_EQ(ids, Ids("SELECT id FROM " + t + " ORDER BY " + list + "id LIMIT 500 OFFSET 1000"));
  }
}

// Rows of equal values (NULLs and empty texts among them, letter cases, Cyrillic and
// Latin), stored against the order of their IDs: the default order reads them by the
// kind's columns and then by ID, a page at a time as a whole, the same with the index and
// without it.
TEST_F(DefaultOrderPg, PagesHoldEveryRowOnceInOneOrderWithOrWithoutTheIndex) {
  for (const OrderedKind& kind : {OrderedKind{ggTableBoreholeSample, ggTableBorehole},
                                  OrderedKind{ggTableTrenchPicet, ggTableTrench}, OrderedKind{ggTableBook, 0}}) {
    SCOPED_TRACE(static_cast<int>(kind.group));
    auto table = KindTable(kind);
    const std::string t = DBNameOf(table.get());
    const std::vector<std::string> columns = OrderColumns(kind.group);
    // Names and second values of each row from its number; every pair three times.
    const std::string names = "(ARRAY['С-1', 'с-1', 'C-1', 'A-10', 'A-2', '', NULL])[1 + g % 7]";
    const std::string seconds = IsTextColumn(Utf16(columns.back())) ? "(ARRAY['10', '9', NULL])[1 + g / 21 % 3]"
                                                                    : "(ARRAY[2.5, 0, NULL])[1 + g / 21 % 3]";
    std::string list = columns[0];
    std::string values = names;
    if (columns.size() > 1) {
      list += ", " + columns[1];
      values += ", " + seconds;
    }
    Exec("INSERT INTO " + t + " (id, " + list + ") OVERRIDING SYSTEM VALUE SELECT g + 1, " + values +
         " FROM generate_series(62, 0, -1) AS g; ANALYZE " + t);
    const std::vector<int32_t> expected = Ids("SELECT id FROM " + t + " ORDER BY " + list + ", id");
    ASSERT_EQ(expected.size(), 63u);

    for (const bool indexed : {true, false}) {
      SCOPED_TRACE(indexed ? "with the index" : "without it");
      if (!indexed)
        Exec("DO $$DECLARE i text; BEGIN FOR i IN SELECT indexname FROM pg_indexes WHERE tablename = '" + t +
             "' AND indexname LIKE '%\\_id\\_ix' LOOP EXECUTE 'DROP INDEX ' || i; END LOOP; END$$");
      EXPECT_EQ(
          Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = '" + t + "' AND indexname LIKE '%\\_id\\_ix'"),
          indexed ? "1" : "0");
      auto whole = NewFilter(table.get());
      ASSERT_EQ(table->DBSetFilter(whole.get()), S_OK);
      ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
      EXPECT_EQ(SelectedIDs(table.get()), expected);
      for (const int32_t perPage : {1, 5, 7, 20}) EXPECT_EQ(InPages(table.get(), perPage), expected) << perPage;
    }
  }
}

// Samples written in another order than their names' (as a file's import), with a note of
// some 60 characters each, so that the table is past the size from which PostgreSQL plans a
// parallel scan, and every row rewritten (a computed column's first refresh), then vacuumed
// and analysed as autovacuum would: every page from the middle to the last, in the default
// order, in the names' descending order and by descending ID, is read from an index,
// forwards or backwards, with no scan or sort of the whole table, as the engine's own
// statements plan it; the pages in each order hold every row once.
TEST_F(DefaultOrderPg, LatePagesAreReadFromTheIndexAfterEveryRowIsRewritten) {
  auto holes = NewTable(u"Holes", ggTableBorehole);
  auto samples = NewChild(holes.get(), u"Samples", ggTableBoreholeSample);
  NewColumn(samples.get(), u"au", gtdDouble);
  NewColumn(samples.get(), u"note", gtdString);
  const std::string t = DBNameOf(samples.get()), index = t + "_borehole_name_col_from_id_ix";
  const std::string key =
      Scalar("SELECT conname FROM pg_constraint WHERE contype = 'p' AND conrelid = 'public." + t + "'::regclass");
  constexpr int32_t kRows = 35000, kPerPage = 500, kPages = kRows / kPerPage;
  Exec("INSERT INTO " + DBNameOf(holes.get()) +
       " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES (1, 'DH', 0, 0, 0, 100)");
  const std::string note = "'Кварц, пирит, халькопирит ' || md5(g::text) || ' ' || g";
  Exec("INSERT INTO " + t + " (pid, borehole_name, sample_number, col_from, col_before, col_length, note) SELECT 1, " +
       "'DH-' || g / 35, 'N-' || g % 35, g % 35 * 2, g % 35 * 2 + 2, 2, " + note + " FROM generate_series(0, " +
       std::to_string(kRows - 1) + ") AS g ORDER BY md5(g::text)");
  Exec("VACUUM ANALYZE " + t);
  // Committed synchronously (the test cluster commits asynchronously): only then can VACUUM
  // mark the rewritten rows visible to all, as autovacuum, coming later, would.
  Exec("SET synchronous_commit = on; UPDATE " + t + " SET au = col_from / 10");
  Exec("VACUUM ANALYZE " + t);
  // Large enough for a parallel plan to be weighed against the index.
  ASSERT_EQ(Scalar("SELECT pg_relation_size('public." + t +
                   "') > pg_size_bytes(current_setting('min_parallel_table_scan_size'))"),
            "t");

  const struct {
    std::u16string order;
    std::string sql, scan;  // the order in SQL; the scan of the index it asks for
  } cases[] = {
      {u"", "borehole_name, col_from, id", "Scan using " + index},
      {u"borehole_name desc", "borehole_name DESC, col_from DESC, id DESC", "Scan Backward using " + index},
      {u"id desc", "id DESC", "Index Only Scan Backward using " + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<int32_t> expected = Ids("SELECT id FROM " + t + " ORDER BY " + c.sql);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kRows));
    for (int32_t page = kPages / 2; page <= kPages; ++page) {
      SCOPED_TRACE(page);
      std::vector<int32_t> ids;
      std::string settings;
      const std::string statement = PageStatement(samples.get(), page, kPerPage, ids, c.order, &settings);
      const std::string plan = Plan(statement, settings);
      EXPECT_NE(plan.find(c.scan + " on " + t), std::string::npos) << settings << statement << "\n" << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
      const auto first = expected.begin() + (page - 1) * kPerPage;
      EXPECT_EQ(ids, std::vector<int32_t>(first, first + kPerPage));
    }
    EXPECT_EQ(InPages(samples.get(), kPerPage, c.order), expected);
  }
}

// A page read inside a caller's run is planned without sorts, and the run's later
// statements are planned as before it.
TEST_F(DefaultOrderPg, APageReadInsideACallersRunLeavesTheRunsPlanningAsItWas) {
  auto samples = KindTable({ggTableBoreholeSample, ggTableBorehole});
  const auto settings = [&] {
    StatementScope q = StatementScope::OnClone(pg_.get());
    q->SetSelectFields(u"SELECT current_setting('enable_sort') || '/' || current_setting('jit') AS s");
    q->PrepareFields();
    return q->Open() == S_OK && q->RecordCount() == 1 ? q->Fields().Fields(0).AsString() : "<failed>";
  };
  const std::string before = settings();
  ASSERT_EQ(before.rfind("on/", 0), 0u) << before;
  WriteRun run(pg_.get());
  std::vector<int32_t> ids;
  std::string sent;
  PageStatement(samples.get(), 2, 10, ids, u"", &sent);
  EXPECT_NE(sent.find("set_config('enable_sort', 'off', true)"), std::string::npos) << sent;
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(run.Finish(S_OK), S_OK);
}

// Runs the default-order index script on db as scripts/run and the test cluster run it: psql,
// as the superuser, the file as it stands (each statement on its own). psql's exit status.
int RunIndexScript(const std::string& db) {
  const lode::test::PgServer& server = lode::test::Server();
  const std::string psql = std::string(LODE_PG_BIN) + "/psql";
  std::vector<std::string> args = {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-o", "/dev/null"};
  args.insert(args.end(), {"-h", server.socketDir, "-p", std::to_string(server.port), "-U", server.superuser});
  args.insert(args.end(), {"-d", db, "-f", std::string(LODE_SQL_DIR) + "/default_order_indexes.sql"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, psql.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The schema update gives the tables that exist the index a new table gets; a table whose
// order columns are gone or renamed, whose data table is gone, or which holds a name too
// long for an index entry, gets none and does not stop the update.
// default_order_indexes.sql, which the schema update, the repair and scripts/run run.
TEST_F(DefaultOrderPg, TheIndexScriptGivesTablesThatExistTheIndexOfANewOne) {
  const std::string db = lode::test::CreateDatabase();
  pg_ = ConnectTestConnector(db);
  ASSERT_EQ(test::StoreProjectRow(pg_.get(), test::kRowsProject), S_OK);
  const auto column = [&](const std::string& sql) {
    std::string out;
    for (const auto& row : lode::test::Query(lode::test::ConnInfo(db), sql)) out += row.at(0).value_or("<null>") + "\n";
    return out;
  };
  const std::string orderIndexes =
      "SELECT tablename || ': ' || indexdef FROM pg_indexes WHERE tablename LIKE 'geo\\_%' AND indexname LIKE "
      "'%\\_id\\_ix' ORDER BY 1";
  for (const OrderedKind& kind : kOrderedKinds) KindTable(kind);
  const std::string made = column(orderIndexes);
  EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 26);  // the kinds and the parents made with them

  auto dropped = KindTable({ggTableBoreholeSample, ggTableBorehole});
  auto renamed = KindTable({ggTableBoreholeInclin, ggTableBorehole});
  auto gone = KindTable({ggTableTrenchSampleSpot, ggTableTrench});
  auto longName = KindTable({ggTableWorking, 0});
  const std::string d = DBNameOf(dropped.get()), r = DBNameOf(renamed.get()), g = DBNameOf(gone.get()),
                    l = DBNameOf(longName.get());
  const std::string super = lode::test::SuperConnInfo(db);
  const auto catalogueRow = [](const std::string& table) {
    return "gc_tableid = (SELECT gt_id FROM geotables WHERE lower(gt_table) = '" + table + "')";
  };
  lode::test::Exec(super, "ALTER TABLE " + d +
                              " DROP COLUMN col_from; DELETE FROM geocolumns WHERE gc_column = "
                              "'col_from' AND " +
                              catalogueRow(d));
  lode::test::Exec(super, "ALTER TABLE " + r +
                              " RENAME COLUMN depth TO depth_m; UPDATE geocolumns SET gc_column = "
                              "'depth_m' WHERE gc_column = 'depth' AND " +
                              catalogueRow(r));
  lode::test::Exec(super, "DROP TABLE " + g);
  // What the update must give: every index as made, the renamed table's aside (its index
  // followed the column, so it orders by nothing the engine orders by) and the long name's.
  std::string expected;
  std::istringstream lines(column(orderIndexes));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(r + ": ", 0) != 0 && line.rfind(l + ": ", 0) != 0) expected += line + "\n";
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 29);  // and the three new parents

  // Tables as they were made before a new table got its index: no order index anywhere.
  lode::test::Exec(super,
                   "DO $$DECLARE i text; BEGIN FOR i IN SELECT indexname FROM pg_indexes WHERE tablename LIKE "
                   "'geo\\_%' AND indexname LIKE '%\\_id\\_ix' LOOP EXECUTE 'DROP INDEX ' || i; END LOOP; END$$;");
  ASSERT_EQ(column(orderIndexes), "");
  // 1,500 letters of a large alphabet: stored, but beyond an index entry.
  lode::test::Exec(super, "INSERT INTO " + l +
                              " (production_name) SELECT string_agg(chr(19968 + (g * 7919) % 20000), '') FROM "
                              "generate_series(1, 1500) AS g");

  const std::string version = column("SELECT max(vers) FROM versioninfo");
  ASSERT_EQ(RunIndexScript(db), 0);
  EXPECT_EQ(column(orderIndexes), expected);
  EXPECT_EQ(column("SELECT count(*) FROM " + l), "1\n");
  // No version of its own, and a second run changes nothing.
  EXPECT_EQ(column("SELECT max(vers) FROM versioninfo"), version);
  const std::string outline = lode::test::SchemaOutline(db);
  ASSERT_EQ(RunIndexScript(db), 0);
  EXPECT_EQ(lode::test::SchemaOutline(db), outline);
  EXPECT_EQ(column(orderIndexes), expected);
}

// A real project over its tables: WriteDB with a new "inclinangle" rewrites the corners of
// every inclinometry table under its top-level tables in the same transaction as the
// parameter itself.
class ProjectKindsPg : public KindsPg {
 protected:
  void SetUp() override {
    KindsPg::SetUp();
    id_ = lode::NewGuid();
    Exec("DELETE FROM geoprojects; INSERT INTO geoprojects (gp_id, gp_name) VALUES ('" + Lower(id_) + "', 'Проект')");
    ComPtr<IQueryBuilder> clone;
    pg_->Clone(clone.out());
    ComPtr<IGeoProject> project;
    CreateProject(project.out(), clone.get(), nullptr, id_, ggProject, u"Проект");
    geoProject_ = project.As<IGeoProjectEditor>();
  }
  void TearDown() override {
    geoProject_.reset();
    KindsPg::TearDown();
  }

  std::string StoredAngle() {
    return Scalar(
        "SELECT coalesce((gpr_json::jsonb)->>'inclinangle', 'none') FROM geoprojects LEFT JOIN geoparams ON "
        "gpr_id = gp_id WHERE gp_id = '" +
        Lower(id_) + "'");
  }

  GUID id_;
  ComPtr<IGeoProjectEditor> geoProject_;
};

TEST_F(ProjectKindsPg, WriteDBConvertsEveryInclinometryWithTheAngleParameter) {
  for (std::u16string_view name : {u"Север", u"Юг"}) {
    ComPtr<IGeoTable> table;
    ASSERT_EQ(geoProject_->New(Arg(name), ggTableBorehole, table.out()), S_OK) << LastError(geoProject_.get());
  }
  ComPtr<IGeoTable> plain;
  ASSERT_EQ(geoProject_->New(Arg(u"Прочее"), ggTable, plain.out()), S_OK);
  std::vector<std::string> inclin;
  for (const std::string& row :
       {Scalar("SELECT gt_table FROM geotables WHERE gt_type = 21 ORDER BY gt_name, gt_id LIMIT 1"),
        Scalar("SELECT gt_table FROM geotables WHERE gt_type = 21 ORDER BY gt_name, gt_id OFFSET 1")})
    inclin.push_back(AsciiLower(row));
  ASSERT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_type = 21"), "2");
  for (const std::string& t : inclin) {
    const std::string holes =
        Scalar("SELECT p.gt_table FROM geotables p JOIN geotables c ON c.gt_pid = p.gt_id WHERE lower(c.gt_table) = '" +
               t + "'");
    Exec("INSERT INTO " + holes + " (borehole_name) VALUES ('С-1')");
    Exec("INSERT INTO " + t + " (pid, depth, corner) VALUES (1, 0, 30), (1, 5, NULL), (1, 9, -10)");
  }
  auto corners = [&] {
    std::string all;
    for (const std::string& t : inclin)
      all += Scalar("SELECT string_agg(coalesce(corner::text, 'null'), ' ' ORDER BY id) FROM " + t) + "|";
    return all;
  };
  ASSERT_EQ(StoredAngle(), "none");  // read as convention 0

  struct Case {
    int32_t angle;
    int refusing;  // the inclinometry table that refuses the new corners, -1: none
    std::string corners, stored;
  };
  // 30 and -10 in convention 0 are -60 and -100 in convention 1, 60 and 100 in convention 2.
  for (const Case& c : std::vector<Case>{{1, -1, "-60 null -100|-60 null -100|", "1"},
                                         {2, 0, "-60 null -100|-60 null -100|", "1"},
                                         {2, 1, "-60 null -100|-60 null -100|", "1"},
                                         {2, -1, "60 null 100|60 null 100|", "2"},
                                         {2, -1, "60 null 100|60 null 100|", "2"},  // unchanged: nothing rewritten
                                         {0, -1, "30 null -10|30 null -10|", "0"}}) {
    SCOPED_TRACE(std::to_string(c.angle) + " refused by " + std::to_string(c.refusing));
    if (c.refusing >= 0)
      Exec("ALTER TABLE " + inclin[static_cast<size_t>(c.refusing)] + " ADD CONSTRAINT refuse CHECK (corner < 0)");
    ComPtr<IGeoParams> params;
    ASSERT_EQ(geoProject_->GetParams(params.out()), S_OK);
    params->SetInteger(Arg(u"inclinangle"), c.angle);
    lode::BStr msg;
    const HRESULT r = geoProject_->WriteDB(msg.out());
    if (c.refusing >= 0) {
      EXPECT_NE(r, S_OK);
      EXPECT_NE(LastError(geoProject_.get()).find("refuse"), std::string::npos) << LastError(geoProject_.get());
      Exec("ALTER TABLE " + inclin[static_cast<size_t>(c.refusing)] + " DROP CONSTRAINT refuse");
    } else {
      EXPECT_EQ(r, S_OK) << LastError(geoProject_.get());
    }
    EXPECT_EQ(corners(), c.corners);
    EXPECT_EQ(StoredAngle(), c.stored);
  }
}

// ---- reference books ----

class BooksPg : public KindsPg {
 protected:
  void SetUp() override {
    KindsPg::SetUp();
    book_ = NewTable(u"Minerals", ggTableBook);
    bookTable_ = DBNameOf(book_.get());
    bookId_ = Utf16(GuidToClearString(IdOf(book_.get())));
    Exec("INSERT INTO " + bookTable_ + " (name, code) VALUES ('Кварц', 'Q'), ('Слюда', '7')");
  }
  void TearDown() override {
    book_.reset();
    KindsPg::TearDown();
  }
  std::string BookRows() {
    return Scalar("SELECT string_agg(id || '=' || name || '/' || code, ' ' ORDER BY id) FROM " + bookTable_);
  }

  ComPtr<IGeoTableEditor> book_;
  std::string bookTable_;
  std::u16string bookId_;
};

TEST_F(BooksPg, BookRowIDFindsOrAddsARow) {
  struct Case {
    std::u16string value;
    bool byCode;
    std::string id;
  };
  // Found by name; a name not found is tried as a code; a code must match.
  for (const Case& c : std::vector<Case>{{u"Кварц", false, "1"},
                                         {u"Q", false, "1"},
                                         {u"7", true, "2"},
                                         {u"Кварц", true, "-9999999"},
                                         {u"", false, "-9999999"},
                                         {u"", true, "-9999999"}})
    EXPECT_EQ(Text(BookRowID(pg_.get(), bookId_, c.value, c.byCode)), c.id) << Text(c.value) << c.byCode;
  EXPECT_EQ(BookRows(), "1=Кварц/Q 2=Слюда/7");

  // Neither a name nor a code: a new row whose name and code are the value, kept as given.
  EXPECT_EQ(Text(BookRowID(pg_.get(), bookId_, u"O'Brien", false)), "3");
  EXPECT_EQ(Text(BookRowID(pg_.get(), bookId_, u"back\\slash", false)), "4");
  EXPECT_EQ(Text(BookRowID(pg_.get(), bookId_, u"O'Brien", false)), "3");
  EXPECT_EQ(BookRows(), "1=Кварц/Q 2=Слюда/7 3=O'Brien/O'Brien 4=back\\slash/back\\slash");

  // A book that is not in the catalogue, or no GUID at all.
  EXPECT_EQ(Text(BookRowID(pg_.get(), u"99999999-9999-9999-9999-999999999999", u"Кварц", false)), "");
  EXPECT_EQ(Text(BookRowID(pg_.get(), u"' OR 1=1 --", u"Кварц", false)), "");
}

TEST_F(BooksPg, LookupValueBindsTheValueAndRefusesOddNames) {
  struct Case {
    std::u16string table, key, value, select;
    std::string result;
  };
  const std::u16string t = Utf16(bookTable_);
  for (const Case& c : std::vector<Case>{
           {t, u"name", u"Слюда", u"code", "7"},
           {t, u"name", u"Пирит", u"id", "-9999999"},
           {t, u"name", u"' OR '1'='1", u"id", "-9999999"},
           {u"GEOTABLES", u"gt_id", bookId_, u"GT_TABLE", bookTable_},
           {t + u"; DROP TABLE geotables", u"name", u"Кварц", u"id", "-9999999"},
           {t, u"name\" = name OR \"x", u"Кварц", u"id", "-9999999"},
           {t, u"name", u"Кварц", u"(SELECT 1)", "-9999999"},
       })
    EXPECT_EQ(AsciiLower(Text(LookupValue(pg_.get(), c.table, c.key, c.value, c.select))), AsciiLower(c.result))
        << Text(c.table) << " " << Text(c.key) << " " << Text(c.value);
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables"), "1");
}

TEST_F(BooksPg, ImportListValueTranslatesBookAndListValues) {
  auto top = NewTable(u"Samples", ggTable);
  ComPtr<IGeoColumnEditor> mineral, rock;
  ASSERT_EQ(top->NewColumn(Arg(u"Минерал"), Arg(u"mineral"), gtdInteger, ggColBookValues, mineral.out()), S_OK);
  ASSERT_EQ(top->NewColumn(Arg(u"Порода"), Arg(u"rock"), gtdInteger, ggColListValue, rock.out()), S_OK);
  ComPtr<IGeoParams> params;
  ASSERT_EQ(mineral->GetParams(params.out()), S_OK);
  params->SetString(Arg(u"Associated"), Arg(bookId_));
  for (const auto& [num, itemName] : {std::pair{1, u"Песок"}, std::pair{2, u"Глина"}}) {
    ComPtr<IGeoColumnItem> item;
    ASSERT_EQ(rock->ItemNew(num, item.out()), S_OK);
    item->SetName(Arg(itemName));
  }

  struct Case {
    IGeoColumn* column;
    uint8_t kind;
    TGeoArrayWidestring codeColumns;
    TGeoArrayBoolean codeFlags;
    std::u16string value;
    std::string result;
  };
  IGeoColumn* m = mineral.get();
  IGeoColumn* r = rock.get();
  for (const Case& c : std::vector<Case>{
           {m, ggColBookValues, {u"MINERAL"}, {0}, u"Слюда", "2"},
           {m, ggColBookValues, {u"mineral"}, {1}, u"Q", "1"},
           {m, ggColBookValues, {u"mineral"}, {1}, u"Z", "NULL"},  // an unknown code is NULL, not a marker
           {m, ggColBookValues, {u"mineral"}, {0}, u"", "NULL"},  // nothing imported, nothing added
           {m, ggColBookValues, {}, {}, u"Кварц", "NULL"},  // no code columns
           {m, ggColBookValues, {u"other"}, {1}, u"Кварц", "1"},  // not listed: a name
           {r, ggColListValue, {u"rock"}, {1}, u"2", "2"},
           {r, ggColListValue, {u"rock"}, {1}, u"3", "NULL"},
           {r, ggColListValue, {u"rock"}, {1}, u"x", "NULL"},
           {r, ggColListValue, {u"rock"}, {1}, u"2.0", "NULL"},
           {r, ggColListValue, {u"rock"}, {0}, u"Глина", "2"},
           {r, ggColListValue, {u"rock"}, {0}, u"глина", "NULL"},
           {r, ggColListValue, {u"other"}, {1}, u"Песок", "1"},
       }) {
    lode::BStr name;
    c.column->GetDBName(name.out());
    EXPECT_EQ(Text(ImportListValue(pg_.get(), c.codeColumns, c.codeFlags, c.column, c.value, name.view(), c.kind,
                                   c.column == m ? params.get() : nullptr)),
              c.result)
        << name.utf8() << " " << Text(c.value);
  }
  EXPECT_EQ(BookRows(), "1=Кварц/Q 2=Слюда/7");
  // A book is read in code order ("7" before "Q"), not in the order of its IDs.
  Select(book_.get());
  lode::BStr first;
  book_.As<IGeoBook>()->ColName(0, first.out());
  EXPECT_EQ(first.utf8(), "Слюда");

  // Back from the ID to the name or the code, over the book's selection.
  auto names = book_.As<IGeoBook>();
  for (const auto& [id, byName, text] : std::vector<std::tuple<int32_t, bool, std::string>>{
           {2, true, "Слюда"}, {2, false, "7"}, {1, true, "Кварц"}, {9, true, ""}})
    EXPECT_EQ(Text(BookValueByID(names.get(), id, byName)), text) << id;

  // A new name becomes a row.
  EXPECT_EQ(Text(ImportListValue(pg_.get(), {u"mineral"}, {0}, m, u"Пирит", u"mineral", ggColBookValues, params.get())),
            "3");
}

// ---- tables read through ODBC ----

class OdbcTablePg : public KindsPg {
 protected:
  void SetUp() override {
    KindsPg::SetUp();
    Exec(
        "DROP TABLE IF EXISTS odbc_source; CREATE TABLE odbc_source (\"ID\" integer, \"NAME\" text, \"DEPTH\" double "
        "precision); "
        "INSERT INTO odbc_source VALUES (1, 'С-1', 10.5), (2, 'С-2', 20)");
    lode::test::OdbcConfig();
    const auto& s = lode::test::Server();
    odbc_ = MakeObject<TOdbc>();
    odbc_->SetConnectOption(u"UTF-8");
    std::u16string msg;
    ASSERT_EQ(odbc_->ConnectDB(Utf16(s.user), Utf16(s.password), u"", u"lode_pg", msg), S_OK) << Text(msg);
  }
  void TearDown() override {
    odbc_.reset();
    KindsPg::TearDown();
  }

  static ComPtr<IGeoTable> Open(IQueryBuilder* connector, std::u16string_view name) {
    catalogue::TTableData data;
    data.Group = ggTableODBC;
    data.Name = name;
    data.DBName = name;
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), connector, data);
    return table;
  }

  static std::string Columns(IGeoTable* table) {
    std::string out;
    for (int32_t i = 0; i < table->Count(); ++i) {
      ComPtr<IGeoColumn> column;
      EXPECT_EQ(table->GetColumn(i, column.out()), S_OK);
      lode::BStr name, dbName;
      column->GetName(name.out());
      column->GetDBName(dbName.out());
      uint8_t type = 9, group = 0;
      column->GetTypeData(&type);
      column->GetGroup(&group);
      GUID id = lode::MakeGuid("99999999-9999-9999-9999-999999999999");
      column->GetID(&id);
      out += (out.empty() ? "" : " ") + name.utf8() + "/" + dbName.utf8() + ":" + std::to_string(type) + ":" +
             std::to_string(group) + (id == lode::kNullGuid ? "" : ":id");
    }
    return out;
  }

  ComPtr<TOdbc> odbc_;
};

TEST_F(OdbcTablePg, LoadMakesOneStringColumnPerSourceColumn) {
  auto table = Open(odbc_.get(), u"odbc_source");
  ASSERT_TRUE(table);
  EXPECT_TRUE(table.As<IGeoTableODBC>());
  EXPECT_EQ(Columns(table.get()), "ID/id:3:101 NAME/name:3:101 DEPTH/depth:3:101");
  ComPtr<IGeoColumn> depth;
  EXPECT_EQ(table->ColumnByName(Arg(u"DEPTH"), depth.out()), S_OK);

  // A second load reads the source again and replaces the columns.
  Exec("ALTER TABLE odbc_source DROP COLUMN \"NAME\"; ALTER TABLE odbc_source ADD COLUMN \"Grade\" real");
  ASSERT_EQ(table->Load(), S_OK);
  EXPECT_EQ(Columns(table.get()), "ID/id:3:101 DEPTH/depth:3:101 Grade/grade:3:101");

  // A PostgreSQL connector is no ODBC source.
  auto other = Open(pg_.get(), u"odbc_source");
  EXPECT_EQ(other->Load(), E_NOINTERFACE);
  EXPECT_EQ(other->Count(), 0);
}

TEST_F(OdbcTablePg, APageIsReadThroughTheOdbcDialect) {
  Exec(
      "DROP TABLE IF EXISTS odbc_page; CREATE TABLE odbc_page (id integer, name text); "
      "INSERT INTO odbc_page SELECT g, 'Проба ' || g FROM generate_series(1, 7) g");
  auto table = Open(odbc_.get(), u"odbc_page");
  auto filter = NewFilter(table.get());
  ASSERT_TRUE(filter);
  filter->SetSQLOrder(Arg(u"id DESC"));
  filter->SetPage(2, 3);
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
  ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
  ASSERT_EQ(table->GetRowCount(), 3);
  ComPtr<IGeoColumn> name;
  ASSERT_EQ(table->ColumnByName(Arg(u"name"), name.out()), S_OK);
  std::u16string value;
  name.As<ISystemColumnEditor>()->AsString(value, 0);
  EXPECT_EQ(Text(value), "Проба 4");
}

TEST_F(OdbcTablePg, EveryWriteIsRefused) {
  auto table = Open(odbc_.get(), u"odbc_source");
  auto editor = table.As<IGeoTableEditor>();
  auto system = table.As<ISystemTableEditor>();
  ASSERT_TRUE(editor && system);
  ASSERT_EQ(table->Count(), 3);
  ComPtr<IGeoColumnEditor> column;
  ComPtr<IGeoTable> child;
  int32_t id = 5;
  lode::BStr msg;
  struct Case {
    const char* method;
    HRESULT result;
  };
  const std::vector<Case> cases = {
      {"SetName", editor->SetName(Arg(u"renamed"))},
      {"WriteDB", editor->WriteDB(msg.out())},
      {"NewColumn", editor->NewColumn(Arg(u"X"), Arg(u"x"), gtdDouble, ggColumn, column.out())},
      {"NewChildTable", editor->NewChildTable(Arg(u"child"), ggTable, child.out())},
      {"DeleteByID", editor->DeleteByID(lode::kNullGuid)},
      {"Truncate", editor->Truncate()},
      {"DataInsert", editor->DataInsert(&id)},
      {"DataDelete", editor->DataDelete(1)},
      {"SetValueInteger", editor->SetValueInteger(Arg(u"id"), 3)},
      {"SetValueFloat", editor->SetValueFloat(Arg(u"depth"), 3)},
      {"SetValueDateTime", editor->SetValueDateTime(Arg(u"depth"), 3)},
      {"SetValueString", editor->SetValueString(Arg(u"name"), Arg(u"x"))},
      {"SetValueBoolean", editor->SetValueBoolean(Arg(u"name"), true)},
      {"DataUpdate", editor->DataUpdate(1)},
      {"FixforeignKey", editor->FixforeignKey(Arg(u"id"), Arg(u"id"))},
      {"CreateDB", system->CreateDB()},
      {"CreateDataTable", system->CreateDataTable()},
      {"CreateSystemColumns", system->CreateSystemColumns()},
      {"CreatePIDColumn", system->CreatePIDColumn()},
      {"CreateChildTables", system->CreateChildTables()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, E_SEQUENCE_OPERATIONS) << c.method;
  }
  EXPECT_EQ(LastError(table.get()),
            "TGeoTableODBC.CreateChildTables. A table read through ODBC cannot be changed. E_SEQUENCE_OPERATIONS");
  EXPECT_FALSE(column);
  EXPECT_FALSE(child);
  EXPECT_EQ(id, -1);

  // The columns have nowhere to write either.
  ComPtr<IGeoColumn> name;
  ASSERT_EQ(table->ColumnByName(Arg(u"name"), name.out()), S_OK);
  auto nameEditor = name.As<IGeoColumnEditor>();
  EXPECT_NE(nameEditor->WriteDB(msg.out()), S_OK);
  EXPECT_NE(nameEditor->ClearData(), S_OK);
  EXPECT_NE(nameEditor->SetPosition(2), S_OK);

  // An import is refused before its importer is read.
  ComPtr<ICSVImport> importer;
  ASSERT_EQ(CreateCSVImport(importer.out()), S_OK);
  importer->CSVFile(Arg(u"/dev/null"));
  importer->SetColumnsName(Arg(u"name"), Arg(u"name"));
  LbStr report = nullptr;
  EXPECT_EQ(table->Import(importer.get(), &report), E_SEQUENCE_OPERATIONS);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(LastError(table.get()),
            "TGeoTableODBC.Import. A table read through ODBC cannot be changed. E_SEQUENCE_OPERATIONS");

  // Nothing reached the source or the catalogue.
  EXPECT_EQ(Scalar("SELECT string_agg(\"ID\" || ':' || \"NAME\" || ':' || \"DEPTH\", ' ' ORDER BY \"ID\") FROM "
                   "odbc_source"),
            "1:С-1:10.5 2:С-2:20");
  EXPECT_EQ(Scalar("SELECT count(*) FROM geotables") + Scalar("SELECT count(*) FROM geocolumns"), "00");
  EXPECT_EQ(Columns(table.get()), "ID/id:3:101 NAME/name:3:101 DEPTH/depth:3:101");
}

// Source tables under names that are no plain identifiers, on both drivers: every read
// names the table and its columns as the source lists them, quoted.
class OdbcListedNamesPg : public OdbcTablePg {
 protected:
  static constexpr std::string_view kTables[] = {"Holes", "Скважины", "Drill \"log\" 2"};

  static std::string Quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  static std::vector<std::string> SourceTables() {
    std::vector<std::string> sql;
    for (std::string_view t : kTables) {
      sql.push_back("DROP TABLE IF EXISTS " + Quoted(t));
      sql.push_back("CREATE TABLE " + Quoted(t) + " (\"Name\" text, \"Depth\" double precision)");
      sql.push_back("INSERT INTO " + Quoted(t) + " VALUES ('A', 5), ('B', 12.5), ('C', 20.5), (NULL, NULL)");
    }
    return sql;
  }

  // "name:depth" of the selected rows.
  static std::string Rows(IGeoTable* table) {
    std::string out;
    for (int32_t row = 0; row < table->GetRowCount(); ++row) {
      std::string line;
      for (std::u16string_view column : {u"Name", u"Depth"}) {
        ComPtr<IGeoColumn> c;
        if (table->ColumnByName(Arg(column), c.out()) != S_OK) return "no column " + Utf8(column);
        std::u16string value;
        c.As<ISystemColumnEditor>()->AsString(value, row);
        line += (line.empty() ? "" : ":") + Text(value);
      }
      out += (out.empty() ? "" : " ") + line;
    }
    return out;
  }
};

TEST_F(OdbcListedNamesPg, TablesAreReadPagedAndCountedUnderTheirListedNames) {
  {
    auto file = std::make_shared<lode::db::SqliteConnection>(lode::test::OdbcConfig().sqliteFile);
    for (const std::string& statement : SourceTables()) {
      Exec(statement);
      lode::db::Query q(file);
      q.SetSQL(statement);
      q.Execute();
    }
    file->Commit();
  }
  auto sqlite = MakeObject<TOdbc>();
  std::u16string msg;
  ASSERT_EQ(sqlite->ConnectDB(u"", u"", u"", u"lode_sqlite", msg), S_OK) << Text(msg);

  struct Source {
    const char* driver;
    IQueryBuilder* connector;
  };
  for (const Source& source : {Source{"psqlODBC", odbc_.get()}, Source{"SQLite", sqlite.get()}}) {
    for (std::string_view name : kTables) {
      SCOPED_TRACE(std::string(source.driver) + " " + std::string(name));
      auto table = Open(source.connector, Utf16(name));
      ASSERT_EQ(Columns(table.get()), "Name/name:3:101 Depth/depth:3:101");
      EXPECT_EQ(table->DBRowCount(), 4);

      // Conditions and orders name the columns as listed, in any letter case.
      struct Read {
        std::u16string_view condition, order;
        int32_t page, perPage;
        std::string rows;
        int32_t count;
      };
      const Read reads[] = {
          {u"( Depth > 10 )", u"Name", 0, 0, "B:12.5 C:20.5", 2},
          {u"( DEPTH > 10 )", u"depth DESC", 0, 0, "C:20.5 B:12.5", 2},
          {u"( name = \"O'x\" ) OR ( NAME IS NULL )", u"", 0, 0, "[NULL]:[NULL]", 1},
          {u"( Depth IS NOT NULL )", u"Depth DESC", 2, 1, "B:12.5", 3},
          {u"( Depth > 1 )", u"Name", 2, 2, "C:20.5", 3},
      };
      for (const Read& r : reads) {
        SCOPED_TRACE(Text(std::u16string(r.condition)) + " / " + Text(std::u16string(r.order)));
        auto filter = NewFilter(table.get());
        if (!r.condition.empty()) filter->SetSQLFilter(Arg(r.condition));
        if (!r.order.empty()) filter->SetSQLOrder(Arg(r.order));
        if (r.page > 0) filter->SetPage(r.page, r.perPage);
        ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
        ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
        EXPECT_EQ(Rows(table.get()), r.rows);
        EXPECT_EQ(table->DBRowCount(), r.count);
      }

      // Equality parts and listed columns take the listed names too.
      auto filter = NewFilter(table.get());
      filter->SetFilterByStr(Arg(u"NAME"), Arg(u"B"));
      filter->AddSelectColumn(Arg(u"depth"));
      filter->AddSelectColumn(Arg(u"Name"));
      ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
      ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
      EXPECT_EQ(Rows(table.get()), "B:12.5");

      // A text naming no column of the source is refused before anything is read.
      auto wrong = NewFilter(table.get());
      wrong->SetSQLFilter(Arg(u"( Deep > 10 )"));
      EXPECT_EQ(table->DBSetFilter(wrong.get()), E_SEQUENCE_OPERATIONS);
      EXPECT_EQ(LastError(table.get()),
                "TGeoTableEditor.DBSetFilter. Incorrect column name: ( Deep > 10 ). E_SEQUENCE_OPERATIONS");
    }
  }
}

// A column listed with upper-case letters outside ASCII reads its values (the table's
// column keeps the name lower-cased).
TEST_F(OdbcListedNamesPg, ColumnsNamedWithUpperCaseLettersOutsideAsciiReadTheirValues) {
  Exec(
      "DROP TABLE IF EXISTS \"Пробы\"; CREATE TABLE \"Пробы\" (\"ИМЯ\" text, \"ГЛУБИНА\" double precision); "
      "INSERT INTO \"Пробы\" VALUES ('А', 5), ('Б', 12.5), ('В', 20)");
  auto table = Open(odbc_.get(), u"Пробы");
  auto filter = NewFilter(table.get());
  filter->SetSQLFilter(Arg(u"( глубина > 10 )"));
  filter->SetSQLOrder(Arg(u"Имя"));
  ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
  ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
  std::string values;
  for (int32_t row = 0; row < table->GetRowCount(); ++row)
    for (std::u16string_view column : {u"ИМЯ", u"ГЛУБИНА"}) {
      ComPtr<IGeoColumn> c;
      ASSERT_EQ(table->ColumnByName(Arg(column), c.out()), S_OK) << Utf8(column);
      std::u16string value;
      c.As<ISystemColumnEditor>()->AsString(value, row);
      values += (values.empty() ? "" : " ") + Text(value);
    }
  EXPECT_EQ(values, "Б 12.5 В 20");
}

// ---- the client's order ----

// Samples of two holes, few values in every ordering column (NULLs among them) and stored
// against the order of their IDs: every order of the client, ascending and descending, on a
// text, a number and a user column, under a condition and a parent row, read a page at a
// time, gives every row once, ties by ID (by the rest of the kind's order where the order
// begins it), with the kind's index and without it.
TEST_F(DefaultOrderPg, PagesInTheClientsOrderHoldEveryRowOnce) {
  auto hole = NewTable(u"Holes", ggTableBorehole);
  auto samples = NewChild(hole.get(), u"Samples", ggTableBoreholeSample);
  NewColumn(samples.get(), u"au", gtdDouble);
  const std::string h = DBNameOf(hole.get()), t = DBNameOf(samples.get());
  Exec("INSERT INTO " + h + " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES " +
       "(1, 'С-1', 0, 0, 0, 100), (2, 'С-2', 0, 0, 0, 100)");
  Exec("INSERT INTO " + t + " (id, pid, borehole_name, col_from, col_before, au) OVERRIDING SYSTEM VALUE SELECT g, " +
       "1 + g % 2, (ARRAY['С-1', 'с-1', 'A-10', NULL])[1 + g % 4], (ARRAY[2.5, 0, NULL])[1 + g / 7 % 3], 1, " +
       "(ARRAY[0.1, NULL, 0.1, 3])[1 + g / 5 % 4] FROM generate_series(400, 1, -1) AS g; ANALYZE " + t);

  struct Case {
    std::u16string order;
    std::string sql;  // the same order as SQL, before the ID (with it where the order ends with it)
    std::u16string filter;  // a condition
    int32_t parent;  // a parent row, 0: none
  };
  const Case cases[] = {
      {u"au", "au", u"", 0},
      {u"au desc", "au DESC", u"", 0},
      // An order that begins the kind's order in one direction goes on with it.
      {u"borehole_name", "borehole_name, col_from, id", u"", 0},
      {u"BOREHOLE_NAME DESC", "borehole_name DESC, col_from DESC, id DESC", u"", 0},
      {u"borehole_name desc, col_from desc", "borehole_name DESC, col_from DESC, id DESC", u"( au > 0 )", 0},
      {u"col_from", "col_from", u"", 0},
      {u"col_from desc, au", "col_from DESC, au", u"( au > 0 )", 0},
      {u"borehole_name, col_from desc", "borehole_name, col_from DESC", u"", 2},
      {u"au desc, id desc", "au DESC, id DESC", u"", 0},  // an order that names the ID keeps it
  };
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with the index" : "without it");
    if (!indexed)
      Exec("DO $$DECLARE i text; BEGIN FOR i IN SELECT indexname FROM pg_indexes WHERE tablename = '" + t +
           "' AND indexname LIKE '%\\_id\\_ix' LOOP EXECUTE 'DROP INDEX ' || i; END LOOP; END$$");
    EXPECT_EQ(Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = '" + t + "' AND indexname LIKE '%\\_id\\_ix'"),
              indexed ? "1" : "0");
    for (const Case& c : cases) {
      SCOPED_TRACE(Utf8(c.order));
      std::string where = c.filter.empty() ? "" : " WHERE au > 0";
      if (c.parent) where = " WHERE pid = " + std::to_string(c.parent);
      const std::string tie = c.sql.ends_with("id DESC") || c.sql.ends_with("id") ? "" : ", id";
      const std::vector<int32_t> expected = Ids("SELECT id FROM " + t + where + " ORDER BY " + c.sql + tie);
      ASSERT_GT(expected.size(), 100u);
      for (const int32_t perPage : {7, 50}) {
        std::vector<int32_t> all, page;
        for (int32_t n = 1; n == 1 || !page.empty(); ++n) {
          auto filter = NewFilter(samples.get());
          filter->SetSQLOrder(Arg(c.order));
          if (!c.filter.empty()) filter->SetSQLFilter(Arg(c.filter));
          if (c.parent) filter->SetFilterByFK(c.parent);
          filter->SetPage(n, perPage);
          ASSERT_EQ(samples->DBSetFilter(filter.get()), S_OK) << LastError(samples.get());
          ASSERT_EQ(samples->DBSelect(), S_OK) << LastError(samples.get());
          page = SelectedIDs(samples.get());
          all.insert(all.end(), page.begin(), page.end());
        }
        EXPECT_EQ(all, expected) << perPage;
      }
    }
  }
}

// A distinct selection's pages in the order of its column, whether the client names it or not.
TEST_F(DefaultOrderPg, PagesOfDistinctValuesComeInTheOrderOfTheirColumn) {
  auto table = NewTable(u"Values");
  NewColumn(table.get(), u"v", gtdInteger);
  const std::string t = DBNameOf(table.get());
  Exec("INSERT INTO " + t + " (v) SELECT (g * 37) % 101 FROM generate_series(1, 2000) AS g; ANALYZE " + t);
  for (const std::u16string order : {u"", u"v", u"v desc"}) {
    SCOPED_TRACE(Utf8(order));
    std::string values;
    for (int32_t n = 1; n <= 6; ++n) {
      auto filter = NewFilter(table.get());
      filter->SetDistinct(Arg(u"v"));
      if (!order.empty()) filter->SetSQLOrder(Arg(order));
      filter->SetPage(n, 20);
      ASSERT_EQ(table->DBSetFilter(filter.get()), S_OK) << LastError(table.get());
      ASSERT_EQ(table->DBSelect(), S_OK) << LastError(table.get());
      ComPtr<IGeoColumn> v;
      ASSERT_EQ(table->ColumnByName(Arg(u"v"), v.out()), S_OK);
      for (int32_t row = 0; row < table->GetRowCount(); ++row)
        values += std::to_string(v.As<ISystemColumnEditor>()->AsInteger(row)) + " ";
    }
    std::string expected;
    for (int32_t i = 0; i <= 100; ++i) expected += std::to_string(order == u"v desc" ? 100 - i : i) + " ";
    EXPECT_EQ(values, expected);
  }
}

}  // namespace
}  // namespace lode::engine
