// The journal, rollback, protocol, active sessions and locks of the directory library's
// connector, through the built library against seeded tables of the test cluster.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cmath>
#include <optional>

#include <lode/test/pg.h>

#include "library.h"

namespace {

namespace pgtest = lode::test;
using wardlock::RVKJournalEventFilter;
using wardlock::RVKProtocolEventFilter;

// Exercises the connector's journal, rollback, session protocol, active-session and lock calls
// against a database the test cluster creates for each test, seeding rows through superuser SQL
// and then checking both the connector's answers and the tables it leaves behind. A fixture
// registers a Recorder for the library's message sinks before each test and detaches it after, so
// a test can scan everything the library reported. Helpers turn calendar times into OLE dates for
// filters, quote text as SQL literals for seeding, and read the first cell of a query for checks.
// Every test connects through Connected as the cluster's ordinary user.
std::string Server() { return pgtest::Server().host + ":" + std::to_string(pgtest::Server().port); }

// The OLE date of a local date and time.
double Ole(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  // Days from civil (proleptic Gregorian), then from 1899-12-30.
  y -= m <= 2;
  // Moving January and February to the end of the previous year (above) puts the leap day last, so
  // every 400-year era has the same 146097 days; era is floored for negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day of the year counted from March 1: for m = 3, d = 1 the term is (153*0+2)/5 = 0; January is
  // shifted by 9, giving (1530+2)/5 = 306.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example: Ole(1970, 1, 1) gives y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080,
  // and 4*146097 + 135080 - 719468 = 0.
  const long days = era * 146097L + doe - 719468L;  // since 1970-01-01
  // 25569 is the day count from 1899-12-30 to 1970-01-01, so that date becomes 25569.0; a time of
  // 10:00 adds 36000/86400, about 0.4167, as the fraction of a day.
  return static_cast<double>(days + 25569) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

// Doubles each single quote so the text can be pasted into SQL as a string literal: colXa' becomes
// 'colXa'''.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Runs as the superuser and answers the first column of the first row, or nullopt when there is no
// row or no column.
std::optional<std::string> One(const std::string& db, const std::string& sql) {
  auto rows = pgtest::Query(pgtest::SuperConnInfo(db), sql);
  return rows.empty() || rows[0].empty() ? std::nullopt : rows[0][0];
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs GetConnector resolved from the built library, so the fixture stops here
    // when it is missing.
    ASSERT_TRUE(wardlock::test::Lib().getConnector);
    recorder_ = std::make_shared<wardlock::test::Recorder>();
    // Each message the library emits during the test lands in recorder_, which a test can scan
    // afterwards.
    wardlock::test::RegisterSinks(recorder_);
  }
  // Registering null detaches all four sinks, so later library calls no longer report to this
  // test's recorder.
  void TearDown() override { wardlock::test::RegisterSinks(nullptr); }

  // Connects as the cluster's ordinary user and returns the connector even when Connect fails; the
  // failure and its error text are only recorded.
  static std::shared_ptr<wardlock::IVKConnectDB> Connected(const std::string& db) {
    auto c = wardlock::test::NewConnector();
    std::string error;
    EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error),
              0)
        << error;
    return c;
  }

  // One journal row through the schema's own writer, at a chosen time; answers its id.
  static std::string Event(const std::string& db, int type, const std::string& user, const std::string& object,
                           const std::string& category, const std::string& project, const std::string& time,
                           const std::string& guid = "NULL") {
    // write_actionlogs answers the new id. The fixed 7 becomes the event's object id, and guid is
    // pasted in unquoted, so callers pass either NULL or a quoted uuid literal.
    const auto id =
        One(db, "SELECT write_actionlogs(" + std::to_string(type) + "::smallint, " + Literal(user) + ", " +
                    Literal(object) + ", " + Literal(category) + ", " + Literal(project) + ", 7, " + guid + ")");
    // act_time is overwritten so each event gets a fixed, ordered moment for the period filters
    // and cutoffs below.
    pgtest::Exec(pgtest::SuperConnInfo(db), "UPDATE actionlogs SET act_time = '" + time + "' WHERE id_action = " + *id);
    return *id;
  }

  // Runs the filter and returns the action ids in the order the list holds them; a null list gives
  // no ids.
  static std::vector<std::string> Ids(wardlock::IVKConnectDB& c, RVKJournalEventFilter filter) {
    std::shared_ptr<wardlock::IVKEventJournalList> events;
    EXPECT_EQ(c.GetJournalEvents(filter, events), 0);
    std::vector<std::string> ids;
    for (int i = 0; events && i < events->Count(); ++i) {
      std::shared_ptr<wardlock::IVKEventJournalInfo> e;
      EXPECT_EQ(events->Get(i, e), 0);
      ids.push_back(std::to_string(e->GetActionID()));
    }
    return ids;
  }

  std::shared_ptr<wardlock::test::Recorder> recorder_;
};

// Bits 1 to 5, one per action type. Type n is selected by 1 << n, as the cases below pair 4 with
// type 2 and 32 with type 5; the value is 62.
constexpr uint8_t kAllTypes = 2 | 4 | 8 | 16 | 32;

TEST_F(JournalTest, FiltersSelectEventsByBoundValuesOnly) {
  const std::string db = pgtest::CreateDatabase();
  const std::string e1 = Event(db, 1, "ivan", "tab%1", "geotables", "P1", "2024-03-01 10:00:00");
  const std::string e2 = Event(db, 2, "petr", "tabX1", "geotables", "P2", "2024-03-02 10:00:00");
  const std::string e3 = Event(db, 3, "ivan", "col_a", "geocolumns", "P1", "2024-03-03 10:00:00");
  const std::string e4 = Event(db, 4, "Ivan", "Col\\b", "geoprojects", "P1", "2024-03-04 10:00:00");
  const std::string e5 = Event(db, 5, "petr", "colXa'", "users", "P2", "2024-03-05 10:00:00");
  auto c = Connected(db);

  struct Case {
    const char* name;
    RVKJournalEventFilter filter;
    std::vector<std::string> ids;
  };
  // Every case starts from a filter that selects all five types, so each case changes only what it
  // tests.
  auto with = [](auto change) {
    RVKJournalEventFilter f;
    f.EventTypes = kAllTypes;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"insert", with([](auto& f) { f.EventTypes = wardlock::ActionBit(wardlock::atInsert); }), {e1}},
      {"update", with([](auto& f) { f.EventTypes = 4; }), {e2}},
      {"delete", with([](auto& f) { f.EventTypes = 8; }), {e3}},
      {"approval", with([](auto& f) { f.EventTypes = 16; }), {e4}},
      {"withdrawal", with([](auto& f) { f.EventTypes = 32; }), {e5}},
      {"none", with([](auto& f) { f.EventTypes = 0; }), {}},
      {"all", with([](auto&) {}), {e1, e2, e3, e4, e5}},
      {"period, both edges inclusive",
       with([](auto& f) {
         // From equals e2's time exactly and To equals e3's time exactly, so both ends must be
         // inclusive for the two events to come back.
         f.UsePeriod = true;
         f.EventDateTimeFrom = Ole(2024, 3, 2, 10, 0, 0);
         f.EventDateTimeTo = Ole(2024, 3, 3, 10, 0, 0);
       }),
       {e2, e3}},
      {"period a second short",
       with([](auto& f) {
         f.UsePeriod = true;
         // Moving each edge one second inward leaves an empty range between the two events.
         f.EventDateTimeFrom = Ole(2024, 3, 2, 10, 0, 1);
         f.EventDateTimeTo = Ole(2024, 3, 3, 9, 59, 59);
       }),
       {}},
      {"category",
       with([](auto& f) {
         f.UseCat = true;
         // Category id 2 picks both geotables events, so the id names the category, not the action
         // type.
         f.ObjTypeId = 2;
       }),
       {e1, e2}},
      {"user, exact",
       with([](auto& f) {
         f.UseUsername = true;
         // The match is exact and case-sensitive: e4's user Ivan is not returned.
         f.Username = "ivan";
       }),
       {e1, e3}},
      {"project",
       with([](auto& f) {
         f.UseProject = true;
         f.Project = "P2";
       }),
       {e2, e5}},
      {"name with %",
       with([](auto& f) {
         f.UseObjName = true;
         // Only e1's tab%1 contains a literal percent sign; as a wildcard it would match every
         // name.
         f.ObjName = "%";
       }),
       {e1}},
      {"name with _",
       with([](auto& f) {
         f.UseObjName = true;
         // This matches col_a but not colXa', so the underscore is matched literally.
         f.ObjName = "_a";
       }),
       {e3}},
      {"name with \\",
       with([](auto& f) {
         f.UseObjName = true;
         // A lone backslash matches only e4's Col\b.
         f.ObjName = "\\";
       }),
       {e4}},
      {"name with '",
       with([](auto& f) {
         f.UseObjName = true;
         // The quote travels as data; only e5's colXa' contains a'.
         f.ObjName = "a'";
       }),
       {e5}},
      {"name in another case",
       with([](auto& f) {
         f.UseObjName = true;
         // Object names match without regard to case: TAB finds tab%1 and tabX1.
         f.ObjName = "TAB";
       }),
       {e1, e2}},
      {"flags off ignore the texts",
       with([](auto& f) {
         // Texts set while their Use flags stay false must not narrow the result.
         f.Username = "nobody";
         f.Project = "nowhere";
         f.ObjName = "nothing";
       }),
       {e1, e2, e3, e4, e5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Ids(*c, k.filter), k.ids);
  }
  // Scans every reported line, statement texts included, for two of the filter values used above.
  for (const auto& line : recorder_->Lines()) {
    EXPECT_EQ(line.find("ivan"), std::string::npos) << line;  // values are bound, never written in
    EXPECT_EQ(line.find("TAB"), std::string::npos) << line;
  }

  // One event's values as read.
  RVKJournalEventFilter one = with([](auto& f) { f.EventTypes = 8; });
  std::shared_ptr<wardlock::IVKEventJournalList> events;
  ASSERT_EQ(c->GetJournalEvents(one, events), 0);
  std::shared_ptr<wardlock::IVKEventJournalInfo> e;
  ASSERT_EQ(events->Get(0, e), 0);
  // The action type comes back as its display name; type 3 is the one that bit 8 selects.
  EXPECT_EQ(e->GetActType(), "Удаление");
  EXPECT_EQ(e->GetUserName(), "ivan");
  EXPECT_EQ(e->GetObjName(), "col_a");
  EXPECT_EQ(e->GetObjType(), "geocolumns");
  EXPECT_EQ(e->GetObjTypeID(), 3);
  // Read back as an OLE date, matching the act_time that Event set.
  EXPECT_DOUBLE_EQ(e->GetActTime(), Ole(2024, 3, 3, 10));
  EXPECT_EQ(e->GetProject(), "P1");
  EXPECT_EQ(e->GetObjectID(), 7);
  // Event was given no guid; the reader reports the guid as null and the event as not revertible.
  EXPECT_TRUE(e->GetObjGUIDIsNull());
  EXPECT_FALSE(e->GetCanBeReverted());

  wardlock::TJourProjectList projects;
  ASSERT_EQ(c->GetJournalProjects(projects), 0);
  // Each project appears once, although P1 has three events and P2 has two.
  EXPECT_EQ(projects, (wardlock::TJourProjectList{"P1", "P2"}));
  std::shared_ptr<wardlock::IVKLogEventObjectTypeList> types;
  ASSERT_EQ(c->GetLogEventObjectTypes(types), 0);
  // Five object types are read from the schema; lookups work either by display name or by table
  // name.
  ASSERT_EQ(types->Count(), 5);
  std::shared_ptr<wardlock::IVKLogEventObjectType> type;
  ASSERT_EQ(types->FindByName("Колонки", type), 0);
  EXPECT_EQ(type->GetID(), 3);
  ASSERT_EQ(types->FindByObjectType("users", type), 0);
  std::string method = "stale";
  // users has no restore method: the call answers 1 and clears method instead of leaving the old
  // value.
  EXPECT_EQ(type->GetRestoreMethod(method), 1);
  EXPECT_EQ(method, "");
  ASSERT_EQ(types->FindByObjectType("geotables", type), 0);
  EXPECT_EQ(type->GetRestoreMethod(method), 0);
  EXPECT_EQ(method, "backup_geotables");
  // A lookup that finds nothing answers 1 and resets the out pointer to null.
  EXPECT_EQ(types->FindByName("Нет такой", type), 1);
  EXPECT_EQ(type, nullptr);
}

TEST_F(JournalTest, RollbacksWriteTheNewestBackupBackOrSayWhyNot) {
  const std::string db = pgtest::CreateDatabase();
  // The uuid literals keep their quotes because Event and the INSERTs paste them into SQL as they
  // are.
  const std::string guid = "'6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d001'";
  const std::string gone = "'6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d002'";
  // Only guid exists in geoprojects; gone never does, as though its delete had already run.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO geoprojects (gp_id, gp_name, gp_position) VALUES (" + guid + ", 'Now', 9)");
  const std::string updated = Event(db, 2, "ivan", "Now", "geoprojects", "P", "2024-03-01 10:00:00", guid);
  const std::string deleted = Event(db, 3, "ivan", "Gone", "geoprojects", "P", "2024-03-01 11:00:00", gone);
  const std::string inserted = Event(db, 1, "ivan", "Now", "geoprojects", "P", "2024-03-01 12:00:00", guid);
  const std::string unbacked = Event(db, 2, "ivan", "Now", "geoprojects", "P", "2024-03-01 13:00:00", guid);
  const std::string user = Event(db, 2, "ivan", "u", "users", "P", "2024-03-01 14:00:00");
  // updated gets two backups, Older at 09:00 and Earlier at 09:30; deleted and inserted get one
  // each; unbacked and user get none.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO backup_geoprojects (id_action, backup_time, gp_id, gp_name, gp_position) VALUES "
               "(" +
                   updated + ", '2024-03-01 09:00:00', " + guid +
                   ", 'Older', 1), "
                   "(" +
                   updated + ", '2024-03-01 09:30:00', " + guid +
                   ", 'Earlier', 2), "
                   "(" +
                   deleted + ", '2024-03-01 10:30:00', " + gone +
                   ", 'Gone', 3), "
                   "(" +
                   inserted + ", '2024-03-01 11:30:00', " + guid + ", 'Inserted', 4)");
  auto c = Connected(db);

  RVKJournalEventFilter all;
  all.EventTypes = kAllTypes;
  std::shared_ptr<wardlock::IVKEventJournalList> events;
  ASSERT_EQ(c->GetJournalEvents(all, events), 0);
  ASSERT_EQ(events->Count(), 5);
  // The list follows the order in which the events were written: the three with backup rows are
  // revertible, while the unbacked update and the users event are not.
  const bool revertible[] = {true, true, true, false, false};
  for (int i = 0; i < 5; ++i) {
    std::shared_ptr<wardlock::IVKEventJournalInfo> e;
    ASSERT_EQ(events->Get(i, e), 0);
    EXPECT_EQ(e->GetCanBeReverted(), revertible[i]) << i;
  }

  struct Case {
    std::string name, action, method;
    int32_t result;
    bool restored;
    std::string message;  // a part of it
  };
  // A wrong method or an unknown action fails with 1. An event that cannot be restored still
  // answers 0, with Restored false and a reason. The update case comes last, so each earlier case
  // can check that the row still reads Now.
  const Case cases[] = {
      {"another category's method", updated, "backup_geotables", 1, false, "не является методом категории"},
      {"a category without one", user, "backup_users", 1, false, "не является методом категории"},
      {"an unknown action", "999999", "backup_geoprojects", 1, false, "нет в журнале"},
      {"an insert", inserted, "backup_geoprojects", 0, false, "вставкой"},
      {"no backup row", unbacked, "backup_geoprojects", 0, false, "Резервной копии действия нет"},
      {"a deleted row", deleted, "backup_geoprojects", 0, false, "не восстанавливается"},
      {"an update", updated, "backup_geoprojects", 0, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::shared_ptr<wardlock::IVKRollbackBackupInfo> info;
    EXPECT_EQ(c->RollbackAction(std::stoi(k.action), k.method, info), k.result);
    // info is filled on every path, failures included.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetRestored(), k.restored);
    EXPECT_NE(info->GetMessage().find(k.message), std::string::npos) << info->GetMessage();
    if (!k.restored) {
      EXPECT_EQ(One(db, "SELECT gp_name FROM geoprojects WHERE gp_id = " + guid), "Now");
    }
  }
  // The newest backup copy came back; the deleted row was not made again.
  EXPECT_EQ(One(db, "SELECT gp_name || ':' || gp_position FROM geoprojects WHERE gp_id = " + guid), "Earlier:2");
  EXPECT_EQ(One(db, "SELECT count(*) FROM geoprojects WHERE gp_id = " + gone), "0");
}

TEST_F(JournalTest, OldEventsGoWithTheirBackupsAndTheDepthIsKept) {
  const std::string db = pgtest::CreateDatabase();
  const std::string guid = "'6f1c7a52-3a0e-4f55-9a43-0a2b6cf5d003'";
  // One event is a second before the cutoff and the other is exactly on it; the cutoff is strict,
  // so only old goes.
  const std::string old = Event(db, 2, "ivan", "a", "geoprojects", "P", "2024-02-29 23:59:59", guid);
  const std::string edge = Event(db, 2, "ivan", "b", "geoprojects", "P", "2024-03-01 00:00:00", guid);
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO backup_geoprojects (id_action, gp_id, gp_name) VALUES (" + old +
                                              ", " + guid + ", 'x'), (" + edge + ", " + guid + ", 'y')");
  auto c = Connected(db);
  // Ole(2024, 3, 1) is midnight. Deleting the event also deletes its backup_geoprojects row.
  EXPECT_EQ(c->DeleteJournalOlderThan(Ole(2024, 3, 1)), 0);
  EXPECT_EQ(One(db, "SELECT string_agg(id_action::text, ',') FROM actionlogs"), edge);
  EXPECT_EQ(One(db, "SELECT string_agg(id_action::text, ',') FROM backup_geoprojects"), edge);

  int32_t depth = -1;
  EXPECT_EQ(c->GetRollbackDepth(depth), 0);
  EXPECT_EQ(depth, 10);  // the schema's default
  int32_t set = 25;
  EXPECT_EQ(c->SetRollbackDepth(set), 0);
  EXPECT_EQ(c->GetRollbackDepth(depth), 0);
  EXPECT_EQ(depth, 25);
  set = -1;
  // A negative depth is refused with 1, and the stored 25 stays.
  EXPECT_EQ(c->SetRollbackDepth(set), 1);
  EXPECT_EQ(c->GetRollbackDepth(depth), 0);
  EXPECT_EQ(depth, 25);

  // Below the journal's schema version: empty answers, no depth.
  auto v50 = Connected(pgtest::DatabaseAtVersion(50));
  RVKJournalEventFilter all;
  all.EventTypes = kAllTypes;
  EXPECT_TRUE(Ids(*v50, all).empty());
  std::shared_ptr<wardlock::IVKLogEventObjectTypeList> types;
  ASSERT_EQ(v50->GetLogEventObjectTypes(types), 0);
  EXPECT_EQ(types->Count(), 0);
  // Without the journal's schema version the depth call fails with 1 and writes 0 instead of
  // leaving the earlier 25.
  EXPECT_EQ(v50->GetRollbackDepth(depth), 1);
  EXPECT_EQ(depth, 0);
  // Cleanup is refused too, while the reads above answered 0 with empty lists.
  EXPECT_EQ(v50->DeleteJournalOlderThan(Ole(2024, 3, 1)), 1);
}

TEST_F(JournalTest, ProtocolSessionsWithTheirDurationsAndPeriod) {
  const std::string db = pgtest::CreateDatabase();
  // Session 1 spans 26 h 30 min 5 s, session 2 lasts 59 s, and session 3 started 1 h 2 min before
  // now and is still open.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO protocol_sessions (id, username, app_name, project_name, run_time, stop_time) VALUES "
               "(1, 'ivan', 'GeoApp', 'P1', '2024-01-01 10:00:00', '2024-01-02 12:30:05'), "
               "(2, 'petr', 'GeoApp', 'P2', '2024-01-03 08:00:00', '2024-01-03 08:00:59'), "
               "(3, 'ivan', 'Other', 'P2', localtimestamp - interval '1 hour 2 minutes', NULL)");
  auto c = Connected(db);
  auto ids = [&](RVKProtocolEventFilter f) {
    std::shared_ptr<wardlock::IVKProtocolSessionList> list;
    EXPECT_EQ(c->GetProtocolSessions(f, list), 0);
    std::vector<int> out;
    for (int i = 0; list && i < list->Count(); ++i) {
      std::shared_ptr<wardlock::IVKProtocolSession> s;
      EXPECT_EQ(list->Get(i, s), 0);
      out.push_back(s->GetID());
    }
    return out;
  };
  RVKProtocolEventFilter f;
  std::shared_ptr<wardlock::IVKProtocolSessionList> list;
  // A default filter applies no condition and returns all three sessions, with session 1 first and
  // the open session 3 last.
  ASSERT_EQ(c->GetProtocolSessions(f, list), 0);
  ASSERT_EQ(list->Count(), 3);
  std::shared_ptr<wardlock::IVKProtocolSession> closed, open;
  ASSERT_EQ(list->Get(0, closed), 0);
  ASSERT_EQ(list->Get(2, open), 0);
  EXPECT_EQ(closed->GetUserName(), "ivan");
  EXPECT_EQ(closed->GetAppName(), "GeoApp");
  EXPECT_EQ(closed->GetProjectName(), "P1");
  EXPECT_DOUBLE_EQ(closed->GetRunTime(), Ole(2024, 1, 1, 10));
  EXPECT_DOUBLE_EQ(closed->GetStopTime(), Ole(2024, 1, 2, 12, 30, 5));
  // Hours are not wrapped at 24: 24 + 2 hours give 26:30:05.
  EXPECT_EQ(closed->GetSessionTime(), "26:30:05");
  // An open session reports stop time 0 and a duration measured up to now, so only the hours and
  // minutes are stable enough to compare.
  EXPECT_EQ(open->GetStopTime(), 0);
  EXPECT_EQ(open->GetSessionTime().substr(0, 5), "01:02");

  RVKProtocolEventFilter period;
  period.UseDate = true;
  period.RunDateTime = Ole(2024, 1, 1, 10, 0, 1);  // the time counts
  period.StopDateTime = Ole(2024, 1, 3, 8, 0, 0);  // inclusive
  // One second past session 1's start excludes it. Session 2, which starts exactly at the upper
  // bound, is kept, and session 3 started long after that bound.
  EXPECT_EQ(ids(period), (std::vector<int>{2}));
  RVKProtocolEventFilter user;
  user.UseUsername = true;
  user.Username = "ivan";
  EXPECT_EQ(ids(user), (std::vector<int>{1, 3}));
  user.UseProject = true;
  user.Project = "P2";
  // The conditions combine: ivan together with P2 leaves only session 3.
  EXPECT_EQ(ids(user), (std::vector<int>{3}));

  // Session 2's start equals the cutoff and it stays, so only sessions strictly older than the
  // cutoff go.
  EXPECT_EQ(c->DeleteProtocolOlderThan(Ole(2024, 1, 3, 8)), 0);
  EXPECT_EQ(ids(RVKProtocolEventFilter{}), (std::vector<int>{2, 3}));
}

TEST_F(JournalTest, ActiveSessionsAreThoseOfTheConnectedDatabase) {
  const std::string db = pgtest::CreateDatabase(), other = pgtest::CreateDatabase();
  auto open = [](const std::string& database) {
    // A raw libpq connection gives a backend pid that the connector's list can be matched against.
    PGconn* conn = PQconnectdb(pgtest::ConnInfo(database).c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
    return conn;
  };
  PGconn* same = open(db);
  PGconn* elsewhere = open(other);
  const int samePid = PQbackendPID(same), otherPid = PQbackendPID(elsewhere);
  auto c = Connected(db);
  std::shared_ptr<wardlock::IVKUserStatList> stats;
  ASSERT_EQ(c->GetUserStats(stats), 0);
  bool sawSame = false, sawOther = false;
  for (int i = 0; i < stats->Count(); ++i) {
    std::shared_ptr<wardlock::IVKUserStatInfo> s;
    ASSERT_EQ(stats->Get(i, s), 0);
    if (s->GetPID() == samePid) {
      sawSame = true;
      EXPECT_EQ(s->GetUserName(), pgtest::Server().user);
      // The client address comes back as inet text with its /32 mask.
      EXPECT_EQ(s->GetClientAddr(), "127.0.0.1/32");
      // The session start is in Unix seconds: after 1700000000 and no later than one second past
      // now.
      EXPECT_GT(s->GetSessionStart(), 1700000000);
      EXPECT_LE(s->GetSessionStart(), static_cast<int64_t>(std::time(nullptr)) + 1);
      // The duration text is eight characters long.
      EXPECT_EQ(s->GetSessionLong().size(), 8u);
    }
    sawOther = sawOther || s->GetPID() == otherPid;
  }
  EXPECT_TRUE(sawSame);
  // A backend on the other database must not be listed, even though it runs on the same server.
  EXPECT_FALSE(sawOther);
  PQfinish(same);
  PQfinish(elsewhere);
}

TEST_F(JournalTest, LocksAreListedAndRemovedOneByOne) {
  const std::string db = pgtest::CreateDatabase();
  // Id 5000000000 is beyond the 32-bit range, so lock ids must travel as 64-bit values; the second
  // lock has no group.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "INSERT INTO vk_object_locks (id, object_name, group_name, project_name, locked_by) VALUES "
               "(5000000000, 'Скв-1', 'Скважины', 'P1', 'ivan'), (2, 'Скв-2', NULL, 'P2', 'petr')");
  auto c = Connected(db);
  std::shared_ptr<wardlock::IVKLockedObjectList> locks;
  ASSERT_EQ(c->GetLockedObjects(locks), 0);
  ASSERT_EQ(locks->Count(), 2);
  std::shared_ptr<wardlock::IVKLockedObject> lock;
  // Index 1 holds the large-id lock, so the lock with id 2 comes first.
  ASSERT_EQ(locks->Get(1, lock), 0);
  EXPECT_EQ(lock->GetID(), 5000000000);
  EXPECT_EQ(lock->GetObjectName(), "Скв-1");
  EXPECT_EQ(lock->GetGroupName(), "Скважины");
  EXPECT_EQ(lock->GetProjectName(), "P1");
  EXPECT_EQ(c->UnlockObject(5000000000), 0);
  // A second unlock of the same id finds nothing and answers 1.
  EXPECT_EQ(c->UnlockObject(5000000000), 1);
  EXPECT_EQ(One(db, "SELECT string_agg(id::text, ',') FROM vk_object_locks"), "2");
}

}  // namespace
