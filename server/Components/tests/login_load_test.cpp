// Logins under load on the real engine: logins to servers that never answer run on a lane
// of their own and leave everything else free, logins beyond a server's share wait for their
// turn, a full login queue answers 503, and stored sessions that fail to reconnect give their
// places in the login limit to new logins.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lode/test/pg.h>
#include <web/log.h>

#include "Models/LoginDelay.h"
#include "Models/ServerGate.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/forwarder.h"
#include "lodegate/test/from_address.h"
#include "lodegate/test/name_table.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;
using lodegate::test::Eventually;
using lodegate::test::NewSessionId;
using lodegate::test::Reply;

namespace {

constexpr char kReceived[] = "---AUTH REQUEST RECEIVED---";

size_t Count(const web::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// While it lives, the server takes a client at an IPv4 address for the IPv6 address map
// gives for it (host order): the loopback has a single IPv6 address, so the loopback's IPv4
// addresses stand for the clients of one IPv6 network.
class LoginAddressMap {
 public:
  explicit LoginAddressMap(std::function<std::string(uint32_t)> map) {
    Models::SetLoginAddressMap([map = std::move(map)](const std::string& address) {
      in_addr a{};
      return ::inet_pton(AF_INET, address.c_str(), &a) == 1 ? map(ntohl(a.s_addr)) : address;
    });
  }
  ~LoginAddressMap() { Models::SetLoginAddressMap({}); }
  LoginAddressMap(const LoginAddressMap&) = delete;
  LoginAddressMap& operator=(const LoginAddressMap&) = delete;
};

// The address 2001:db8:5:<subnet>::7 of one /48.
std::string InTheNetwork(uint32_t subnet) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:5:%x::7", subnet);
  return text;
}

// A loopback port bound but not listening: connections to it are refused at once.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Clients logging in with the body bodyOf(client number) again and again until stopped, for
// two minutes at most, each login on a connection of its own from the address
// fromOf(client number, round): by default 100 clients from 127.0.0.2 to 127.0.0.5, 25 each
// (the bound of an address).
class LoginFlood {
 public:
  LoginFlood(
      uint16_t port, const std::function<Json::Value(int)>& bodyOf, int clients = 100,
      std::function<std::string(int, int)> fromOf = [](int client, int) {
        return "127.0.0." + std::to_string(2 + client / 25);
      }) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, port, until, c, fromOf, body = bodyOf(c)] {
        for (int round = 0; !stop_ && std::chrono::steady_clock::now() < until; ++round) {
          const int status = lodegate::test::LoginFrom(fromOf(c, round), port, body, NewSessionId()).status;
          std::lock_guard lock(mutex_);
          ++statuses_[status];
        }
      });
  }
  ~LoginFlood() { Stop(); }
  // How many of its logins have been answered so far with one of these statuses.
  int Answered(std::initializer_list<int> statuses) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const int status : statuses) n += statuses_[status];
    return n;
  }
  // Stops once the logins under way are answered; the statuses they got, with their counts.
  std::map<int, int> Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, int> statuses_;
  std::vector<std::thread> threads_;
};

class LoginLoad : public lodegate::test::EngineTest {
 protected:
  void Start(Json::Value overrides) { EngineTest::Start(overrides); }
  void StartWithLimit(int64_t maxConnections) {
    Json::Value overrides(Json::objectValue);
    overrides["app"]["max_connections"] = Json::Int64(maxConnections);
    Start(overrides);
  }
  // A login in the background to a server that never answers.
  std::future<Reply> SilentLogin(const lodegate::test::BlackHole& blackHole) {
    Json::Value credentials = GoodCredentials();
    credentials["server"] = blackHole.server();
    return std::async(std::launch::async, [this, credentials] {
      Client client = NewClient();
      client.authorization = NewSessionId();
      return client.Login(credentials);
    });
  }
  // A session file as a login to server with passwd leaves it; its id.
  std::string StoredSession(const std::string& server, const std::string& passwd) {
    const std::string id = NewSessionId();
    Models::SessionFile::Content stored;
    stored.user = lode::test::Server().user;
    stored.passwd = passwd;
    stored.server = server;
    stored.database = Database();
    stored.timestamp = Models::Now();
    EXPECT_TRUE(Models::SessionFile::Write(id, stored));
    return id;
  }
  int Login() {
    Client client = NewClient();
    client.authorization = NewSessionId();
    return client.Login(GoodCredentials()).status;
  }
  int AuthOf(const std::string& id) {
    Client client = NewClient();
    client.authorization = id;
    return client.Send("GET", "/auth").status;
  }
  // The statuses of n logins from address one after the other, each logged out again.
  std::map<int, int> LoginsFrom(const std::string& address, int n) {
    std::map<int, int> statuses;
    for (int i = 0; i < n; ++i) {
      const std::string id = NewSessionId();
      ++statuses[lodegate::test::LoginFrom(address, port(), GoodCredentials(), id).status];
      lodegate::test::SendFrom(address, port(), "DELETE", "/auth", "", id);
    }
    return statuses;
  }
  // Stops the server, which answers the flood's logins still waiting for their turn, and then
  // the flood: it was refused, never let in.
  void ExpectRefused(LoginFlood& flood) {
    Stop();
    std::map<int, int> flooded = flood.Stop();
    EXPECT_GT(flooded[401], 0);
    EXPECT_EQ(flooded[200], 0);
  }
};

// Fifty logins waiting for a server that never answers take neither the threads of a real
// login nor those of the other routes.
TEST_F(LoginLoad, FiftyLoginsToASilentServerLeaveTheRestFree) {
  web::LogCapture log;
  Json::Value overrides(Json::objectValue);  // four threads, as the run script writes
  overrides["app"]["logins_per_server"] = 50;  // all of them connect
  Start(overrides);
  ASSERT_EQ(Login(), 200);  // the working server has shown that it answers
  lodegate::test::BlackHole blackHole;
  std::vector<std::future<Reply>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(SilentLogin(blackHole));
  ASSERT_TRUE(Eventually([&] { return Count(log, kReceived) == 51; }, std::chrono::seconds(8)))
      << "the silent logins did not all begin";

  Client client = NewClient();
  client.authorization = NewSessionId();
  EXPECT_EQ(client.Login(GoodCredentials()).status, 200);
  EXPECT_EQ(client.Send("GET", "/auth").status, 200);
  EXPECT_TRUE(lodegate::test::AnswersServerInfo(port()));
  // All of that while the silent logins still wait.
  for (auto& f : silent) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  blackHole.Close();  // the waiting connections are reset
  for (auto& f : silent) EXPECT_EQ(f.get().status, 401);
}

// A login to a silent server that the close of the black hole ended: refused, the connection reset
// (401), or answered busy (503) had the connect's bound of 10 s passed first on a loaded machine.
bool EndedByTheClose(int status) { return status == 401 || status == 503; }

// With every login thread waiting and the queue full, a login is answered 503 at once.
TEST_F(LoginLoad, AFullLoginQueueAnswers503WithRetryAfter) {
  web::LogCapture log;
  Json::Value overrides(Json::objectValue);
  overrides["app"]["login_threads"] = 2;
  overrides["app"]["login_queue"] = 1;
  overrides["app"]["logins_per_server"] = 4;
  Start(overrides);
  lodegate::test::BlackHole blackHole;
  std::vector<std::future<Reply>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(SilentLogin(blackHole));
  ASSERT_TRUE(Eventually([&] { return Count(log, kReceived) == 2; }));

  // Of two more, one waits in the queue and the other, whichever comes second, is refused.
  std::vector<std::future<Reply>> more;
  for (int i = 0; i < 2; ++i) more.push_back(SilentLogin(blackHole));
  auto ready = [](std::future<Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(Eventually([&] { return ready(more[0]) || ready(more[1]); }));
  const size_t refused = ready(more[0]) ? 0 : 1;
  EXPECT_FALSE(ready(more[1 - refused]));
  const Reply reply = more[refused].get();
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Count(log, kReceived), 2u);

  blackHole.Close();  // the waiting logins fail, the queued one runs and fails at once
  for (auto& f : silent) EXPECT_TRUE(EndedByTheClose(f.get().status));
  EXPECT_EQ(more[1 - refused].get().status, 401);
  EXPECT_EQ(Login(), 200);
}

// Logins to a server that never answers hold at most their share of the login lane: the
// rest wait for their turn holding no thread, a login beyond the server's queue is answered
// 503 at once and one whose wait passes its limit 503 then, while logins to a working server
// go through.
TEST_F(LoginLoad, ASilentServerHoldsOnlyItsShareOfTheLoginLane) {
  web::LogCapture log;
  Json::Value overrides(Json::objectValue);
  overrides["app"]["login_threads"] = 8;
  overrides["app"]["login_queue"] = 8;  // the share of a server: 8 / 4 = 2 connects
  overrides["app"]["login_queue_per_server"] = 6;
  Start(overrides);
  Models::ConnectLimits limits = Models::GetConnectLimits();
  EXPECT_EQ(limits.perServer, 2u);
  EXPECT_EQ(limits.wait, Models::kEngineConnectTimeout);
  limits.wait = std::chrono::seconds(3);  // well before the silent connects end
  Models::SetConnectLimits(limits);
  ASSERT_EQ(Login(), 200);  // the working server has shown that it answers

  lodegate::test::BlackHole blackHole;
  std::vector<std::future<Reply>> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(SilentLogin(blackHole));
  auto ready = [](std::future<Reply>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  auto refusedNow = [&](size_t expected) {
    for (auto& f : silent) {
      if (!ready(f)) continue;
      const Reply r = f.get();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.header("Retry-After"), "5");
      EXPECT_EQ(r.body, "");
      --expected;
    }
    EXPECT_EQ(expected, 0u);
  };
  auto pending = [&] { return std::count_if(silent.begin(), silent.end(), [](auto& f) { return f.valid(); }); };
  // Two connect and six wait; the four beyond the server's queue are refused at once.
  ASSERT_TRUE(
      Eventually([&] { return std::count_if(silent.begin(), silent.end(), ready) == 4; }, std::chrono::seconds(3)));
  refusedNow(4);
  EXPECT_EQ(Count(log, "6 logins wait for a connect to the server " + blackHole.server() + " already"), 4u);
  // Logins to the working server go on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login(), 200) << i;
  EXPECT_EQ(pending(), 8);

  // The six waiting are refused as their wait passes its limit; the two connecting still wait.
  ASSERT_TRUE(
      Eventually([&] { return std::count_if(silent.begin(), silent.end(), ready) == 6; }, std::chrono::seconds(6)));
  refusedNow(6);
  EXPECT_EQ(Count(log, "a login waited 3000 ms for a connect to the server " + blackHole.server()), 6u);
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(Login(), 200);

  blackHole.Close();
  for (auto& f : silent) {
    if (f.valid()) {
      EXPECT_TRUE(EndedByTheClose(f.get().status));
    }
  }
  // Once they have failed, the server's places are free again.
  std::future<Reply> again = SilentLogin(blackHole);
  EXPECT_EQ(again.get().status, 401);
}

// Sixty logins at the same moment from three client addresses, 25 connections an address as
// the run script allows: those beyond the server's share wait for their turn, and
// every one is let in, with the list of database servers and without it. Each client logs
// out once answered.
TEST_F(LoginLoad, SixtyLoginsAtOnceFromThreeAddressesAllSucceed) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "with database_servers" : "without database_servers");
    Json::Value overrides(Json::objectValue);
    overrides["app"]["max_connections_per_ip"] = 25;
    // A login of the sanitizer build spends some 100 ms of CPU on the password exchange's
    // hashing. On a loaded machine 16 such connects at once (the default share) each take
    // seconds, and one may pass the engine's connect timeout; 4 at once end sooner each.
    overrides["app"]["logins_per_server"] = 4;
    if (listed) overrides["custom_config"]["database_servers"].append(GoodCredentials()["server"]);
    Start(overrides);
    // For the same reason the last of the burst may wait longer than the connect timeout for
    // its turn, which is the bound of a wait, not what is tested here.
    Models::ConnectLimits limits = Models::GetConnectLimits();
    limits.wait = std::chrono::seconds(120);
    Models::SetConnectLimits(limits);
    std::latch start(60);
    std::vector<std::future<int>> logins;
    for (int i = 0; i < 60; ++i)
      logins.push_back(std::async(std::launch::async, [&, i] {
        const std::string from = "127.0.0." + std::to_string(2 + i % 3), id = NewSessionId();
        start.arrive_and_wait();
        const int status = lodegate::test::LoginFrom(from, port(), GoodCredentials(), id).status;
        lodegate::test::SendFrom(from, port(), "DELETE", "/auth", "", id);
        return status;
      }));
    std::map<int, int> statuses;
    for (auto& f : logins) ++statuses[f.get()];
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 60}}));
    EXPECT_EQ(Models::SessionList::Size(), 0u);
    Stop();
  }
}

// Eight servers that accept connections and never answer, each hammered with logins from four
// addresses (25 clients each, who log in again as soon as they are answered): together they
// hold at most one server's share of the login lane, and logins to the working server go on
// being answered at once, over the silent connects' whole timeout, with the list of database
// servers and without it.
TEST_F(LoginLoad, LoginsToAWorkingServerGoOnWhileSilentServersAreHammered) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "with database_servers" : "without database_servers");
    web::LogCapture log;
    std::vector<std::unique_ptr<lodegate::test::BlackHole>> silentServers;
    for (int i = 0; i < 8; ++i) silentServers.push_back(std::make_unique<lodegate::test::BlackHole>());
    Json::Value overrides(Json::objectValue);
    overrides["app"]["max_connections_per_ip"] = 25;
    if (listed) {
      overrides["custom_config"]["database_servers"].append(GoodCredentials()["server"]);
      for (const auto& s : silentServers) overrides["custom_config"]["database_servers"].append(s->server());
    }
    Start(overrides);
    ASSERT_EQ(Login(), 200);  // the working server in use

    LoginFlood hammer(port(), [&](int client) {  // servers that never answer, in turn
      Json::Value silent = GoodCredentials();
      silent["server"] = silentServers[client % silentServers.size()]->server();
      return silent;
    });
    EXPECT_TRUE(Eventually([&] { return Count(log, kReceived) >= 101; }, std::chrono::seconds(10)))
        << "the silent logins did not all reach the login route";

    // Logins to the working server, over more than the engine's connect timeout: the silent
    // connects end and begin again, and logins that waited too long for them are refused.
    const auto until = std::chrono::steady_clock::now() + Models::kEngineConnectTimeout + std::chrono::seconds(2);
    std::vector<std::chrono::steady_clock::duration> took;
    while (std::chrono::steady_clock::now() < until) {
      Client client = NewClient();
      client.authorization = NewSessionId();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(client.Login(GoodCredentials()).status, 200) << took.size();
      took.push_back(std::chrono::steady_clock::now() - started);
      client.Send("DELETE", "/auth");  // the database's connections are for all the tests
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Within a second as a rule, and none near the silent connects' timeout: no login waited
    // for one of them (the bounds leave room for a loaded machine).
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], std::chrono::seconds(1)) << took.size() << " logins";
    EXPECT_LT(took.back(), std::chrono::seconds(5)) << took.size() << " logins";

    for (auto& s : silentServers) s->Close();  // the waiting connects are reset
    std::map<int, int> hammered = hammer.Stop();
    // The silent servers' logins were never let in: 503 once their connects had run the connect
    // timeout (the server did not log them in) or once they had waited it for their turn, 401
    // once the close reset them.
    EXPECT_EQ(hammered[200], 0);
    EXPECT_GT(hammered[503], 0);
    EXPECT_GT(Count(log, "a login waited 10000 ms for a connect to the server 127.0.0.1:"), 0u);
    Stop();
  }
}

// A flood of wrong passwords for the working server from four addresses, 25 connections each:
// their logins wait behind those of other addresses, and their failed logins slow them, so
// that logins from another address go on succeeding, not slowed, with the list of database
// servers and without it. A login held behind the flood's queue would be answered 503 once it
// has waited the gate's whole wait (10 s). How long the logins take beside the flood is
// lodegate_login_burst_bench's to tell (on a loaded 2-core machine under the sanitizer, from
// a quarter of a second to six).
TEST_F(LoginLoad, AWrongPasswordFloodLeavesOtherAddressesLoggingIn) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "with database_servers" : "without database_servers");
    web::LogCapture log;
    Json::Value overrides(Json::objectValue);
    overrides["app"]["max_connections_per_ip"] = 25;
    if (listed) overrides["custom_config"]["database_servers"].append(GoodCredentials()["server"]);
    Start(overrides);
    const Json::Value wrong = Credentials(lode::test::Server().user, "a wrong password");
    LoginFlood flood(port(), [&](int) { return wrong; });
    // Measured once the flood is under way: as many of its logins as it has connections
    // have been answered at the server's queue (those sent before any failure are done), and
    // each of its addresses has failed often enough to be slowed.
    auto slowed = [&] {
      for (int a = 2; a <= 5; ++a)
        if (Count(log, "A login from 127.0.0." + std::to_string(a) + " waits") == 0) return false;
      return true;
    };
    ASSERT_TRUE(Eventually(
        [&] {
          return flood.Answered({401, 503}) >= 100 && slowed();
        },
        std::chrono::seconds(60)))
        << "the flood did not get under way";

    EXPECT_EQ(LoginsFrom("127.0.0.6", 10), (std::map<int, int>{{200, 10}}));
    EXPECT_EQ(Count(log, "A login from 127.0.0.6 waits"), 0u);
    ExpectRefused(flood);
    EXPECT_GT(Count(log, "ms after failed logins from that address"), 0u);
  }
}

// A flood of wrong passwords from 500 addresses (100 clients, each login from the next of
// its five addresses on a connection of its own): the flood's logins wait behind those of
// clients without failed logins, so that logins from another address all succeed, and are
// not slowed by the failures of others.
TEST_F(LoginLoad, AWrongPasswordFloodFromFiveHundredAddressesLeavesAnotherLoggingIn) {
  web::LogCapture log;
  Start(Json::Value(Json::objectValue));
  const Json::Value wrong = Credentials(lode::test::Server().user, "a wrong password");
  auto address = [](int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  LoginFlood flood(
      port(), [&](int) { return wrong; }, 100,
      [&](int client, int round) { return address((client + 100 * round) % 500); });
  // Once the flood is under way: its first logins, each from an address without failures
  // yet, have been answered.
  ASSERT_TRUE(Eventually(
      [&] {
        return flood.Answered({401, 429, 503}) >= 150;
      },
      std::chrono::seconds(60)))
      << "the flood did not get under way";
  EXPECT_EQ(LoginsFrom("127.0.0.6", 12), (std::map<int, int>{{200, 12}}));
  EXPECT_EQ(Count(log, "A login from 127.0.0.6 waits"), 0u);
  ExpectRefused(flood);
}

// A wrong-password flood from the other addresses of a client's own network, each of the 253
// having failed once already, 100 clients each login from the next of them: the client, which
// never failed, keeps its place ahead of the flood's logins, and all its logins succeed
// without being slowed. An IPv4 /24, and an IPv6 /48 (the loopback has a single IPv6
// address: 127.0.0.N counts as the address 2001:db8:5:N::7, each its own client of one /48).
TEST_F(LoginLoad, AFloodFromTheOtherAddressesOfAClientsNetworkLeavesItLoggingIn) {
  const std::string user = lode::test::Server().user;
  const Json::Value wrong = Credentials(user, "a wrong password");
  auto flooding = [](int n) { return "127.0.0." + std::to_string(2 + n % 253); };
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 /48" : "IPv4 /24");
    std::optional<LoginAddressMap> map;
    if (ipv6) map.emplace([](uint32_t host) { return InTheNetwork(host & 0xffu); });
    web::LogCapture log;
    Start(Json::Value(Json::objectValue));
    // Until its first failure a fresh address cannot be told from the client's own.
    for (int n = 0; n < 253; ++n) Models::LoginFailed(flooding(n), user);
    ASSERT_EQ(Models::LoginStandingOf("127.0.0.1", Models::ServerKey(GoodCredentials()["server"].asString())),
              Models::LoginStanding::kNetworkFailing);
    LoginFlood flood(
        port(), [&](int) { return wrong; }, 100, [&](int client, int round) { return flooding(client + 100 * round); });
    // Under way: its logins fill the server's queue, beyond which they are refused.
    ASSERT_TRUE(Eventually(
        [&] {
          return flood.Answered({401, 429, 503}) >= 200;
        },
        std::chrono::seconds(60)))
        << "the flood did not get under way";
    EXPECT_EQ(LoginsFrom("127.0.0.1", 12), (std::map<int, int>{{200, 12}}));
    EXPECT_EQ(Count(log, "A login from 127.0.0.1 waits"), 0u);
    ExpectRefused(flood);
  }
}

// Floods of wrong passwords from addresses of a client's own network never seen before: from
// fresh /64s of its /48, each login from another (the loopback has a single IPv6 address:
// 127.1.X.Y counts as the address 2001:db8:5:XXYY::7, 127.0.0.1 as 2001:db8:5:ffff::1), and
// from the fresh addresses of its /24, 100 clients at once against a server's queue of four.
// The client logged in before the flood: it keeps a place ahead of the flood's logins, and
// every one of its logins is let in while the flood fills the queue. (Standing with the flood's
// never-seen addresses, where its network holds most of the queue, its logins would get 503.)
TEST_F(LoginLoad, AFloodOfFreshAddressesOfItsNetworkLeavesAKnownClientLoggingIn) {
  const Json::Value wrong = Credentials(lode::test::Server().user, "a wrong password");
  for (const bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "fresh /64s of its /48" : "fresh addresses of its /24");
    std::optional<LoginAddressMap> map;
    if (ipv6)
      map.emplace([](uint32_t host) {
        return host == INADDR_LOOPBACK ? std::string("2001:db8:5:ffff::1") : InTheNetwork(host & 0xffffu);
      });
    web::LogCapture log;
    Json::Value overrides(Json::objectValue);
    overrides["app"]["logins_per_server"] = 1;
    overrides["app"]["login_queue_per_server"] = 4;
    Start(overrides);
    ASSERT_EQ(LoginsFrom("127.0.0.1", 1), (std::map<int, int>{{200, 1}}));
    std::atomic<int> serial{0};
    LoginFlood flood(
        port(), [&](int) { return wrong; }, 100,
        [&](int, int) {
          const int i = serial++;
          return ipv6 ? "127.1." + std::to_string(1 + i / 254 % 254) + "." + std::to_string(1 + i % 254)
                      : "127.0.0." + std::to_string(2 + i % 253);
        });
    ASSERT_TRUE(Eventually([&] { return flood.Answered({503}) >= 20; }, std::chrono::seconds(30)))
        << "the flood did not fill the server's queue";
    EXPECT_EQ(LoginsFrom("127.0.0.1", 10), (std::map<int, int>{{200, 10}}));
    EXPECT_EQ(Count(log, "A login from 127.0.0.1 waits"), 0u);
    ExpectRefused(flood);
  }
}

// Clients of a client's own network that logged in at another server (a database of the
// flood's own, reached here through another address) flood this one with wrong passwords, each
// login from a fresh /64 of its /48 (127.1.X.Y counts as 2001:db8:5:XXYY::7, 127.0.0.1 as
// 2001:db8:5:ffff::1), 100 clients at once against a server's queue of four. A success at
// another server earns nothing here: the client that logged in here keeps its place ahead of
// the flood, and every one of its logins is let in. (Were they known wherever they logged in,
// the flood's /64s would stand with it, its network holding most of the queue, and its logins
// would get 503.)
TEST_F(LoginLoad, ClientsKnownAtAnotherServerFloodingThisOneLeaveItsKnownClientLoggingIn) {
  const lode::test::PgServer& pg = lode::test::Server();
  const lodegate::test::Forwarder other("127.0.7.1", 0, pg.host, pg.port);
  const LoginAddressMap map([](uint32_t host) {
    return host == INADDR_LOOPBACK ? std::string("2001:db8:5:ffff::1") : InTheNetwork(host & 0xffffu);
  });
  web::LogCapture log;
  Json::Value overrides(Json::objectValue);
  overrides["app"]["logins_per_server"] = 1;
  overrides["app"]["login_queue_per_server"] = 4;
  Start(overrides);
  ASSERT_EQ(LoginsFrom("127.0.0.1", 1), (std::map<int, int>{{200, 1}}));

  Json::Value elsewhere = GoodCredentials();
  elsewhere["server"] = "127.0.7.1:" + std::to_string(other.port());
  const std::string here = Models::ServerKey(GoodCredentials()["server"].asString()),
                    there = Models::ServerKey(elsewhere["server"].asString());
  constexpr int kFlooding = 20000;
  auto flooding = [](int i) { return "127.1." + std::to_string(1 + i / 254) + "." + std::to_string(1 + i % 254); };
  // The first logs in there through the route; the others' successes there are recorded as it
  // records them.
  ASSERT_EQ(lodegate::test::LoginFrom(flooding(0), port(), elsewhere, NewSessionId()).status, 200);
  ASSERT_EQ(Models::LoginStandingOf(flooding(0), there), Models::LoginStanding::kKnown);
  ASSERT_EQ(Models::LoginStandingOf(flooding(0), here), Models::LoginStanding::kClean);
  for (int i = 1; i < kFlooding; ++i) Models::LoginSucceeded(flooding(i), pg.user, there);

  const Json::Value wrong = Credentials(pg.user, "a wrong password");
  std::atomic<int> serial{0};
  LoginFlood flood(
      port(), [&](int) { return wrong; }, 100, [&](int, int) { return flooding(serial++ % kFlooding); });
  ASSERT_TRUE(Eventually([&] { return flood.Answered({503}) >= 20; }, std::chrono::seconds(30)))
      << "the flood did not fill the server's queue";
  EXPECT_EQ(LoginsFrom("127.0.0.1", 10), (std::map<int, int>{{200, 10}}));
  EXPECT_EQ(Count(log, "A login from 127.0.0.1 waits"), 0u);
  ExpectRefused(flood);
}

// A name that resolves to 49 addresses that accept and never answer, then to the database's
// own (the least, its key): a login naming it connects to the database's address alone. Twenty
// wrong-password logins naming it from four addresses leave logins by the database's address
// from another client answered 200 at once, over more than the connect timeout; the engine
// never looks the name up. (Connected by the name, each of those logins would hold a place of
// the database for 10 s an address, and logins by its address would wait 10 s and get 503.)
TEST_F(LoginLoad, ANameOfManySilentAddressesLeavesTheDatabasesPlacesToLoginsByAddress) {
  web::LogCapture log;
  const lode::test::PgServer& pg = lode::test::Server();
  std::vector<std::unique_ptr<lodegate::test::BlackHole>> silent;
  std::vector<std::string> addresses;
  for (int i = 1; i <= 49; ++i) {
    addresses.push_back("127.0.5." + std::to_string(i));
    silent.push_back(std::make_unique<lodegate::test::BlackHole>(addresses.back(), pg.port));
  }
  addresses.push_back(pg.host);
  const lodegate::test::NameTable names({{"flood.example", addresses}});
  Start(Json::Value(Json::objectValue));
  ASSERT_EQ(Login(), 200);  // the database has shown that it answers

  Json::Value wrong = Credentials(pg.user, "a wrong password");
  wrong["server"] = "flood.example:" + std::to_string(pg.port);
  LoginFlood flood(
      port(), [&](int) { return wrong; }, 20,
      [](int client, int) { return "127.0.0." + std::to_string(2 + client / 5); });
  ASSERT_TRUE(Eventually([&] { return Count(log, kReceived) >= 21; }, std::chrono::seconds(10)))
      << "the flood did not reach the login route";

  std::map<int, int> honest;
  std::vector<std::chrono::steady_clock::duration> took;
  const auto until = std::chrono::steady_clock::now() + Models::kEngineConnectTimeout + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const std::string id = NewSessionId();
    const auto started = std::chrono::steady_clock::now();
    const Reply r = lodegate::test::LoginFrom("127.0.0.6", port(), GoodCredentials(), id);
    took.push_back(std::chrono::steady_clock::now() - started);
    ++honest[r.status];
    lodegate::test::SendFrom("127.0.0.6", port(), "DELETE", "/auth", "", id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(honest, (std::map<int, int>{{200, static_cast<int>(took.size())}}));
  // Half a second as a rule; the first, beside the flood's first twenty password exchanges,
  // some 4 s on a loaded machine under the sanitizer. One behind the flood's connects would
  // wait the gate's whole 10 s.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], std::chrono::seconds(2)) << took.size() << " logins";
  EXPECT_LT(took.back(), std::chrono::seconds(8)) << took.size() << " logins";
  Stop();  // answers the logins of the flood still waiting for their turn
  const std::map<int, int> flooded = flood.Stop();
  EXPECT_GT(flooded.count(401), 0u);
  EXPECT_EQ(flooded.count(200), 0u);
  EXPECT_EQ(names.LookedUpElsewhere("flood.example"), 0);
}

// A name that resolves to an address that accepts and never answers first and to the
// database's own after (as an unreachable IPv6 address beside the IPv4 one): a login naming it
// connects to the database's address, which keys it, and is answered at once, as one naming
// the database by its address is; so does its stored session after a restart. (Connected by
// the name, each would wait the 10 s of the first.)
TEST_F(LoginLoad, ANameWhoseFirstAddressNeverAnswersLogsInAtOnce) {
  const lode::test::PgServer& pg = lode::test::Server();
  const lodegate::test::BlackHole dead("127.0.6.1", pg.port);
  const lodegate::test::NameTable names({{"dead-first.example", {"127.0.6.1", pg.host}}});
  Start(Json::Value(Json::objectValue));
  Json::Value named = GoodCredentials();
  named["server"] = "dead-first.example:" + std::to_string(pg.port);
  for (const Json::Value& credentials : {named, GoodCredentials(), named}) {
    SCOPED_TRACE(credentials["server"].asString());
    Client client = NewClient();
    client.authorization = NewSessionId();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Login(credentials).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(client.Send("DELETE", "/auth").status, 200);
  }
  Client stored = NewClient();
  stored.authorization = NewSessionId();
  ASSERT_EQ(stored.Login(named).status, 200);
  Restart();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(AuthOf(stored.authorization), 200);  // once its session has reconnected
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(names.LookedUpElsewhere("dead-first.example"), 0);
}

// A user's success forgets only that user's failures from the address: a guesser who logs
// into an account of its own between its guesses, of one user or of user names rotated, is
// slowed as any guesser is, and so are its own logins; another address is not slowed.
TEST_F(LoginLoad, AGuesserLoggingIntoItsOwnAccountBetweenGuessesIsSlowed) {
  web::LogCapture log;
  Start(Json::Value(Json::objectValue));
  const struct {
    std::string from;
    bool rotated;
  } cases[] = {{"127.0.0.10", false}, {"127.0.0.11", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    for (int i = 0; i < 4; ++i) {
      const Json::Value guess = Credentials(c.rotated ? "guessed_" + std::to_string(i) : "guessed", "a guess");
      EXPECT_EQ(lodegate::test::LoginFrom(c.from, port(), guess, NewSessionId()).status, 401) << i;
      EXPECT_EQ(lodegate::test::LoginFrom(c.from, port(), GoodCredentials(), NewSessionId()).status, 200) << i;
    }
    // From the second guess on, the address's logins take turns: the login right after each
    // of the last three guesses waits at least its spacing (250, 500, 1000 ms).
    EXPECT_GE(Count(log, "A login from " + c.from + " waits"), 3u);
  }
  EXPECT_EQ(lodegate::test::LoginFrom("127.0.0.12", port(), GoodCredentials(), NewSessionId()).status, 200);
  EXPECT_EQ(Count(log, "A login from 127.0.0.12 waits"), 0u);
}

// An address's failed logins slow its next logins, more with each failure, until one
// succeeds; a single typo costs nothing, and other addresses are not slowed.
TEST_F(LoginLoad, FailedLoginsSlowTheirAddressUntilASuccess) {
  web::LogCapture log;
  Start(Json::Value(Json::objectValue));
  const std::string waits = "A login from 127.0.0.7 waits ";
  const Json::Value wrong = Credentials(lode::test::Server().user, "a wrong password");
  auto login = [&](const std::string& from, const Json::Value& credentials) {
    return lodegate::test::LoginFrom(from, port(), credentials, NewSessionId()).status;
  };
  EXPECT_EQ(login("127.0.0.7", wrong), 401);  // a typo
  EXPECT_EQ(login("127.0.0.7", GoodCredentials()), 200);
  EXPECT_EQ(Count(log, waits), 0u) << "a single typo slowed the next login";

  // Six failures in a row: the address's logins go 4 s apart now, and its next one, however
  // soon it is sent, is answered no sooner than 4 s after the last failure.
  auto lastSent = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    lastSent = std::chrono::steady_clock::now();
    EXPECT_EQ(login("127.0.0.7", wrong), 401) << i;
  }
  EXPECT_EQ(login("127.0.0.8", GoodCredentials()), 200);
  EXPECT_EQ(login("127.0.0.7", GoodCredentials()), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - lastSent, std::chrono::seconds(4));

  const size_t waited = Count(log, waits);
  EXPECT_EQ(login("127.0.0.7", GoodCredentials()), 200);  // the success forgot the failures
  EXPECT_EQ(Count(log, waits), waited);
  EXPECT_EQ(Count(log, "A login from 127.0.0.8 waits"), 0u);
}

// Logins from an address that has failed often, sent at once: each waits its turn, and one
// whose turn would come more than 10 s later waits the spacing (8 s) and is then answered 429,
// told when its turn would have come.
TEST_F(LoginLoad, ALoginWhoseTurnIsTooFarOffIsRefusedWithRetryAfter) {
  Start(Json::Value(Json::objectValue));
  const Json::Value wrong = Credentials(lode::test::Server().user, "a wrong password");
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(lodegate::test::LoginFrom("127.0.0.9", port(), wrong, NewSessionId()).status, 401);
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> logins;
  for (int i = 0; i < 5; ++i)
    logins.push_back(std::async(std::launch::async, [&] {
      return lodegate::test::LoginFrom("127.0.0.9", port(), GoodCredentials(), NewSessionId());
    }));
  auto takeAnswered = [&] {
    std::vector<Reply> replies;
    for (auto& f : logins)
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) replies.push_back(f.get());
    return replies;
  };
  std::vector<Reply> answered;
  ASSERT_TRUE(Eventually(
      [&] {
        for (Reply& r : takeAnswered()) answered.push_back(std::move(r));
        return std::any_of(answered.begin(), answered.end(), [](const Reply& r) { return r.status == 429; });
      },
      std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8)) << "refused before the spacing";
  for (const Reply& r : answered) {
    if (r.status != 429) continue;
    EXPECT_GT(std::stoi(r.header("Retry-After")), 10) << r.body;
    EXPECT_EQ(r.json["message"].asString(), "Too many failed logins from this address");
    EXPECT_EQ(r.json["status"].asString(), "429");
  }
  Stop();  // the logins still waiting for their turn are answered
  for (auto& f : logins)
    if (f.valid()) f.get();
}

// With database servers configured, a login naming another server is refused before the
// engine is asked; hosts compare in any letter case, and a server without a port names the
// default port.
TEST_F(LoginLoad, OnlyConfiguredDatabaseServersAreNamed) {
  web::LogCapture log;
  const std::string good = GoodCredentials()["server"].asString();
  lodegate::test::BlackHole blackHole;
  Json::Value overrides(Json::objectValue);
  overrides["custom_config"]["database_servers"].append(good);
  overrides["custom_config"]["database_servers"].append("LocalHost:" + std::to_string(lode::test::Server().port));
  Start(overrides);
  EXPECT_EQ(Login(), 200);
  Json::Value byName = GoodCredentials();
  byName["server"] = "localhost:" + std::to_string(lode::test::Server().port);
  Client named = NewClient();
  named.authorization = NewSessionId();
  EXPECT_EQ(named.Login(byName).status, 200);
  for (const std::string& server : {blackHole.server(), std::string("localhost")}) {
    SCOPED_TRACE(server);
    Json::Value credentials = GoodCredentials();
    credentials["server"] = server;
    Client client = NewClient();
    client.authorization = NewSessionId();
    const auto started = std::chrono::steady_clock::now();
    const Reply r = client.Login(credentials);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json["message"].asString(), "неверный логин или пароль");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // never connected
    EXPECT_EQ(Count(log, "the server " + server + " is not among the configured database servers"), 1u);
  }
  EXPECT_EQ(Count(log, "is not among the configured database servers"), 2u);
}

// Stored sessions whose reconnection failed (database down at the start, or a password
// changed since) are no live logins: new logins take their places, while a stored session
// that reconnected keeps its own and works on. Their files stay.
TEST_F(LoginLoad, StoredSessionsThatFailToReconnectLeaveRoomForNewLogins) {
  const RefusingPort down;
  const std::string good = GoodCredentials()["server"].asString();
  const struct {
    const char* what;
    std::string server, passwd;
  } cases[] = {{"database down", down.server(), lode::test::Server().password},
               {"password changed", good, "a password changed since"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartWithLimit(4);  // five logins fit
    Client reconnecting = NewClient();
    reconnecting.authorization = NewSessionId();
    ASSERT_EQ(reconnecting.Login(GoodCredentials()).status, 200);
    std::vector<std::string> failing;
    for (int i = 0; i < 4; ++i) failing.push_back(StoredSession(c.server, c.passwd));

    Restart();
    EXPECT_EQ(Models::SessionList::Size(), 5u);
    for (const std::string& id : failing) EXPECT_EQ(AuthOf(id), 401);  // waits for its reconnection
    EXPECT_EQ(AuthOf(reconnecting.authorization), 200);

    for (int i = 0; i < 5; ++i) EXPECT_EQ(Login(), i < 4 ? 200 : 429) << i;
    EXPECT_EQ(AuthOf(reconnecting.authorization), 200);
    EXPECT_EQ(Models::SessionList::Size(), 5u);
    for (const std::string& id : failing) EXPECT_TRUE(fs::exists(SessionFile(id))) << id;
    Stop();
    fs::remove_all(dir() / "sessions");
  }
}

// A stored session still reconnecting keeps its place until its reconnection fails.
TEST_F(LoginLoad, AStoredSessionStillReconnectingKeepsItsPlace) {
  StartWithLimit(0);  // one login fits
  lodegate::test::BlackHole blackHole;
  const std::string stuck = StoredSession(blackHole.server(), lode::test::Server().password);
  Restart();
  EXPECT_EQ(Login(), 429);
  blackHole.Close();  // the reconnection fails now
  EXPECT_EQ(AuthOf(stuck), 401);
  EXPECT_EQ(Login(), 200);
  EXPECT_EQ(Models::SessionList::Size(), 1u);
  EXPECT_TRUE(fs::exists(SessionFile(stuck)));
}

}  // namespace
