// The refresh routes of computed columns, for a table's column and a project's, over
// loopback HTTP against the fake engine: the kinds that pass, each engine answer on both
// twins, refreshes of several logins running at once, and refreshes that wait for their
// column's turn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <web/log.h>

#include <chrono>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "column_twins.h"

using namespace column_twins;

namespace {

class RefreshRoutes : public ColumnTwinRoutes {};

TEST_F(RefreshRoutes, ComputedColumnsAreRecalculated) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const Columns& c = twin.columns;
    const std::string groupTag = twin.table() ? "405" : "405 Kernel";
    const std::string groupMessage = twin.table() ? "Incorrect group - " : "Incorrect group: ";
    const std::string path = twin.column(c.formula) + "/refresh";
    auto refresh = [&](const std::string& what, const std::string& cid, const std::string& script, int status,
                       const std::string& body) {
      return RouteCase{
          what,   "PUT", twin.column(cid) + "/refresh", "", "", script, status >= 400 ? "RefreshColFormula" : "",
          status, body};
    };
    const std::vector<RouteCase> cases = {
        refresh("a formula column", c.formula, "", 204, ""),
        refresh("a list of formulas", c.listFormulas, "", 204, ""),
        refresh("a condition column", c.condition, "", 204, ""),
        refresh("a true-thickness column", c.thickness, "", 204, ""),
        {"a list column", "PUT", twin.column(c.list) + "/refresh", "", "", "", "", 405,
         ErrorBody(groupTag, groupMessage + "120")},
        {"a plain column", "PUT", twin.column(c.plain) + "/refresh", "", "", "", "", 405,
         ErrorBody(groupTag, groupMessage + "101")},
        {"no editor", "PUT", path, "", "", ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
         ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + c.formula)},
        refresh("a formula the engine cannot use", c.formula,
                ScriptedAnswer("RefreshColFormula", "S_FALSE", "bad formula"), 422,
                ErrorBody("422 Kernel S_FALSE", "bad formula")),
        refresh("data the engine cannot use", c.formula,
                ScriptedAnswer("RefreshColFormula", "E_SEQUENCE_OPERATIONS", "no samples"), 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no samples")),
        refresh("an exception", c.formula, ScriptedAnswer("RefreshColFormula", "E_EXCEPT", "division by zero"), 500,
                ErrorBody("500 Kernel UnknownError", "division by zero")),
        refresh("another code", c.formula, ScriptedAnswer("RefreshColFormula", "E_DUPLICATE_NAME", "odd"), 500,
                ErrorBody("500 Kernel UnknownError", "odd")),
        // Nothing to update: a success on the table route, a failure on the project's.
        twin.table()
            ? refresh("nothing to update", c.thickness, ScriptedAnswer("RefreshColFormula", "S_EMPTY_LIST", "no rows"),
                      204, "")
            : refresh("nothing to update", c.thickness, ScriptedAnswer("RefreshColFormula", "S_EMPTY_LIST", "no rows"),
                      500, ErrorBody("500 Kernel UnknownError", "no rows")),
        {"a body that is not read", "PUT", path, "{not json", "", "", "", 204, ""},
    };
    for (const RouteCase& rc : cases) Check(rc);

    web::LogCapture log;
    Check(refresh("an exception", c.formula, ScriptedAnswer("RefreshColFormula", "E_EXCEPT", "division by zero"), 500,
                  ErrorBody("500 Kernel UnknownError", "division by zero")));
    EXPECT_TRUE(log.contains("Recount error E_EXCEPT"));
    EXPECT_TRUE(log.contains("Response 500: Internal Server Error \nCannot refresh column formula " + c.formula));
  }
}

// Two condition columns and two formula columns, of a table and of a project, refreshed by
// four logins at once: all four run together and each answers as it does alone.
TEST_F(RefreshRoutes, RefreshesOfSeveralLoginsRunAtOnce) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["long_running_threads"] = 4;  // room in the lane for all four
  StartWith(Catalogue(), overrides);
  struct Refresh {
    std::string path, cid, result, error;
  };
  const std::vector<Refresh> refreshes = {
      {kTableTwin.column(kTableTwin.columns.condition), kTableTwin.columns.condition, "S_OK", ""},
      {kProjectTwin.column(kProjectTwin.columns.condition), kProjectTwin.columns.condition, "S_FALSE",
       "bad parameters"},
      {kTableTwin.column(kTableTwin.columns.formula), kTableTwin.columns.formula, "E_SEQUENCE_OPERATIONS", "no data"},
      {kProjectTwin.column(kProjectTwin.columns.formula), kProjectTwin.columns.formula, "S_OK", ""},
  };
  for (const Refresh& r : refreshes) {
    Json::Value script(Json::objectValue);
    script["op"] = "RefreshColFormula";
    script["id"] = r.cid;
    script["result"] = r.result;
    if (!r.error.empty()) script["error"] = r.error;
    script["sleep_ms"] = 800;  // long enough for four requests to overlap on a loaded machine
    script["every"] = true;
    engine.Script(WriteJson(script));
  }
  std::vector<Client> logins;
  for (size_t i = 0; i < refreshes.size(); ++i) logins.push_back(LoggedInClient());

  std::vector<Reply> alone;
  for (size_t i = 0; i < refreshes.size(); ++i) alone.push_back(logins[i].Send("PUT", refreshes[i].path + "/refresh"));
  EXPECT_EQ(engine.MaxConcurrent("RefreshColFormula"), 1);

  engine.ClearJournal();
  std::vector<Reply> together(refreshes.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < refreshes.size(); ++i)
    threads.emplace_back([&, i] { together[i] = logins[i].Send("PUT", refreshes[i].path + "/refresh"); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(engine.MaxConcurrent("RefreshColFormula"), 4);
  for (size_t i = 0; i < refreshes.size(); ++i) {
    SCOPED_TRACE(refreshes[i].path);
    EXPECT_EQ(together[i].status, alone[i].status);
    EXPECT_EQ(together[i].body, alone[i].body);
  }
  EXPECT_EQ(alone[0].status, 204);
  ExpectReply(alone[1], 422, ErrorBody("422 Kernel S_FALSE", "bad parameters"), kTextType);
  ExpectReply(alone[2], 422, ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no data"), kTextType);
  EXPECT_EQ(alone[3].status, 204);
}

// While another session refreshes the column the engine answers E_BUSY: the refresh waits
// for its turn holding no thread (the lane's only thread serves another login's refresh
// meanwhile) and runs once the engine lets it; one that waits past refresh_timeout is
// answered as the engine answers a refresh that waited past its statement timeout.
TEST_F(RefreshRoutes, ARefreshWaitsForItsColumnsTurnHoldingNoThread) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["long_running_threads"] = 1;
  overrides["app"]["long_running_slow_threads"] = 0;  // a held thread would hold the lane
  overrides["custom_config"]["refresh_timeout"] = 2;
  StartWith(Catalogue(), overrides);
  const std::string busy =
      "TGeoColFormula.RefreshColFormula: another refresh of the column runs; this one did not wait for it. E_BUSY";
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const Columns& c = twin.columns;
    auto busyColumn = [&] {
      Json::Value script(Json::objectValue);
      script["op"] = "RefreshColFormula";
      script["id"] = c.formula;
      script["result"] = "E_BUSY";
      script["error"] = busy;
      script["every"] = true;
      engine.Script(WriteJson(script));
    };
    auto tries = [&] {
      int n = 0;
      for (const std::string& call : engine.JournalCalls()) n += call == "RefreshColFormula";
      return n;
    };
    Client waiting = LoggedInClient(), other = LoggedInClient();
    busyColumn();
    engine.ClearJournal();
    auto refresh =
        std::async(std::launch::async, [&] { return waiting.Send("PUT", twin.column(c.formula) + "/refresh"); });
    ASSERT_TRUE(Eventually([&] { return tries() >= 2; }, std::chrono::seconds(30))) << "it did not try again";
    EXPECT_EQ(other.Send("PUT", twin.column(c.condition) + "/refresh").status, 204);
    EXPECT_EQ(refresh.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    engine.ClearScripts();  // the other refresh of the column has ended
    EXPECT_EQ(refresh.get().status, 204);

    busyColumn();
    const auto start = std::chrono::steady_clock::now();
    const Reply late = waiting.Send("PUT", twin.column(c.formula) + "/refresh");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ExpectReply(late, 422,
                ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS",
                          "TGeoColFormula.RefreshColFormula: the refresh waited longer than its statement timeout of "
                          "2 s for another refresh of the column and was cancelled. E_SEQUENCE_OPERATIONS"),
                kTextType);
    engine.ClearScripts();
  }
}

// A column's refreshes take turns in the order they came: while one login refreshes a
// column back to back (from two sessions, each sending its next refresh while the other's
// runs, so that the login's next one starts the moment its last one ends), another user's
// refresh of it runs right after the one running as it came, not after all that the first
// login sends meanwhile, and none of them overlap. A refresh whose client leaves while it
// waits gives up its place and never runs; a lone refresh runs at once.
TEST_F(RefreshRoutes, AColumnsRefreshesTakeTurnsInTheOrderTheyCame) {
  Json::Value overrides(Json::objectValue);
  overrides["app"]["long_running_threads"] = 4;
  overrides["app"]["long_running_per_login"] = 1;
  overrides["custom_config"]["refresh_timeout"] = 120;
  StartWith(Catalogue(), overrides);
  const Columns& c = kTableTwin.columns;
  const std::string path = kTableTwin.column(c.formula) + "/refresh";
  constexpr auto kRefresh = std::chrono::milliseconds(500);
  auto slowRefreshes = [&](std::chrono::milliseconds each, bool every) {
    Json::Value script(Json::objectValue);
    script["op"] = "RefreshColFormula";
    script["id"] = c.formula;
    script["sleep_ms"] = static_cast<Json::Int64>(each.count());
    script["every"] = every;
    engine.Script(WriteJson(script));
  };
  auto refreshesRun = [&] {
    int n = 0;
    for (const std::string& call : engine.JournalCalls()) n += call == "RefreshColFormula";
    return n;
  };
  Json::Value assayer = Credentials();
  assayer["user"] = "assayer";
  Client waiting = NewClient();
  waiting.authorization = NewSessionId();
  ASSERT_EQ(waiting.Login(assayer).status, 200);

  // Alone: at once.
  EXPECT_EQ(waiting.Send("PUT", path).status, 204);
  EXPECT_EQ(refreshesRun(), 1);

  engine.ClearJournal();
  slowRefreshes(kRefresh, true);
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> looping;
  for (int session = 0; session < 2; ++session)
    looping.emplace_back([&, client = LoggedInClient()]() mutable {
      for (int i = 0; i < 40 && !stop; ++i) {
        failed += client.Send("PUT", path).status != 204;
        ++done;
      }
    });
  ASSERT_TRUE(Eventually([&] { return done >= 2; }, std::chrono::seconds(30)));
  const auto start = std::chrono::steady_clock::now();
  const Reply r = waiting.Send("PUT", path);
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  for (std::thread& t : looping) t.join();
  EXPECT_EQ(r.status, 204) << r.body;
  // The refresh running as it came, then its own, with room for a loaded machine: one
  // overtaken by later ones waits for many of the 80 the two sessions send.
  EXPECT_LT(waited, 2 * kRefresh + std::chrono::seconds(4))
      << "the waiting refresh was overtaken by later ones: it waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(engine.MaxConcurrent("RefreshColFormula", c.formula), 1);

  // One refresh runs; a second waits and its client leaves; a third comes after it.
  engine.ClearScripts();
  engine.ClearJournal();
  slowRefreshes(std::chrono::milliseconds(3000), false);
  web::LogCapture log;
  auto waitingInLine = [&] {
    int n = 0;
    for (const std::string& line : log.lines())
      n += line.find("waits for another refresh of the column") != std::string::npos;
    return n;
  };
  Client holder = LoggedInClient();
  // Each of another login, so that it waits for the column, not in its login's queue.
  Json::Value sampler = Credentials();
  sampler["user"] = "sampler";
  Client leaving = NewClient();
  leaving.authorization = NewSessionId();
  ASSERT_EQ(leaving.Login(sampler).status, 200);
  std::future<Reply> running = std::async(std::launch::async, [&] { return holder.Send("PUT", path); });
  ASSERT_TRUE(Eventually([&] { return refreshesRun() == 1; }, std::chrono::seconds(30)));
  const int left = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(left, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + leaving.authorization +
                              "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(left, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Eventually([&] { return waitingInLine() >= 1; }, std::chrono::seconds(30)));
  std::future<Reply> third = std::async(std::launch::async, [&] { return waiting.Send("PUT", path); });
  ASSERT_TRUE(Eventually([&] { return waitingInLine() >= 2; }, std::chrono::seconds(30)));
  ::close(left);
  EXPECT_EQ(running.get().status, 204);
  EXPECT_EQ(third.get().status, 204);
  EXPECT_EQ(refreshesRun(), 2) << "the refresh whose client left ran";
  EXPECT_EQ(engine.MaxConcurrent("RefreshColFormula", c.formula), 1);
}

}  // namespace
