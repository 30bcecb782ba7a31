// Table kinds as a host sees them through the built library (dlopen): the kinds a project
// makes with their child tables, rows read through the kind interfaces, and borehole
// points through the export GetInclinPointCoord in the project's angle convention, also
// after the project changes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Conn;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::NameOf;
using lode::test::Take;
using lode::test::WriteDB;

// Resolves GetInclinPointCoord only on the first call; the function-local static keeps the bound
// pointer for every later test in the process.
PFN_GetInclinPointCoord InclinPoint() {
  static const PFN_GetInclinPointCoord bound = [] {
    Lib();  // loaded once; the same library answers the name
    const lode::DynLib lib = lode::DynLib::Open(LODEBASE_PATH);
    return lib.Get<PFN_GetInclinPointCoord>("GetInclinPointCoord");
  }();
  return bound;
}

// "name:kind" of each child table.
std::string Children(IGeoTable* table) {
  Ref<IGeoTables> children;
  if (table->GetChildTables(children.out()) != S_OK) return "<none>";
  std::string out;
  for (int32_t i = 0; i < children->Count(); ++i) {
    Ref<IGeoTable> child;
    EXPECT_EQ(children->GetTable(i, child.out()), S_OK);
    // Starts at 0 so that a child whose GetGroup fails shows as ":0" rather than as garbage.
    uint8_t group = 0;
    child->GetGroup(&group);
    out += (out.empty() ? "" : " ") + NameOf(child.get()) + ":" + std::to_string(group);
  }
  return out;
}

class KindsHost : public ::testing::Test {
 protected:
  // Clears the engine tables, technical projects included, so every test starts from an empty
  // catalogue; a failed connection or project stops the test before project_ is used.
  void SetUp() override {
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    ASSERT_EQ(session_->NewProject(Arg("Участок"), project_.out()), S_OK) << LastError(session_.get());
  }

  // On failure it records a non-fatal failure and returns an empty Ref, so callers check it with
  // ASSERT_TRUE before use.
  Ref<IGeoTable> New(const std::string& name, uint8_t group) {
    Ref<IGeoTable> table;
    EXPECT_EQ(project_->New(Arg(name), group, table.out()), S_OK) << LastError(project_.get());
    return table;
  }

  Ref<IGeoFilter> Filter() {
    Ref<IGeoFilter> filter;
    EXPECT_EQ(session_->NewFilter(filter.out()), S_OK);
    return filter;
  }

  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
};

TEST_F(KindsHost, ProjectsMakeEachKindWithItsChildTables) {
  struct Case {
    uint8_t group;
    std::string children;
    std::vector<uint8_t> onRequest;
  };
  // The children are the tables the project makes together with the top-level table; each
  // onRequest kind is then added with NewChildTable and must report the group it was asked for.
  for (const Case& c : std::vector<Case>{
           {ggTableBook, "<none>", {}},  // no child tables at all
           {ggTableBorehole,
            "инклинометрия скважин:21 пробы скважин:22",
            {ggTableSampleSpotIntervals, ggTableBoreholeDangerZone, ggTableBoreholeGeophysics}},
           {ggTableWorking, "пробы выработок:31", {ggTableSampleSpotCoordinates}},
           {ggTableTrench, "пикеты траншеи:41 пробы траншеи:42", {ggTableTrenchSampleSpot, ggTableTrenchDangerZone}},
       }) {
    SCOPED_TRACE(static_cast<int>(c.group));
    // The group number goes into the name so that each case's top-level table is named
    // differently.
    Ref<IGeoTable> table = New("Таблица " + std::to_string(c.group), c.group);
    ASSERT_TRUE(table);
    EXPECT_EQ(Children(table.get()), c.children);
    auto editor = table.As<IGeoTableEditor>();
    for (uint8_t kind : c.onRequest) {
      Ref<IGeoTable> child;
      ASSERT_EQ(editor->NewChildTable(Arg("Дочерняя " + std::to_string(kind)), kind, child.out()), S_OK)
          << LastError(editor.get());
      uint8_t group = 0;
      child->GetGroup(&group);
      EXPECT_EQ(group, kind);
    }
  }
  // Each answers its own interface, and only that one.
  Ref<IGeoTable> trench, picket, spot;
  // Index 0 takes the first trench table of the project, which is the one made in the loop above.
  ASSERT_EQ(project_->TableByGroup(ggTableTrench, 0, trench.out()), S_OK);
  EXPECT_TRUE(trench.As<ITrench>());
  EXPECT_FALSE(trench.As<IBorehole>());
  ASSERT_EQ(trench->ChildTableByGroup(ggTableTrenchPicet, 0, picket.out()), S_OK);
  EXPECT_TRUE(picket.As<ITrenchPicet>());
  ASSERT_EQ(trench->ChildTableByGroup(ggTableTrenchSampleSpot, 0, spot.out()), S_OK);
  EXPECT_TRUE(spot.As<ITrenchSampleSpot>());
  EXPECT_FALSE(spot.As<ITrenchSample>());
}

TEST_F(KindsHost, TheExportFollowsTheProjectsAngleConvention) {
  // A borehole table comes with its inclinometry child, so ChildTableByGroup finds it without
  // NewChildTable.
  Ref<IGeoTable> holes = New("Скважины", ggTableBorehole);
  Ref<IGeoTable> inclin;
  ASSERT_EQ(holes->ChildTableByGroup(ggTableBoreholeInclin, 0, inclin.out()), S_OK);
  // A new project stores angles in convention 1 (0 = level, -90 = straight down): down 10,
  // then east.
  Exec("INSERT INTO " + DBNameOf(holes.get()) +
       " (borehole_name, x, y, z, col_length) VALUES ('A', 100, 200, 300, 30)");
  // Trace in convention 1: the collar is at (100, 200, 300); depth 0 points straight down (-90)
  // and depth 10 points level to the east (azimuth 90, corner 0). At depth 15 the point has gone
  // down 10 to z 290 and then 5 east, giving x 105.
  Exec("INSERT INTO " + DBNameOf(inclin.get()) +
       " (pid, borehole_name, depth, azimuth, corner) VALUES (1, 'A', 0, 0, -90), (1, 'A', 10, 90, 0), "
       "(1, 'A', 20, 90, 0)");
  auto borehole = holes.As<IBorehole>();
  auto stations = inclin.As<IBoreholeInclin>();
  ASSERT_TRUE(borehole && stations);

  // The export reads whatever the two tables last selected, so each call first selects borehole
  // row 1 and its stations by FK, ordered by depth.
  auto point = [&](double l, double* x, double* y, double* z) {
    Ref<IGeoFilter> one = Filter(), byDepth = Filter();
    one->SetFilterByInt(Arg("ID"), 1);
    byDepth->SetFilterByFK(1);
    byDepth->SetSQLOrder(Arg("depth ASC"));
    EXPECT_EQ(holes->DBSetFilter(one.get()), S_OK);
    EXPECT_EQ(holes->DBSelect(), S_OK);
    EXPECT_EQ(inclin->DBSetFilter(byDepth.get()), S_OK);
    EXPECT_EQ(inclin->DBSelect(), S_OK);
    return InclinPoint()(0, borehole.get(), stations.get(), l, x, y, z);
  };
  auto expectEastOf = [&](double l, double east) {
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(point(l, &x, &y, &z), S_OK) << l;
    EXPECT_NEAR(x, 100 + east, 1e-9) << l;
    EXPECT_NEAR(y, 200, 1e-9) << l;
    EXPECT_NEAR(z, 290, 1e-9) << l;
  };
  expectEastOf(15, 5);
  // The sentinel 7 is passed as all three outputs; a negative depth must return S_FALSE and leave
  // it untouched.
  double x = 7;
  EXPECT_EQ(point(-1, &x, &x, &x), S_FALSE);
  EXPECT_EQ(x, 7);
  // A missing stations interface is also answered with S_FALSE rather than a crash.
  EXPECT_EQ(InclinPoint()(0, borehole.get(), nullptr, 5, &x, &x, &x), S_FALSE);

  // The project moves to convention 0: the stored angles are rewritten with it, the point
  // stays where it is.
  Ref<IGeoParams> params;
  ASSERT_EQ(project_->GetParams(params.out()), S_OK);
  // conv1 = conv0 - 90, so the stored -90, 0, 0 become 0, 90, 90 in convention 0; this is checked
  // below, ordered by depth.
  params->SetInteger(Arg("inclinangle"), 0);
  ASSERT_EQ(WriteDB(project_.get()), S_OK) << LastError(project_.get());
  EXPECT_EQ(lode::test::Query(
                Conn(), "SELECT string_agg(corner::text, ' ' ORDER BY depth) FROM " + DBNameOf(inclin.get()))[0][0]
                .value_or(""),
            "0 90 90");
  // The tables' project holds the new convention, and so does the database.
  Ref<IGeoProject> owner;
  // The parameter is read back through the project that the table itself holds, not through
  // project_, to show that both see the same convention.
  ASSERT_EQ(inclin->GetProject(owner.out()), S_OK);
  Ref<IGeoParams> seen;
  ASSERT_EQ(owner->GetParams(seen.out()), S_OK);
  int32_t angle = -1;
  EXPECT_EQ(seen->GetInteger(Arg("inclinangle"), &angle), S_OK);
  EXPECT_EQ(angle, 0);
  // The stored parameter JSON must carry the new value, not just the in-memory parameters.
  EXPECT_NE(lode::test::Query(Conn(), "SELECT gpr_json FROM geoparams WHERE gpr_json LIKE '%inclinangle%'")[0][0]
                .value_or("")
                .find("\"inclinangle\": 0"),
            std::string::npos);
  // The rewritten corners describe the same path. Depth 25 lies past the last station at 20, so
  // the hole keeps going east: 15 east, x 115.
  expectEastOf(15, 5);
  expectEastOf(25, 15);
}

}  // namespace
