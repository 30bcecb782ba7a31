// Long-running routes on the real engine run on a lane of their own: refreshes that fill it
// hold up neither logins nor other logins' short requests, page reads nor uploads, and one
// login takes only its share of the lane.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <lode/test/pg.h>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class WorkLanesEngine : public EngineRouteTest {};

// A transaction of its own that holds a lock on a table until it ends.
class TableLock {
 public:
  TableLock(const std::string& conninfo, const std::string& table, const std::string& mode)
      : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
    Run("BEGIN");
    Run("LOCK TABLE " + table + " IN " + mode + " MODE");
  }
  void Release() { Run("COMMIT"); }

 private:
  void Run(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

TEST_F(WorkLanesEngine, RefreshesFillingTheirLaneHoldUpNeitherLoginsNorShortRequests) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 4;
  overrides["app"]["long_running_threads"] = 2;
  Start(overrides);
  client = LoggedInClient();
  const std::string tid = NewTable(NewProject("Lanes"), 11, "Assays");
  NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  // A column for each refreshing login: refreshes of one column may wait for each other.
  std::vector<std::string> columns;
  for (int i = 1; i <= 3; ++i)
    columns.push_back(
        "/table/" + tid + "/column/" +
        NewColumn(tid, R"({"newname": "G)" + std::to_string(i) + R"(", "colname": "g)" + std::to_string(i) +
                           R"(", "typedata": 1, "typecolumn": 111, "formula": "au * )" + std::to_string(i) + R"("})"));
  Exec("INSERT INTO " + DataTable(tid) + " (au) VALUES (1), (2.5), (4)");

  // The refreshes' writes wait for this lock: slow work that ends when the test says so.
  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
  std::vector<Client> refreshing;
  for (int i = 0; i < 3; ++i) refreshing.push_back(LoggedInClient());
  std::vector<std::future<int>> refreshes;
  for (int i = 0; i < 3; ++i)
    refreshes.push_back(
        std::async(std::launch::async, [&, i] { return refreshing[i].Send("PUT", columns[i] + "/refresh").status; }));
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = " + Literal(DataTable(tid)) + "::regclass";
  ASSERT_TRUE(Eventually([&] { return Scalar(waiting) == "2"; }, std::chrono::seconds(30)))
      << "the refreshes did not fill their lane";

  // Answered while the lane is full: a new login, another login's table, the server.
  Client newcomer = NewClient();
  newcomer.authorization = NewSessionId();
  EXPECT_EQ(newcomer.Login(GoodCredentials()).status, 200);
  const Reply table = client->Send("GET", "/table/" + tid);
  EXPECT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(newcomer.Send("GET", "/table/" + tid).status, 200);
  EXPECT_TRUE(AnswersServerInfo(port()));
  for (auto& r : refreshes) EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(Scalar(waiting), "2");  // the third refresh waits for a thread of the lane

  lock.Release();
  for (auto& r : refreshes) EXPECT_EQ(r.get(), 204);
  EXPECT_EQ(Scalar("SELECT string_agg((g1 = au AND g2 = au * 2 AND g3 = au * 3)::text, ' ') FROM " + DataTable(tid)),
            "true true true");
}

// A table with a formula column per refreshing client; refreshes of it wait for a SHARE
// lock the test holds, while reads of it go on.
class SlowWork : public WorkLanesEngine {
 protected:
  void MakeTable(int columnCount) {
    static int made = 0;  // the tests share one database: a project of its own for each
    tid = NewTable(NewProject("Long-running lane " + std::to_string(++made)), 11, "Assays");
    NewColumn(tid, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
    for (int i = 1; i <= columnCount; ++i)
      columns.push_back("/table/" + tid + "/column/" +
                        NewColumn(tid, R"({"newname": "G)" + std::to_string(i) + R"(", "colname": "g)" +
                                           std::to_string(i) +
                                           R"(", "typedata": 1, "typecolumn": 111, "formula": "au * )" +
                                           std::to_string(i) + R"("})"));
    Exec("INSERT INTO " + DataTable(tid) + " (au) VALUES (1), (2.5), (4)");
  }
  // A refresh by a new session of the test login, in the background.
  std::future<Reply> Refresh(const std::string& column) {
    return std::async(std::launch::async, [this, column] {
      Client c = LoggedInClient();
      return c.Send("PUT", column + "/refresh");
    });
  }
  std::string Waiting() {
    return Scalar("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = " + Literal(DataTable(tid)) +
                  "::regclass");
  }
  static bool Ready(std::future<Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  std::string tid;
  std::vector<std::string> columns;
};

// With the long-running lane full, a page of rows and an upload are still answered: they
// read on a lane of their own.
TEST_F(SlowWork, PageReadsAndUploadsDoNotWaitBehindLongRunningWork) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 4;
  overrides["app"]["long_running_threads"] = 2;
  Start(overrides);
  client = LoggedInClient();
  MakeTable(2);
  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
  std::vector<std::future<Reply>> refreshes;
  for (const std::string& column : columns) refreshes.push_back(Refresh(column));
  ASSERT_TRUE(Eventually([&] { return Waiting() == "2"; }, std::chrono::seconds(30))) << "the lane did not fill";

  auto page = std::async(std::launch::async, [&] {
    Client reader = LoggedInClient();
    return reader.Send("GET", "/table/" + tid + "/data/byarrayobj?perpage=2&page=1");
  });
  auto upload = std::async(std::launch::async, [&] {
    Client uploader = LoggedInClient();
    return uploader.Send("POST", "/uploads/newfile", FilePart("small.csv", "a;b\n1;2\n") + Closing(), kMultipart);
  });
  // Answered while the refreshes still wait (within 30 s: the lane would hold them until
  // the lock is released).
  ASSERT_EQ(page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Reply read = page.get(), uploaded = upload.get();
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["Data"].size(), 2u) << read.body;
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  for (auto& r : refreshes) EXPECT_FALSE(Ready(r));

  lock.Release();
  for (auto& r : refreshes) EXPECT_EQ(r.get().status, 204);
}

// One login's long-running requests run one at a time (long_running_per_login 1): the
// next waits in the login's own queue, holding no thread, one more is refused 429, and
// another login's long-running request finds a thread.
TEST_F(SlowWork, OneLoginTakesOnlyItsShareOfTheLongRunningLane) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 4;
  overrides["app"]["long_running_threads"] = 2;
  overrides["app"]["long_running_per_login"] = 1;
  overrides["app"]["long_running_queue_per_login"] = 1;
  Start(overrides);
  client = LoggedInClient();
  MakeTable(3);
  // Another login: a role that may read.
  const std::string role = Database() + "_other", password = NewSessionId();
  const auto dropRole = [&] {
    SuperExec("DO $$BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = " + Literal(role) +
              ") THEN EXECUTE 'DROP OWNED BY " + role + "'; EXECUTE 'DROP ROLE " + role + "'; END IF; END$$");
  };
  dropRole();
  SuperExec("CREATE ROLE " + role + " LOGIN PASSWORD " + Literal(password) + "; GRANT CONNECT ON DATABASE " +
            Database() + " TO " + role + "; GRANT USAGE ON SCHEMA public TO " + role +
            "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
  Client other = NewClient();
  other.authorization = NewSessionId();
  ASSERT_EQ(other.Login(Credentials(role, password)).status, 200);
  const Reply file =
      other.Send("POST", "/uploads/newfile", FilePart("other.csv", "a;b\n1;2\n") + Closing(), kMultipart);
  ASSERT_EQ(file.status, 200) << file.body;
  const std::string fid = file.json["fid"].asString();

  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
  std::future<Reply> first = Refresh(columns[0]);
  ASSERT_TRUE(Eventually([&] { return Waiting() == "1"; }, std::chrono::seconds(30)));
  std::vector<std::future<Reply>> more;
  more.push_back(Refresh(columns[1]));
  more.push_back(Refresh(columns[2]));
  ASSERT_TRUE(Eventually([&] { return Ready(more[0]) || Ready(more[1]); }, std::chrono::seconds(30)));
  const size_t refused = Ready(more[0]) ? 0 : 1;
  const Reply busy = more[refused].get();
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.json["message"].asString(),
            "Too many long-running requests of this login: 1 run and 1 wait already. Try again when one of them "
            "has finished.")
      << busy.body;

  // The other login's long-running request runs on the lane's second thread.
  auto read = std::async(std::launch::async, [&] { return other.Send("GET", "/file/" + fid + "?delimiter=%3B"); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get().status, 200);
  EXPECT_EQ(Waiting(), "1");  // the waiting refresh holds no thread and sent nothing
  EXPECT_FALSE(Ready(first));
  EXPECT_FALSE(Ready(more[1 - refused]));

  lock.Release();
  EXPECT_EQ(first.get().status, 204);
  EXPECT_EQ(more[1 - refused].get().status, 204);
  other.Send("DELETE", "/auth");
  dropRole();
}

}  // namespace
}  // namespace lodegate::test
