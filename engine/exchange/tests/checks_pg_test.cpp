// The data checks in process: the grouping of flagged rows, and no check object left
// behind, whether it is released before or after its run and whether the run failed.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/tests/test_connector.h"
#include "exchange/table_check.h"
#include "lode/test/pg.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine {
namespace {

using outside::Exec;
using test::LastError;

const GUID kProject = lode::MakeGuid("22222222-2222-2222-2222-222222222222");

// FlaggedRowGroups appends to the array it is handed, so "kept" stays first. Groups follow runs of
// equal parents: items 10 and 11 share parent 1 and form one group, parent 2 opens a second group,
// and parent 1 seen again opens a third rather than joining the first, which gives Groups() == 3.
TEST(FlaggedRowGroups, RunsOfEqualParentsFormTheGroups) {
  Json result = Json::array();
  result.push_back("kept");
  FlaggedRowGroups groups(result, "Samples");
  auto item = [](int32_t id) {
    Json j = JsonObject(1);
    j["ID"] = id;
    return j;
  };
  groups.Add(1, "A", item(10));
  groups.Add(1, "A", item(11));
  groups.Add(2, "B", item(20));
  groups.Add(1, "A", item(12));  // a parent met again opens a group of its own
  EXPECT_EQ(groups.Groups(), 3u);
  EXPECT_EQ(WriteJson(result, JsonStyle::Compact),
            R"(["kept",{"ID":1,"Name":"A","Samples":[{"ID":10},{"ID":11}]},{"ID":2,"Name":"B","Samples":[{"ID":20}]},)"
            R"({"ID":1,"Name":"A","Samples":[{"ID":12}]}])");
}

// The base fixture supplies Live(), which ChecksLeaveNothingBehind reads once the table and
// project are gone.
class ChecksPg : public test::LiveObjects {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();  // before the count starts: it lives as long as the fixture
    LiveObjects::SetUp();
    // Empties the catalogue rows and drops every public table whose name starts with "geo_", so
    // each test builds its tables afresh. The backslash makes LIKE match the underscore literally
    // instead of as any character.
    Exec(
        "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;"
        "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
        "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; END "
        "LOOP; END$$;");
    // The project row must exist under kProject before the table record below refers to that
    // project.
    ASSERT_EQ(test::StoreProjectRow(pg_.get(), kProject), S_OK);
    project_ = MakeObject<test::TTestProject>(kProject);
    const catalogue::TTableData data =
        test::TableRecord(project_->Interface<IGeoInterface>(), kProject, lode::NewGuid(),
                          catalogue::NewFreeTableDBName(pg_.get(), ggTableBorehole), ggTableBorehole, u"Скважины");
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), pg_.get(), data);
    // CreateTableObject only makes the object; CreateDB creates its database table, and LastError
    // carries the engine's text when that fails.
    ASSERT_EQ(table.As<ISystemTableEditor>()->CreateDB(), S_OK) << LastError(table.get());
    holes_ = table.As<IGeoTableEditor>();
    ComPtr<IGeoTable> samples, inclin;
    // The child tables are created only when the lookup finds no sample table yet. When they are
    // created, inclin is made alongside samples but is not used further.
    if (holes_->ChildTableByGroup(ggTableBoreholeSample, 0, samples.out()) != S_OK) {
      ASSERT_EQ(holes_->NewChildTable(test::Arg(u"Пробы"), ggTableBoreholeSample, samples.out()), S_OK);
      ASSERT_EQ(holes_->NewChildTable(test::Arg(u"Инклинометрия"), ggTableBoreholeInclin, inclin.out()), S_OK);
    }
    samplesName_ = test::DBNameOf(samples.get());
    // OVERRIDING SYSTEM VALUE lets the fixed id 1 go into an identity column, so the samples' pid
    // can point at this hole.
    Exec("INSERT INTO " + test::DBNameOf(holes_.get()) +
         " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES (1, 'A', 0, 0, 0, 10)");
    // Hole 1 gets two samples with the intervals 0–5 and 4–12. Check 3 flags both of them, as the
    // result in DoubleAndIntegerInputsLeaveOneBit shows.
    Exec("INSERT INTO " + samplesName_ +
         " (id, pid, borehole_name, sample_number, col_from, col_before) OVERRIDING SYSTEM VALUE VALUES "
         "(1, 1, 'A', '1', 0, 5), (2, 1, 'A', '2', 4, 12)");
  }
  // The table and project are released before the base TearDown runs, so these references are not
  // still held when it does. pg_ stays, since it was opened before the count began.
  void TearDown() override {
    holes_.reset();
    project_.reset();
    LiveObjects::TearDown();
  }

  ComPtr<TPostgreSQL> pg_;
  ComPtr<test::TTestProject> project_;
  ComPtr<IGeoTableEditor> holes_;
  std::string samplesName_;
};

TEST_F(ChecksPg, ChecksLeaveNothingBehind) {
  // Released before its run, after a run that found something, and after a refused one;
  // the last one outlives the table it checks.
  for (int32_t number = 1; number <= 9; ++number) {
    ComPtr<IGeoTableCheck> check;
    ASSERT_EQ(holes_->NewCheck(number, check.out()), S_OK);
  }
  // Checks 3 and 7 run to a result, and that result is read before the check is released.
  for (int32_t number : {3, 7}) {
    ComPtr<IGeoTableCheck> check;
    ASSERT_EQ(holes_->NewCheck(number, check.out()), S_OK);
    ASSERT_EQ(check->RunCheck(), S_OK) << LastError(check.get());
    lode::BStr text;
    EXPECT_EQ(check->GetResultJson(text.out()), S_OK);
  }
  // With col_from gone from the samples table, the next run of check 3 fails with E_EXCEPT.
  Exec("ALTER TABLE " + samplesName_ + " DROP COLUMN col_from");
  ComPtr<IGeoTableCheck> check;
  ASSERT_EQ(holes_->NewCheck(3, check.out()), S_OK);
  EXPECT_EQ(check->RunCheck(), E_EXCEPT);
  // Once these two are released, only the failed check still refers to the table.
  holes_.reset();
  project_.reset();
  EXPECT_GT(Live(), 0);  // the check holds the table
  // The check is released last, so nothing is left alive for the fixture's TearDown.
  check.reset();
}

TEST_F(ChecksPg, DoubleAndIntegerInputsLeaveOneBit) {
  ComPtr<IGeoTableCheck> check;
  ASSERT_EQ(holes_->NewCheck(3, check.out()), S_OK);
  // Reaches the object behind the interface so that its flag bits can be read directly.
  auto* core = dynamic_cast<TTableCheckCore*>(ComObject::FromInterface(check.get()));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->Flags(), 0u);
  check->SetCheckDouble(1.5);
  // Setting the integer input after the double one leaves only kCheckInteger set. The next call
  // shows that the reverse also holds.
  check->SetCheckInteger(2);
  EXPECT_EQ(core->Flags(), uint32_t{kCheckInteger});
  check->SetCheckDouble(2.5);
  EXPECT_EQ(core->Flags(), uint32_t{kCheckDouble});
  // The result bits come with a result and stay.
  ASSERT_EQ(check->RunCheck(), S_OK) << LastError(check.get());
  EXPECT_EQ(core->Flags(), uint32_t{kCheckDouble | kCheckResult | kCheckResultArray});
  // An input set after a run keeps kCheckResult and kCheckResultArray; only the input bit changes.
  check->SetCheckInteger(3);
  EXPECT_EQ(core->Flags(), uint32_t{kCheckInteger | kCheckResult | kCheckResultArray});
  lode::BStr text;
  EXPECT_EQ(check->GetResult(text.out()), S_OK);
  // Both flagged samples are grouped under hole 1, each with its own error number.
  EXPECT_EQ(text.utf8(),
            R"([{"ID":1,"Name":"A","Samples":[{"ID":1,"Number":"1","Error":1},{"ID":2,"Number":"2","Error":2}]}])");
}

}  // namespace
}  // namespace lode::engine
