// Two logins changing the same catalogue objects at once, on the real engine: a table
// deleted while columns are added to it and it is renamed, a table and its project deleted
// together, tables made while their project or parent is deleted, one column created and
// deleted twice. Each round holds the catalogue until one
// login waits inside its change (and gives the other a moment to come to wait too), then
// lets both race. Either order may win; after every
// round the catalogue and the data tables agree, and every reply says what happened.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_routes.h"
#include "lode/test/pg.h"

namespace lodegate::test {
namespace {

constexpr int kRounds = 20;

// Every catalogue row without its owner, data table without its row and physical column
// without its row (or the reverse), one line each; empty when the catalogue is whole.
constexpr char kBrokenCatalogue[] = R"SQL(
SELECT 'table ' || gt_id || ' without project' FROM geotables
 WHERE gt_projectid NOT IN (SELECT gp_id FROM geoprojects)
UNION ALL SELECT 'table ' || t.gt_id || ' without parent' FROM geotables t
 WHERE t.gt_pid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM geotables p WHERE p.gt_id = t.gt_pid)
UNION ALL SELECT 'column ' || gc_id || ' without table' FROM geocolumns
 WHERE gc_tableid IS NOT NULL AND gc_tableid NOT IN (SELECT gt_id FROM geotables)
UNION ALL SELECT 'column ' || gc_id || ' without project' FROM geocolumns
 WHERE gc_projectid NOT IN (SELECT gp_id FROM geoprojects)
UNION ALL SELECT 'parameters ' || gpr_id || ' without owner' FROM geoparams
 WHERE gpr_id NOT IN (SELECT gp_id FROM geoprojects UNION ALL SELECT gt_id FROM geotables
                      UNION ALL SELECT gc_id FROM geocolumns)
UNION ALL SELECT 'table ' || gt_id || ' without data table' FROM geotables
 WHERE to_regclass('public.' || gt_table) IS NULL
UNION ALL SELECT 'column ' || c.gc_column || ' of ' || t.gt_table || ' without physical column'
  FROM geocolumns c JOIN geotables t ON t.gt_id = c.gc_tableid
 WHERE NOT EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = to_regclass('public.' || t.gt_table)
                   AND a.attname = lower(c.gc_column) AND a.attnum > 0 AND NOT a.attisdropped)
UNION ALL SELECT 'physical column ' || a.attname || ' of ' || t.gt_table || ' without row'
  FROM geotables t JOIN pg_attribute a ON a.attrelid = to_regclass('public.' || t.gt_table)
 WHERE a.attnum > 0 AND NOT a.attisdropped
   AND NOT EXISTS (SELECT 1 FROM geocolumns c WHERE c.gc_tableid = t.gt_id AND lower(c.gc_column) = a.attname)
UNION ALL SELECT 'data table ' || tablename || ' without row' FROM pg_tables
 WHERE schemaname = 'public' AND tablename LIKE 'geo\_%'
   AND tablename NOT IN (SELECT lower(gt_table) FROM geotables)
)SQL";

// Holds the four catalogue tables in EXCLUSIVE mode on a connection of its own: reads go
// on, but no login locks or writes a catalogue row until Release. So both logins of a round
// are inside their changes when they start to race.
class CatalogueHold {
 public:
  explicit CatalogueHold(const std::string& database)
      : lock_(lode::test::ConnInfo(database), "geoprojects, geotables, geocolumns, geoparams", "EXCLUSIVE") {}

  // Whether n sessions of the database came to wait for a lock within the time given.
  static bool Waiting(int n, std::chrono::milliseconds within) {
    const std::string count = "SELECT count(*) >= " + std::to_string(n) +
                              " FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (EngineRouteTest::Scalar(count) != "t") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Release() { lock_.Release(); }

 private:
  lode::test::TableLock lock_;
};

class ConcurrentChanges : public EngineRouteTest {
 protected:
  void SetUp() override {
    EngineRouteTest::SetUp();
    StartServer();
    other.emplace(LoggedInClient());
  }

  static void ExpectWholeCatalogue(int round) {
    for (const auto& row : Rows(kBrokenCatalogue)) ADD_FAILURE() << "round " << round << ": " << row.at(0);
  }

  static bool Exists(const std::string& table, const std::string& column, const std::string& id) {
    return Scalar("SELECT count(*) FROM " + table + " WHERE " + column + " = " + Literal(id)) == "1";
  }

  // A refusal that names what failed: a status tag and a message that is not empty.
  static void ExpectNamedRefusal(const Reply& r, const std::string& what) {
    EXPECT_TRUE(r.json.isObject() && !r.json["status"].asString().empty() && !r.json["message"].asString().empty())
        << what << ": " << r.body;
  }

  std::optional<Client> other;

  // Runs a and b on threads of their own, both started together. With hold, the catalogue
  // is held until one of them waits inside its change; the other may come to wait too (the
  // server may also serve the two requests one after the other on one of its threads).
  template <class A, class B>
  static void Race(bool held, A a, B b) {
    std::optional<CatalogueHold> hold;
    if (held) hold.emplace(Database());
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      start.wait();
      a();
    });
    auto second = std::async(std::launch::async, [&] {
      start.wait();
      b();
    });
    go.set_value();
    if (hold) {
      EXPECT_TRUE(CatalogueHold::Waiting(1, std::chrono::seconds(20)));
      CatalogueHold::Waiting(2, std::chrono::seconds(1));
      hold->Release();
    }
    first.get();
    second.get();
  }
};

// One login deletes a table while the other adds three columns to it and renames it. The
// deletion wins or waits for each change; a change that comes after it answers as for an
// unknown table, and nothing of the table stays.
TEST_F(ConcurrentChanges, ATableDeletedWhileColumnsAreAddedAndItIsRenamed) {
  const std::string pid = NewProject("Deleted while changed");
  int added = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tid = NewTable(pid, 11, "Busy " + std::to_string(round));
    const std::string data = DataTable(tid);
    Reply deleted;
    std::vector<Reply> changes;
    Race(
        true, [&] { deleted = client->Send("DELETE", "/table/" + tid); },
        [&] {
          for (const char* name : {"a", "b", "c"})
            changes.push_back(other->Send("POST", "/table/" + tid + "/newcolumn",
                                          std::string(R"({"newname": "Column )") + name + R"(", "colname": ")" + name +
                                              R"(", "typedata": 0, "typecolumn": 101})"));
          changes.push_back(other->Send("PUT", "/table/" + tid, R"({"newname": "Renamed"})"));
        });

    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_FALSE(Exists("geotables", "gt_id", tid));
    EXPECT_EQ(Scalar("SELECT to_regclass('public." + data.substr(1, data.size() - 2) + "') IS NULL"), "t");
    // Once the table is gone it stays gone: no change succeeds after one was refused.
    bool gone = false;
    for (size_t i = 0; i < changes.size(); ++i) {
      const Reply& r = changes[i];
      const int success = i < 3 ? 201 : 204;
      if (r.status == success) {
        EXPECT_FALSE(gone) << "change " << i << " succeeded after the table was gone: " << r.body;
        ++added;
        continue;
      }
      if (r.status == 409) {
        // The DDL step of a change waits a bounded time for its locks and is refused as
        // busy when the deletion's session holds one that long: the change writes nothing
        // (the catalogue check below), and the table may still be there.
        ++refused;
        continue;
      }
      EXPECT_EQ(r.status, 404) << "change " << i << ": " << r.body;
      ExpectNamedRefusal(r, "change " + std::to_string(i));
      gone = true;
      ++refused;
    }
    ExpectWholeCatalogue(round);
  }
  RecordProperty("changes made", added);
  RecordProperty("changes refused", refused);
}

// One login deletes a project's only table while the other deletes the project: the
// project goes only when its table is gone first; otherwise it is refused and stays.
TEST_F(ConcurrentChanges, ATableAndItsProjectDeletedAtOnce) {
  int projectsDeleted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string pid = NewProject("Deleted together " + std::to_string(round));
    const std::string tid = NewTable(pid, 11, "Only");
    NewColumn(tid, R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 101})");
    Reply table, project;
    // Every other round the table's deletion is held at the project's row while the
    // project's route reads its tables; in the others both run free.
    Race(
        round % 2 == 0, [&] { table = client->Send("DELETE", "/table/" + tid); },
        [&] { project = other->Send("DELETE", "/project/" + pid); });

    EXPECT_EQ(table.status, 204) << table.body;
    EXPECT_FALSE(Exists("geotables", "gt_id", tid));
    if (project.status == 204) {
      ++projectsDeleted;
      EXPECT_FALSE(Exists("geoprojects", "gp_id", pid));
    } else {
      EXPECT_EQ(project.status, 422) << project.body;
      EXPECT_EQ(project.json["status"].asString(), "422 Kernel") << project.body;
      EXPECT_TRUE(Exists("geoprojects", "gp_id", pid));
      // Deleted afterwards, now without tables.
      EXPECT_EQ(Send("DELETE", "/project/" + pid).status, 204);
    }
    ExpectWholeCatalogue(round);
  }
  RecordProperty("projects deleted in the race", projectsDeleted);
}

// One login makes a table in a project while the other deletes the project: the table is
// made and the project stays (refused for its table), or the project goes and the table is
// refused as for an unknown project. No table is left without its project.
TEST_F(ConcurrentChanges, ATableMadeWhileItsProjectIsDeleted) {
  // The reply to a table made in a project deleted before.
  const std::string gonePid = NewProject("Deleted before");
  ASSERT_EQ(Send("DELETE", "/project/" + gonePid).status, 204);
  const Reply unknown = Send("POST", "/project/" + gonePid + "/newtable", R"({"grouptable": 11, "nametable": "New"})");
  ASSERT_EQ(unknown.status, 404) << unknown.body;
  int made = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string pid = NewProject("Made while deleted " + std::to_string(round));
    Reply table, project;
    Race(
        true,
        [&] {
          table = client->Send("POST", "/project/" + pid + "/newtable", R"({"grouptable": 11, "nametable": "New"})");
        },
        [&] { project = other->Send("DELETE", "/project/" + pid); });

    if (table.status == 201) {
      ++made;
      EXPECT_EQ(project.status, 422) << project.body;
      EXPECT_TRUE(Exists("geoprojects", "gp_id", pid));
      EXPECT_TRUE(Exists("geotables", "gt_id", table.json["ID"].asString()));
    } else {
      // Refused inside the engine, or by the route's filter when the deletion came first.
      EXPECT_EQ(table.status, unknown.status) << table.body;
      EXPECT_EQ(table.json["status"], unknown.json["status"]) << table.body;
      EXPECT_EQ(project.status, 204) << project.body;
      EXPECT_FALSE(Exists("geoprojects", "gp_id", pid));
    }
    ExpectWholeCatalogue(round);
  }
  RecordProperty("tables made in the race", made);
}

// One login makes a child table while the other deletes its parent: the child is made and
// goes with its parent, or it is refused as for an unknown table. No child is left behind.
TEST_F(ConcurrentChanges, AChildTableMadeWhileItsParentIsDeleted) {
  const std::string pid = NewProject("Child while deleted");
  // The reply to a child made under a table deleted before.
  const std::string goneTid = NewTable(pid, 11, "Deleted before");
  ASSERT_EQ(Send("DELETE", "/table/" + goneTid).status, 204);
  const Reply unknown = Send("POST", "/table/" + goneTid + "/newtable", R"({"grouptable": 11, "nametable": "New"})");
  ASSERT_EQ(unknown.status, 404) << unknown.body;
  int made = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tid = NewTable(pid, 11, "Parent " + std::to_string(round));
    NewChildTable(tid, 11, "Older child");  // a child known before the deletion began
    Reply child, deleted;
    Race(
        true,
        [&] {
          child = client->Send("POST", "/table/" + tid + "/newtable", R"({"grouptable": 11, "nametable": "New"})");
        },
        [&] { deleted = other->Send("DELETE", "/table/" + tid); });

    EXPECT_EQ(deleted.status, 204) << deleted.body;
    if (child.status == 201) {
      ++made;
      EXPECT_FALSE(Exists("geotables", "gt_id", child.json["ID"].asString()));
    } else {
      EXPECT_EQ(child.status, unknown.status) << child.body;
      EXPECT_EQ(child.json["status"], unknown.json["status"]) << child.body;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM geotables WHERE gt_projectid = " + Literal(pid)), "0");
    ExpectWholeCatalogue(round);
  }
  RecordProperty("children made in the race", made);
}

// Both logins create a column of one database name at once, then both delete it: one
// creation and one deletion succeed; the other creation answers as a duplicate does, the
// other deletion as for an unknown column.
TEST_F(ConcurrentChanges, OneColumnCreatedAndDeletedByTwoLogins) {
  const std::string pid = NewProject("Same column");
  const std::string tid = NewTable(pid, 11, "Shared");
  const std::string body = R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 101})";
  // The replies of a sequential duplicate and of deleting an unknown column.
  const std::string first = NewColumn(tid, body);
  const Reply duplicate = Send("POST", "/table/" + tid + "/newcolumn", body);
  ASSERT_EQ(duplicate.status, 422) << duplicate.body;
  ASSERT_EQ(Send("DELETE", "/table/" + tid + "/column/" + first).status, 204);
  const Reply unknown = Send("DELETE", "/table/" + tid + "/column/" + first);
  ASSERT_EQ(unknown.status, 404) << unknown.body;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Created: once 201, once the reply of a sequential duplicate.
    Reply a, b;
    Race(
        true, [&] { a = client->Send("POST", "/table/" + tid + "/newcolumn", body); },
        [&] { b = other->Send("POST", "/table/" + tid + "/newcolumn", body); });
    ASSERT_NE(a.status == 201, b.status == 201) << a.body << "\n" << b.body;
    const Reply& made = a.status == 201 ? a : b;
    const Reply& refused = a.status == 201 ? b : a;
    EXPECT_EQ(refused.status, duplicate.status) << refused.body;
    EXPECT_EQ(refused.json["status"], duplicate.json["status"]) << refused.body;
    ExpectNamedRefusal(refused, "the second creation");
    const std::string cid = made.json["ID"].asString();
    EXPECT_TRUE(Exists("geocolumns", "gc_id", cid));
    EXPECT_EQ(PhysicalColumns(tid, "grade"), "1");
    ExpectWholeCatalogue(round);

    // Deleted: once 204, once 404 as for an unknown column.
    Race(
        true, [&] { a = client->Send("DELETE", "/table/" + tid + "/column/" + cid); },
        [&] { b = other->Send("DELETE", "/table/" + tid + "/column/" + cid); });
    ASSERT_NE(a.status == 204, b.status == 204) << a.body << "\n" << b.body;
    const Reply& second = a.status == 204 ? b : a;
    EXPECT_EQ(second.status, unknown.status) << second.body;
    EXPECT_EQ(second.json["status"], unknown.json["status"]) << second.body;
    ExpectNamedRefusal(second, "the second deletion");
    EXPECT_FALSE(Exists("geocolumns", "gc_id", cid));
    EXPECT_EQ(PhysicalColumns(tid, "grade"), "0");
    ExpectWholeCatalogue(round);
  }
}

}  // namespace
}  // namespace lodegate::test
