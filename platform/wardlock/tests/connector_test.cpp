// The directory library's connector, password encoding and sinks, through the built library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "library.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/name_table.h"

namespace {

namespace pgtest = lode::test;

using wardlock::test::Lib;
using wardlock::test::Recorder;

// Each test gets a new Recorder registered as the library's sinks and ends with the sinks cleared,
// so lines from one test never reach another test's recorder and the library keeps no recorder
// past its fixture.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All six exports must have been found in the built library; ASSERT stops the test here
    // instead of letting a later call go through a null function pointer.
    ASSERT_TRUE(Lib().getConnector && Lib().codeDecode && Lib().setExcept && Lib().setInfo && Lib().setSqlExcept &&
                Lib().setSql);
    recorder_ = std::make_shared<Recorder>();
    Register(recorder_);
  }
  void TearDown() override { Register(nullptr); }

  static void Register(const std::shared_ptr<Recorder>& r) { wardlock::test::RegisterSinks(r); }
  static std::shared_ptr<wardlock::IVKConnectDB> NewConnector() { return wardlock::test::NewConnector(); }

  // The "host:port" text Connect takes as its server; the same text appears in the "Подключено к"
  // info line checked below.
  static std::string Server() { return pgtest::Server().host + ":" + std::to_string(pgtest::Server().port); }

  std::shared_ptr<Recorder> recorder_;
};

// error starts as "stale" to show that a successful Connect empties it. After Disconnect,
// GetDBVersion answers 1 and sets version to -1, because there is no connection left to ask.
TEST_F(ConnectorTest, ConnectsAndReadsTheSchemaVersion) {
  auto c = NewConnector();
  std::string error = "stale";
  ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(),
                       pgtest::FreshDatabase(), error),
            0)
      << error;
  EXPECT_EQ(error, "");
  int32_t version = 0;
  EXPECT_EQ(c->GetDBVersion(version), 0);
  EXPECT_EQ(version, lode::kSchemaVersion);
  EXPECT_EQ(c->Disconnect(), 0);
  EXPECT_EQ(c->GetDBVersion(version), 1);
  EXPECT_EQ(version, -1);

  const auto lines = recorder_->Lines();
  // Exactly two lines: the rights read that every Connect makes is not sent to the SQL sink, so
  // only the info line and the version query appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "info: Подключено к " + Server() + "/" + pgtest::FreshDatabase() + " под логином " + pgtest::Server().user);
  EXPECT_EQ(lines[1], "sql: SELECT max(vers) AS mv FROM public.versioninfo");
}

// Two ways of having no version: a schema whose versioninfo has no rows, where max() over no rows
// gives no value, and a database with no schema at all, where the table is missing. Both answer 1
// with version -1.
TEST_F(ConnectorTest, NoVersionRowOrNoTableGivesMinusOne) {
  const std::string empty = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(empty), "DELETE FROM versioninfo");
  const std::string bare = pgtest::DatabaseAtVersion(0);  // no schema at all
  for (const std::string& db : {empty, bare}) {
    SCOPED_TRACE(db);
    auto c = NewConnector();
    std::string error;
    ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error),
              0)
        << error;
    // 7 is only a starting value that the call must overwrite with -1.
    int32_t version = 7;
    EXPECT_EQ(c->GetDBVersion(version), 1);
    EXPECT_EQ(version, -1);
  }
  const auto lines = recorder_->Lines();
  ASSERT_FALSE(lines.empty());
  // rfind at position 0 is a prefix test. The last database has no versioninfo table, so its
  // failed query is the last line and goes to the SQL error sink.
  EXPECT_EQ(lines.back().rfind("sql except: ", 0), 0u) << lines.back();
}

// The failed Connect answers 1 with libpq's text. That text must not contain the password and must
// not end in the newline libpq puts on its messages. The same text is the only sink line, under
// "except: ".
TEST_F(ConnectorTest, WrongPasswordAnswersLibpqsTextWithoutThePassword) {
  auto c = NewConnector();
  const std::string wrong = "Wr0ng-Secret-7";
  std::string error;
  EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, wrong, Server(), pgtest::FreshDatabase(), error),
            1);
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos);
  EXPECT_NE(error.back(), '\n');
  int32_t version = 0;
  EXPECT_EQ(c->GetDBVersion(version), 1);
  EXPECT_EQ(version, -1);
  const auto lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "except: " + error);
}

// Refused before libpq is called: libpq's texts differ from these.
TEST_F(ConnectorTest, RefusesWhatIsNotOneTcpServer) {
  // kind is the database-kind byte passed to Connect. Kinds 1 and 3 are refused whatever the
  // server text. With kind 2, each server text below is refused with that text quoted exactly.
  struct Case {
    uint8_t kind;
    std::string server, error;
  };
  const std::string port = std::to_string(pgtest::Server().port);
  const Case cases[] = {
      {1, Server(), "unsupported database kind"},
      {3, Server(), "unsupported database kind"},
      {2, "/var/run/postgresql", "invalid server address \"/var/run/postgresql\""},
      {2, pgtest::Server().socketDir, "invalid server address \"" + pgtest::Server().socketDir + "\""},
      {2, "a,b:5432", "invalid server address \"a,b:5432\""},
      {2, "host=x", "invalid server address \"host=x\""},
      {2, "127.0.0.1:" + port + " dbname=postgres",
       "invalid server address \"127.0.0.1:" + port + " dbname=postgres\""},
      {2, "", "invalid server address \"\""},
      {2, "127.0.0.1:0", "invalid server address \"127.0.0.1:0\""},
      {2, "0.0.0.0:" + port, "invalid server address \"0.0.0.0:" + port + "\""},  // no server's
      {2, "[::]:" + port, "invalid server address \"[::]:" + port + "\""},
  };
  // Each case uses a new connector, so that each refusal is checked on its own.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server);
    auto c = NewConnector();
    std::string error;
    EXPECT_EQ(
        c->Connect(k.kind, pgtest::Server().user, pgtest::Server().password, k.server, pgtest::FreshDatabase(), error),
        1);
    EXPECT_EQ(error, k.error);
  }
}

// A server named by a host name whose first addresses never answer (an IPv6 address dropped on
// the way, a server that stopped answering) is connected at once at the address that answers,
// and one whose addresses all never answer fails at the connect's bound, telling what each did.
TEST_F(ConnectorTest, ConnectsByANameWhoseFirstAddressesNeverAnswer) {
  // BlackHole objects occupy the two loopback addresses at the server's own port. The name table
  // gives silent-first.test both of them followed by the real host, and gives all-silent.test only
  // the two.
  const pgtest::PgServer& pg = pgtest::Server();
  const lodegate::test::BlackHole first("127.0.7.51", static_cast<uint16_t>(pg.port)),
      second("127.0.7.52", static_cast<uint16_t>(pg.port));
  const lodegate::test::NameTable names(lodegate::test::NameTable::Table{
      {"silent-first.test", {"127.0.7.51", "127.0.7.52", pg.host}}, {"all-silent.test", {"127.0.7.51", "127.0.7.52"}}});
  const std::string port = ":" + std::to_string(pg.port);
  auto c = NewConnector();
  std::string error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, pg.user, pg.password, "silent-first.test" + port, pgtest::FreshDatabase(),
                       error),
            0)
      << error;
  // Under 3 seconds: the connect reaches the answering third address without first waiting out
  // each silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  int32_t version = 0;
  EXPECT_EQ(c->GetDBVersion(version), 0);
  EXPECT_EQ(version, lode::kSchemaVersion);
  EXPECT_EQ(c->Disconnect(), 0);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      c->Connect(wardlock::kPostgreSQL, pg.user, pg.password, "all-silent.test" + port, pgtest::FreshDatabase(), error),
      1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The all-silent connect lasts the whole bound: at least 9950 ms, which leaves 50 ms of slack
  // under the 10 s named in the error, and less than 12 s.
  EXPECT_GE(took, std::chrono::milliseconds(9950));
  EXPECT_LT(took, std::chrono::seconds(12));
  // The error must name each silent address with its port and "the server did not answer", besides
  // the overall timeout text.
  for (const std::string address : {"127.0.7.51", "127.0.7.52"})
    EXPECT_NE(
        error.find("(" + address + ")" + ", port " + std::to_string(pg.port) + " failed: the server did not answer"),
        std::string::npos)
        << error;
  EXPECT_NE(error.find("timeout expired after 10 s"), std::string::npos) << error;
}

// With the sinks cleared first, even a refused Connect (server "host=x") writes nothing, so
// recorder_ stays empty. TearDown's second clearing changes nothing.
TEST_F(ConnectorTest, ClearedSinksReceiveNothing) {
  Register(nullptr);
  auto c = NewConnector();
  std::string error;
  EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, "x", "y", "host=x", "d", error), 1);
  EXPECT_TRUE(recorder_->Lines().empty());
}

// A call that waits for the database neither delays the rights read at connect nor outlives
// an interrupt or a disconnect: the server stops waiting too, nothing of the stopped work
// reaches an error sink (the call cut, the calls refused after it), and the connector
// connects anew afterwards.
TEST_F(ConnectorTest, ACallWaitingForALockDelaysNoRightsReadAndEndsWhenInterrupted) {
  // A database of its own, so that the lock and the pg_stat_activity counts below see only this
  // test's sessions.
  const std::string db = pgtest::CreateDatabase();
  auto c = NewConnector();
  std::string error;
  ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error), 0)
      << error;
  // Counts the sessions in this database named VKAdmin that are waiting on a lock. The connector's
  // sessions carry that application_name, as this query relies on.
  const auto waiting = [db] {
    return *pgtest::Query(pgtest::SuperConnInfo(db),
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "application_name = 'VKAdmin' AND wait_event_type = 'Lock'")[0][0];
  };
  // Polls every 20 ms for up to 20 s until the count equals the wanted text, then returns a fresh
  // reading, so a failed assertion shows the count that was actually seen.
  const auto until = [&](const std::string& count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() != count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waiting();
  };
  // A journal read with the default filter. It waits while actionlogs is locked below, which makes
  // it the call stuck on the lock.
  const auto readJournal = [c] {
    wardlock::RVKJournalEventFilter filter;
    std::shared_ptr<wardlock::IVKEventJournalList> events;
    return c->GetJournalEvents(filter, events);
  };
  // Generous bounds: the point is that each answer comes while the lock is held.
  constexpr auto kBound = std::chrono::seconds(10);
  // Each pass stops the same connector in one way, checks the outcome, and then connects it again
  // for the next pass.
  struct Step {
    const char* name;
    std::function<void()> stop;
  };
  const Step steps[] = {{"Interrupt", [c] { c->Interrupt(); }}, {"Disconnect", [c] { EXPECT_EQ(c->Disconnect(), 0); }}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Locals are destroyed in reverse order, so holder is closed before these futures. A
    // std::async future's destructor waits for its task; if the lock were still held on an early
    // ASSERT exit, that destructor would wait forever for the stuck read.
    std::future<int32_t> read, rights;
    std::future<void> stopped;
    // Declared last, so that the lock goes first on every exit and nothing waits for it.
    std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(pgtest::SuperConnInfo(db).c_str()), PQfinish);
    // One PQexec runs both statements. The transaction stays open, so the lock is held until
    // holder is closed.
    PGresult* locked = PQexec(holder.get(), "BEGIN; LOCK TABLE actionlogs IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
    PQclear(locked);

    read = std::async(std::launch::async, readJournal);
    // The read has reached the server and is waiting on the lock, so the rights read below runs
    // while a call is blocked.
    ASSERT_EQ(until("1"), "1");
    // Reading the current user's rights must finish within kBound and give the connected login,
    // even though another call is waiting on the lock.
    rights = std::async(std::launch::async, [c] {
      std::shared_ptr<wardlock::IVKUserInfo> user;
      return c->GetCurrentUserInfo(user) == 0 && user && user->GetLogin() == pgtest::Server().user ? 0 : 1;
    });
    ASSERT_EQ(rights.wait_for(kBound), std::future_status::ready) << "the rights waited for the call";
    EXPECT_EQ(rights.get(), 0);
    // The journal read is still blocked when the stop begins.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Only sink lines written after this point are checked for error lines.
    const size_t before = recorder_->Lines().size();
    // The stop runs on its own thread so that its own duration is also checked against kBound.
    stopped = std::async(std::launch::async, step.stop);
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready) << "the call outlived the stop";
    EXPECT_EQ(read.get(), 1);
    // The server side ended its wait too: no VKAdmin session in this database still waits on a
    // lock.
    EXPECT_EQ(until("0"), "0") << "the server still waits for the lock";
    int32_t version = 0;
    // After the stop, calls answer 1 without error lines until the next Connect.
    EXPECT_EQ(c->GetDBVersion(version), 1);
    EXPECT_EQ(readJournal(), 1);
    const std::vector<std::string> lines = recorder_->Lines();
    for (size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("except"), std::string::npos) << lines[i];

    // The same connector connects again after either stop and reads the version normally.
    ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error),
              0)
        << error;
    EXPECT_EQ(c->GetDBVersion(version), 0);
  }
}

// FindUser tells a login the database does not have from a read that failed (with the reason,
// also to the SQL error sink) and from one stopped by Interrupt or Disconnect while it waited
// (nothing to any sink).
TEST_F(ConnectorTest, FindUserTellsAMissingUserFromAFailedOrInterruptedRead) {
  const std::string db = pgtest::CreateDatabase();
  // One users row makes "present" findable; "absent" has no row.
  pgtest::Exec(pgtest::SuperConnInfo(db), "INSERT INTO users (username) VALUES ('present')");
  auto c = NewConnector();
  std::string error;
  const auto connect = [&] {
    ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error),
              0)
        << error;
  };
  connect();
  // Checks on every call that a user object comes back only together with kUserFound.
  const auto find = [c](const std::string& login, std::string& reason) {
    std::shared_ptr<wardlock::IVKUserInfo> user;
    const int32_t r = c->FindUser(login, user, reason);
    EXPECT_EQ(user != nullptr, r == wardlock::kUserFound);
    return r;
  };
  EXPECT_EQ(find("present", error), wardlock::kUserFound);
  EXPECT_EQ(find("absent", error), wardlock::kUserMissing);
  // A missing login is not an error: the reason comes back empty.
  EXPECT_EQ(error, "");

  // The server ends the session: the next read fails with its reason.
  pgtest::Exec(pgtest::SuperConnInfo(db),
               "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = current_database() AND "
               "application_name = 'VKAdmin'");
  // pg_terminate_backend's second argument makes it wait up to 5000 ms for the session to end, so
  // the next find meets a session that is already closed.
  const size_t sinkLines = recorder_->Lines().size();
  // The failed read gives kUserReadFailed with a reason, and the last sink line is that same
  // reason under "sql except: ".
  EXPECT_EQ(find("present", error), wardlock::kUserReadFailed);
  EXPECT_NE(error, "");
  const std::vector<std::string> lines = recorder_->Lines();
  ASSERT_GT(lines.size(), sinkLines);
  EXPECT_EQ(lines.back(), "sql except: " + error);
  // A read right after the failure succeeds, so the connection was made again.
  EXPECT_EQ(find("present", error), wardlock::kUserFound) << "the connection is made again";

  struct Step {
    const char* name;
    std::function<void()> stop;
  };
  const Step steps[] = {{"Interrupt", [c] { c->Interrupt(); }}, {"Disconnect", [c] { EXPECT_EQ(c->Disconnect(), 0); }}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::future<int32_t> read;
    std::string reason = "unset";
    {
      std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(pgtest::SuperConnInfo(db).c_str()), PQfinish);
      PGresult* locked = PQexec(holder.get(), "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
      ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
      PQclear(locked);
      // The lambda captures reason by reference; reason is declared outside the block and outlives
      // read.
      read = std::async(std::launch::async, [&] { return find("present", reason); });
      // Same wait as until() above: up to 20 s for one VKAdmin session to be waiting on the lock.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (*pgtest::Query(pgtest::SuperConnInfo(db),
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "application_name = 'VKAdmin' AND wait_event_type = 'Lock'")[0][0] != "1" &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t before = recorder_->Lines().size();
      // Here the stop runs on the test's own thread, while the find waits on the lock.
      step.stop();
      ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read outlived the stop";
      // The stopped read answers kUserReadInterrupted and empties reason, which started as
      // "unset".
      EXPECT_EQ(read.get(), wardlock::kUserReadInterrupted);
      EXPECT_EQ(reason, "");
      const std::vector<std::string> after = recorder_->Lines();
      // No line starting with "sql except" was written for the stopped read.
      for (size_t i = before; i < after.size(); ++i)
        EXPECT_EQ(after[i].rfind("sql except", 0), std::string::npos) << after[i];
    }
    // Stopped: nothing more is read until the next connect.
    EXPECT_EQ(find("present", reason), wardlock::kUserReadInterrupted);
    connect();
    EXPECT_EQ(find("present", reason), wardlock::kUserFound);
  }
}

// Each test points XDG_CONFIG_HOME into its own temporary folder, so the key that encoding creates
// is made under dir_/config/Wardlock and is removed with the folder.
class CodeDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().codeDecode);
    // mkdtemp replaces the XXXXXX in place and creates the folder; the array must be writable for
    // that.
    char folder[] = "/tmp/wardlock_key_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  // decode false encodes source and decode true decodes it. The tests expect 0 on success and 1 on
  // failure.
  static int32_t Code(const std::string& source, bool decode, std::string& result) {
    return Lib().codeDecode(&source, decode, &result);
  }
  std::filesystem::path dir_;
};

TEST_F(CodeDecodeTest, RoundTripsUnderAPrivateKey) {
  // Three plain texts: Cyrillic mixed with shell and quote characters, the empty text, and 300
  // bytes.
  for (const std::string& plain : {std::string("пароль & | ^ % \" ' : \\ x"), std::string(""), std::string(300, 'p')}) {
    std::string stored, back = "stale";
    ASSERT_EQ(Code(plain, false, stored), 0);
    // Every stored form starts with "v1:" and, unless empty, does not contain the plain text.
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);
    if (!plain.empty()) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    EXPECT_EQ(Code(stored, true, back), 0);
    EXPECT_EQ(back, plain);
    std::string again;
    ASSERT_EQ(Code(plain, false, again), 0);
    EXPECT_NE(again, stored);  // a fresh nonce each time
  }
  // Checks that the key file is mode 0600 and its folder is 0700.
  struct stat key {
  }, folder{};
  ASSERT_EQ(stat((dir_ / "config/Wardlock/key").c_str(), &key), 0);
  ASSERT_EQ(stat((dir_ / "config/Wardlock").c_str(), &folder), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// Every damaged or foreign text must decode to 1 with an emptied result. The cases are one
// character at index 10 changed, the last 4 bytes dropped, plain text, the bare prefix, a prefix
// with characters that do not decode, and the stored form without its prefix.
TEST_F(CodeDecodeTest, ChangedOrForeignTextsDecodeToAnError) {
  std::string stored;
  ASSERT_EQ(Code("secret", false, stored), 0);
  std::string changed = stored;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  std::string truncated = stored.substr(0, stored.size() - 4);
  const std::string cases[] = {changed, truncated, "secret", "v1:", "v1:!!!!", stored.substr(3)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string result = "stale";
    EXPECT_EQ(Code(text, true, result), 1);
    EXPECT_EQ(result, "");
  }
  // Another user's key: the stored form does not decode.
  setenv("XDG_CONFIG_HOME", (dir_ / "other").c_str(), 1);
  std::string result;
  EXPECT_EQ(Code(stored, true, result), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other/Wardlock/key"));  // decoding makes no key
}

}  // namespace
