// Long-running routes on the real engine run on a lane of their own: refreshes that fill it
// hold up neither logins nor other logins' short requests.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <lode/test/pg.h>

#include "engine_routes.h"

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

}  // namespace
}  // namespace lodegate::test
