// Long-running routes on the real engine run on a lane of their own: refreshes that fill it
// hold up neither logins nor other logins' short requests, page reads nor uploads, and one
// login takes only its share of the lane; a refresh that waits for its column's turn holds
// no thread, slow work steps aside for other users' short work, and a waiting request whose
// client has gone never runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <web/log.h>

#include <algorithm>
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

using lode::test::TableLock;

TEST_F(WorkLanesEngine, RefreshesFillingTheirLaneHoldUpNeitherLoginsNorShortRequests) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 4;
  overrides["app"]["long_running_threads"] = 2;
  overrides["app"]["long_running_slow_threads"] = 0;  // the lane's own threads only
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

// A row's delete waits for the row, which another session may hold (a colleague's change, a
// refresh of the table): it waits on the long-running lane, and the server's one I/O thread
// goes on answering other clients meanwhile.
TEST_F(WorkLanesEngine, ARowDeleteWaitingForItsRowHoldsUpNoOtherClient) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 1;
  Start(overrides);
  client = LoggedInClient();
  const std::string holes = NewTable(NewProject("Lanes, deletes"), 20, "Boreholes");
  const std::string data = DataTable(holes);
  const std::string id =
      Scalar("INSERT INTO " + data + " (borehole_name, x, y, z, col_length) VALUES ('D1', 0, 0, 0, 1) RETURNING id");

  lode::test::HeldTransaction holder(lode::test::SuperConnInfo(Database()),
                                     "SELECT id FROM " + data + " WHERE id = " + id + " FOR UPDATE");

  auto deleted =
      std::async(std::launch::async, [&] { return client->Send("DELETE", "/table/" + holes + "/data/" + id); });
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event_type = 'Lock' AND query ILIKE '%FOR UPDATE%'";
  ASSERT_TRUE(Eventually([&] { return Scalar(waiting) == "1"; }, std::chrono::seconds(30)))
      << "the delete did not wait for the row";
  EXPECT_TRUE(AnswersServerInfo(port())) << "the waiting delete held the I/O thread";
  EXPECT_EQ(deleted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  holder.Release();
  EXPECT_EQ(deleted.get().status, 204);
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + data + " WHERE id = " + id), "0");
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

// One user's sessions through every spelling of its server (its name, its address, numeric
// and IPv4-mapped forms of it) are one login's: with long_running_per_login 1 their slow
// refreshes run in turn, one in the database at a time while the others wait in the login's
// queue (one beyond it is refused), though the lane has a thread for each; another user's
// refresh and export are answered meanwhile, and the queued refreshes run when it is theirs.
TEST_F(SlowWork, EverySpellingOfTheServerSharesOneLoginsLongRunningShare) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["number_of_threads"] = 4;
  overrides["app"]["long_running_threads"] = 4;  // a thread for each spelling's refresh
  overrides["app"]["long_running_slow_threads"] = 0;
  overrides["app"]["long_running_per_login"] = 1;
  overrides["app"]["long_running_queue_per_login"] = 2;
  Start(overrides);
  client = LoggedInClient();
  MakeTable(4);
  // Another user's small table, under a project with its grid (an export needs it).
  const std::string pid = NewProject("Another user's");
  ASSERT_EQ(
      Send("PUT", "/project/" + pid, R"({"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
      204);
  const std::string small = NewTable(pid, 11, "Small");
  NewColumn(small, R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})");
  const std::string length = NewColumn(
      small, R"j({"newname": "Len", "colname": "len", "typedata": 1, "typecolumn": 111, "formula": "length(nm)"})j");
  Exec("INSERT INTO " + DataTable(small) + " (nm) VALUES ('a'), ('bb')");

  const std::string otherUser = lode::test::NewLoginName("_other_spellings");
  SuperExec("CREATE ROLE " + otherUser + " LOGIN PASSWORD 'other pw' IN ROLE role_verkant");
  Client other = NewClient();
  other.authorization = NewSessionId();
  ASSERT_EQ(other.Login(Credentials(otherUser, "other pw")).status, 200);

  const std::string port = std::to_string(lode::test::Server().port);
  std::vector<Client> sessions;
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0x7f.0.0.1"}) {
    Json::Value credentials = GoodCredentials();
    credentials["server"] = host + ":" + port;
    sessions.push_back(NewClient());
    sessions.back().authorization = NewSessionId();
    ASSERT_EQ(sessions.back().Login(credentials).status, 200) << host;
  }
  const auto refresh = [&](size_t i) {
    return std::async(std::launch::async, [&, i] { return sessions[i].Send("PUT", columns[i] + "/refresh"); });
  };

  // Made before the lock, so that a failed check lets the refreshes end before it waits for them.
  std::future<Reply> first;
  std::vector<std::future<Reply>> more;
  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
  first = refresh(0);
  ASSERT_TRUE(Eventually([&] { return Waiting() == "1"; }, std::chrono::seconds(30)));
  for (size_t i = 1; i < sessions.size(); ++i) more.push_back(refresh(i));
  // Two wait in the login's queue and the third is refused; were the spellings logins of
  // their own, they would run beside the first, waiting for the lock in the database.
  const auto anyReady = [&] { return std::any_of(more.begin(), more.end(), [](auto& r) { return Ready(r); }); };
  ASSERT_TRUE(Eventually([&] { return anyReady() || Waiting() != "1"; }, std::chrono::seconds(30)));
  ASSERT_EQ(Waiting(), "1") << "a session of another spelling ran beside the first";
  const auto refused = std::find_if(more.begin(), more.end(), [](auto& r) { return Ready(r); });
  ASSERT_NE(refused, more.end());
  const std::string refusedColumn = "g" + std::to_string(refused - more.begin() + 2);
  const Reply busy = refused->get();
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.json["message"].asString(),
            "Too many long-running requests of this login: 1 run and 2 wait already. Try again when one of them "
            "has finished.")
      << busy.body;
  more.erase(refused);

  auto otherWork = std::async(std::launch::async, [&] {
    std::vector<Reply> replies;
    replies.push_back(other.Send("PUT", "/table/" + small + "/column/" + length + "/refresh"));
    replies.push_back(other.Send("POST", "/table/" + small + "/export",
                                 R"({"columns": [{"source": "nm"}], "name": "two", "delimiter": ";"})"));
    return replies;
  });
  // Bounded only against a hang: the login's refreshes would hold it until the lock goes.
  ASSERT_EQ(otherWork.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "another user's work waited for the login's refreshes";
  const std::vector<Reply> replies = otherWork.get();
  EXPECT_EQ(replies[0].status, 204) << replies[0].body;
  EXPECT_EQ(replies[1].status, 200) << replies[1].body;
  EXPECT_EQ(replies[1].body, "\"nm\"\r\n\"a\"\r\n\"bb\"\r\n");
  EXPECT_EQ(Scalar("SELECT string_agg(len::text, ' ' ORDER BY id) FROM " + DataTable(small)), "1 2");
  EXPECT_EQ(Waiting(), "1");
  EXPECT_FALSE(Ready(first));
  for (auto& r : more) EXPECT_FALSE(Ready(r));

  lock.Release();
  EXPECT_EQ(first.get().status, 204);
  for (auto& r : more) EXPECT_EQ(r.get().status, 204);
  std::string computed;
  for (int i = 1; i <= 4; ++i) {
    const std::string g = "g" + std::to_string(i);
    computed += g == refusedColumn ? " AND " + g + " IS NULL" : " AND " + g + " = au * " + std::to_string(i);
  }
  EXPECT_EQ(Scalar("SELECT string_agg((true" + computed + ")::text, ' ') FROM " + DataTable(tid)), "true true true");
  other.Send("DELETE", "/auth");
}

// A request sent on a connection of its own, which the test closes when it likes.
class RawRequest {
 public:
  RawRequest(uint16_t port, const std::string& method, const std::string& path, const std::string& session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + session + "\r\nContent-Length: 0\r\n\r\n";
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawRequest() { Close(); }
  bool sent() const { return sent_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

bool Logged(const web::LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Two users' slow refreshes and a third user's small refresh, export of 5 rows and import
// of a row: the third user's work is answered while both slow refreshes still run. When the
// second slow refresh is of the same column as the first, and so waits for the column's lock
// the first one holds, it holds no thread (the lane's two threads alone do), and no session
// of the database waits for a column's lock; when it is of another column, both run, and
// the slow ones step aside for the third user's work.
TEST_F(SlowWork, TwoUsersSlowRefreshesLeaveAThirdUsersShortWorkPrompt) {
  const struct {
    const char* what;
    bool sameColumn;
    int slowThreads;
  } cases[] = {
      {"the second waits for the column's turn, no slow threads", true, 0},
      {"both run, slow work steps aside", false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value overrides(Json::objectValue);
    overrides["app"]["number_of_threads"] = 4;
    overrides["app"]["long_running_threads"] = 2;
    overrides["app"]["long_running_slow_threads"] = c.slowThreads;
    Stop();
    Start(overrides);
    client = LoggedInClient();
    columns.clear();
    MakeTable(2);
    // The third user's small table, under a project with its grid, and its one-row file.
    const std::string pid = NewProject(std::string("Short work: ") + c.what);
    ASSERT_EQ(
        Send("PUT", "/project/" + pid, R"({"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
        204);
    const std::string small = NewTable(pid, 11, "Small");
    NewColumn(small, R"({"newname": "Nm", "colname": "nm", "typedata": 3, "typecolumn": 101})");
    const std::string length = NewColumn(
        small, R"j({"newname": "Len", "colname": "len", "typedata": 1, "typecolumn": 111, "formula": "length(nm)"})j");
    Exec("INSERT INTO " + DataTable(small) + " (nm) SELECT 's' || n FROM generate_series(1, 5) n");
    Client third = LoggedInClient();
    const Reply file = third.Send("POST", "/uploads/newfile", FilePart("one.csv", "nm\nnew\n") + Closing(), kMultipart);
    ASSERT_EQ(file.status, 200) << file.body;

    web::LogCapture log;
    TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
    std::future<Reply> first = Refresh(columns[0]);
    ASSERT_TRUE(Eventually([&] { return Waiting() == "1"; }, std::chrono::seconds(30)));
    std::future<Reply> second = Refresh(columns[c.sameColumn ? 0 : 1]);
    // It has asked for the column: waiting for its turn, or (were it to wait in the database)
    // for the lock; or it runs.
    // Of this database only: other test programs wait for advisory locks of their own.
    const std::string lockWaits =
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = (SELECT oid FROM "
        "pg_database WHERE datname = current_database())";
    ASSERT_TRUE(Eventually(
        [&] {
          return c.sameColumn ? Logged(log, "waits for another refresh of the column") || Scalar(lockWaits) == "1"
                              : Waiting() == "2";
        },
        std::chrono::seconds(30)));

    auto shortWork = std::async(std::launch::async, [&] {
      std::vector<Reply> replies;
      replies.push_back(third.Send("PUT", "/table/" + small + "/column/" + length + "/refresh"));
      replies.push_back(third.Send("POST", "/table/" + small + "/export",
                                   R"({"columns": [{"source": "nm"}], "name": "five", "delimiter": ";"})"));
      replies.push_back(
          third.Send("POST", "/file/import",
                     R"({"fid": ")" + file.json["fid"].asString() + R"(", "tid": ")" + small +
                         R"(", "onerror": 1, "delimiter": ";", "columns": [{"receiver": "nm", "source": "nm"}]})"));
      return replies;
    });
    // Bounded only against a hang: the slow refreshes would hold it until the lock goes.
    ASSERT_EQ(shortWork.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the third user's work waited for the slow refreshes";
    const std::vector<Reply> replies = shortWork.get();
    EXPECT_EQ(replies[0].status, 204) << replies[0].body;
    EXPECT_EQ(replies[1].status, 200) << replies[1].body;
    EXPECT_EQ(replies[1].body, "\"nm\"\r\n\"s1\"\r\n\"s2\"\r\n\"s3\"\r\n\"s4\"\r\n\"s5\"\r\n");
    EXPECT_EQ(replies[2].status, 200) << replies[2].body;
    EXPECT_EQ(
        Scalar("SELECT string_agg(nm || '=' || coalesce(len::text, '-'), ' ' ORDER BY id) FROM " + DataTable(small)),
        "s1=2 s2=2 s3=2 s4=2 s5=2 new=-");
    EXPECT_FALSE(Ready(first));
    EXPECT_FALSE(Ready(second));
    EXPECT_EQ(Scalar(lockWaits), "0") << "a refresh waits in the database for the column's lock";

    lock.Release();
    EXPECT_EQ(first.get().status, 204);
    EXPECT_EQ(second.get().status, 204);
    EXPECT_EQ(Scalar("SELECT string_agg((g1 = au)::text, ' ') FROM " + DataTable(tid)), "true true true");
    if (!c.sameColumn) {
      EXPECT_EQ(Scalar("SELECT string_agg((g2 = au * 2)::text, ' ') FROM " + DataTable(tid)), "true true true");
    }
  }
}

// One login, whatever letter case its server is typed in, runs one long-running request at
// once (long_running_per_login 1): a refresh of a session that typed "LOCALHOST" waits behind
// a slow one of a session that typed "localhost", in the login's queue. Its client closes
// its connection there: it never runs, and its column keeps its values.
TEST_F(SlowWork, AQueuedRequestWhoseClientHasGoneNeverRuns) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["long_running_per_login"] = 1;
  Start(overrides);
  client = LoggedInClient();
  MakeTable(2);
  const std::string port = std::to_string(lode::test::Server().port);
  auto loginAt = [&](const std::string& host) {
    Json::Value credentials = GoodCredentials();
    credentials["server"] = host + ":" + port;
    Client c = NewClient();
    c.authorization = NewSessionId();
    EXPECT_EQ(c.Login(credentials).status, 200) << host;
    return c;
  };
  Client lower = loginAt("localhost"), upper = loginAt("LOCALHOST");
  web::LogCapture log;
  TableLock lock(lode::test::SuperConnInfo(Database()), DataTable(tid), "SHARE");
  auto slow = std::async(std::launch::async, [&] { return lower.Send("PUT", columns[0] + "/refresh"); });
  ASSERT_TRUE(Eventually([&] { return Waiting() == "1"; }, std::chrono::seconds(30)));

  RawRequest queued(this->port(), "PUT", columns[1] + "/refresh", upper.authorization);
  ASSERT_TRUE(queued.sent());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Waiting(), "1") << "the second session of the login ran beside the first";
  queued.Close();

  lock.Release();
  EXPECT_EQ(slow.get().status, 204);
  ASSERT_TRUE(Eventually([&] { return Logged(log, "dropped unrun: its client has gone"); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(g2::text, '-'), ' ') FROM " + DataTable(tid)), "- - -")
      << "the request whose client had gone ran";
  EXPECT_EQ(Scalar("SELECT string_agg((g1 = au)::text, ' ') FROM " + DataTable(tid)), "true true true");
}

}  // namespace
}  // namespace lodegate::test
