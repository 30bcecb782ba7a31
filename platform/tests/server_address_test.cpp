// Database server addresses: TCP hosts and ports only.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lode/server_address.h"

namespace {

// A name of that many bytes in labels of at most 63.
std::string NameOf(size_t bytes) {
  std::string name;
  while (name.size() + 64 < bytes) name += std::string(63, 'a') + ".";
  return name + std::string(bytes - name.size(), 'b');
}

TEST(ServerAddress, TcpHostsAndPortsAreAccepted) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"localhost", "localhost", 5432},
      {"127.0.0.1:5432", "127.0.0.1", 5432},
      {"[::1]:5432", "::1", 5432},
      {"[::1]", "::1", 5432},
      {"[2001:db8::7]:6432", "2001:db8::7", 6432},
      {"db-1.example", "db-1.example", 5432},
      {"DB1.Example.ORG:1", "DB1.Example.ORG", 1},
      {"h:65535", "h", 65535},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b", 5432},
      {NameOf(255), NameOf(255), 5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = lode::ParseServerAddress(c.text, 5432);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ServerAddress, EverythingElseIsRefused) {
  const std::string refused[] = {
      "",
      "/var/run/postgresql",  // a socket folder
      "/tmp:5432",
      "@name",  // an abstract socket
      "a,b",  // a list of hosts
      "a:5432,b:5432",
      "host=evil",  // connection-string words
      "dbname=postgres",
      "localhost dbname=postgres",
      " ",
      " localhost",
      "localhost ",
      "localhost\t",
      "127.0.0.1:5432 ",
      "[::1]:5432\t",
      "local\nhost",
      std::string("local\0host", 10),
      "h:0",
      "h:70000",
      "h:",
      "h:abc",
      "h:+5432",
      "h:5432:1",
      "::1",  // an IPv6 address needs its brackets, or its port could not be told apart
      "[::1]x",
      "[::1]:",
      "[fe80::1%eth0]",
      "[localhost]",
      "[::1",
      "999.1.1.1",
      "1.2.3",
      "-h.example",
      "a..b",
      "a.",
      ".a",
      "bad_name",
      std::string(64, 'a'),  // a label of 64
      NameOf(256),  // longer than 255
      NameOf(251) + ":5432",  // 256 with its port
      "h\xc3\xa9.example",  // not ASCII
      // The unspecified address, in each spelling the system reads: no server's.
      "0.0.0.0",
      "0.0.0.0:5432",
      "0x0.0.0.0",
      "0x0",
      "0x0:5432",
      "0.0",
      "0",
      "[::]",
      "[::]:5432",
      "[::0]",
      "[0:0:0:0:0:0:0:0]",
      "[::ffff:0:0]",
      "[::ffff:0.0.0.0]:5432",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lode::ParseServerAddress(text, 5432));
    EXPECT_FALSE(lode::ParseServerWithAddresses(text, 5432));
  }
}

// The addresses a host program looked a name up to go with the server's text, never in a
// client's.
TEST(ServerAddress, AddressesLookedUpGoWithTheServer) {
  struct Case {
    std::string server;
    std::vector<std::string> addresses;
    std::string text, host;
    uint16_t port;
  } cases[] = {
      {"localhost", {"::1", "127.0.0.1"}, "localhost@::1,127.0.0.1", "localhost", 5432},
      {"db.example:6432", {"10.0.0.1"}, "db.example:6432@10.0.0.1", "db.example", 6432},
      {"[::1]:6432", {"::1"}, "[::1]:6432@::1", "::1", 6432},
      {"DB.Example", {"2001:db8::7", "::ffff:10.0.0.1"}, "DB.Example@2001:db8::7,::ffff:10.0.0.1", "DB.Example", 5432},
      {"db.example", {}, "db.example", "db.example", 5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = lode::ServerWithAddresses(c.server, c.addresses);
    EXPECT_EQ(text, c.text);
    const auto read = lode::ParseServerWithAddresses(text, 5432);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->host, c.host);
    EXPECT_EQ(read->port, c.port);
    EXPECT_EQ(read->addresses, c.addresses);
    if (!c.addresses.empty()) {
      EXPECT_FALSE(lode::ParseServerAddress(text, 5432));
    }
  }
  const std::string refused[] = {
      "db.example@",  // no address
      "db.example@,10.0.0.1",
      "db.example@10.0.0.1,",
      "db.example@10.0.0.1,,10.0.0.2",
      "db.example@other.example",  // names are looked up by the host program, not here
      "db.example@[::1]",
      "db.example@10.0.0.1:5432",
      "db.example@10.1",
      "db.example@fe80::1%eth0",
      "db.example@10.0.0.1 dbname=postgres",
      "db.example@ 10.0.0.1",
      std::string("db.example@10.0.0.1\0x", 21),
      "db.example@10.0.0.1@10.0.0.2",
      "@10.0.0.1",
      "a,b@10.0.0.1",
      "/tmp@10.0.0.1",
      "db.example:0@10.0.0.1",
      "db.example@0.0.0.0",
      "db.example@10.0.0.1,::",
      "db.example@::ffff:0.0.0.0",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lode::ParseServerWithAddresses(text, 5432));
  }
}

// Names that look like numbers but are not the unspecified address stay what they were.
TEST(ServerAddress, OnlyTheUnspecifiedAddressIsRefusedOfTheNumericForms) {
  for (const std::string text : {"0.0.0.1", "0x7f.0.0.1", "0x1", "[::1]", "[::ffff:127.0.0.1]", "10.0.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(lode::ParseServerAddress(text, 5432));
  }
  for (const std::string text : {"0.0.0.0", "::", "::0", "::ffff:0.0.0.0", "::ffff:0:0"})
    EXPECT_TRUE(lode::IsUnspecifiedAddress(text)) << text;
  for (const std::string text : {"127.0.0.1", "::1", "0.0.0.1", "::ffff:0.0.0.1", "0x0.0.0.0", "localhost", ""})
    EXPECT_FALSE(lode::IsUnspecifiedAddress(text)) << text;
}

// What a refusal says of a server's text: its host is the unspecified address in any spelling,
// port or not; a host that only looks like it, or a name, is not.
TEST(ServerAddress, ATextNamingTheUnspecifiedAddressIsToldApart) {
  for (const std::string text :
       {"0.0.0.0", "0.0.0.0:5432", "0x0.0.0.0", "0", "0:5432", "[::]", "[::]:5432", "[::ffff:0:0]", "::", "::0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lode::ParseServerAddress(text, 5432));
    EXPECT_TRUE(lode::NamesUnspecifiedAddress(text));
  }
  const std::vector<std::string> others = {"0.0.0.1", "0x7f.0.0.1", "10.0.0.0:5432", "[::1]",
                                           "::1",     "db.example", "0.db.example",  "",
                                           ":5432",   "[]",         "/tmp",          std::string("0.0.0.0\0x", 9),
                                           "[::",     "[0.0.0.0",   "[::]x"};
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lode::NamesUnspecifiedAddress(text));
  }
}

// The server a name stands for among its addresses: the least as servers compare (IPv4 before
// IPv6, IPv4-mapped as IPv4, ::1 as 127.0.0.1), whatever the resolver's order, and its
// addresses to connect to in that order, each once, ::1 kept apart; the unspecified address is
// nobody's.
TEST(ServerAddress, ANameStandsForItsLeastServer) {
  struct Case {
    std::vector<std::string> resolved;
    std::string address;
    std::vector<std::string> connect;
  } cases[] = {
      {{"::1", "127.0.0.1"}, "127.0.0.1", {"::1", "127.0.0.1"}},
      {{"::ffff:127.0.0.1", "::1", "127.0.0.1"}, "127.0.0.1", {"127.0.0.1", "::1"}},
      {{"10.0.0.2", "2001:db8::1", "::ffff:10.0.0.1", "10.0.0.1"}, "10.0.0.1", {"10.0.0.1"}},
      {{"2001:db8::2", "2001:db8::1"}, "2001:db8::1", {"2001:db8::1"}},
      {{"0.0.0.0", "10.0.0.9", "::"}, "10.0.0.9", {"10.0.0.9"}},
      {{"0.0.0.0", "::", "::ffff:0.0.0.0"}, "", {}},
      {{"not an address"}, "", {}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    const lode::ResolvedServer server = lode::LeastServer(c.resolved);
    EXPECT_EQ(server.address, c.address);
    EXPECT_EQ(server.connect, c.connect);
  }
}

// A numeric host stands for its addresses as connection libraries read it, without a resolver:
// glibc's forms, the unspecified address nobody's; a name is none. Looking a numeric host up
// answers the same, and one that stands for no server says why.
TEST(ServerAddress, NumericHostsAreReadWithoutAResolver) {
  const struct {
    std::string host;
    std::optional<std::vector<std::string>> addresses;
  } cases[] = {
      {"127.0.0.1", std::vector<std::string>{"127.0.0.1"}},
      {"0x7f.0.0.1", std::vector<std::string>{"127.0.0.1"}},
      {"2130706433", std::vector<std::string>{"127.0.0.1"}},
      {"::ffff:10.0.0.1", std::vector<std::string>{"::ffff:10.0.0.1"}},
      {"::1", std::vector<std::string>{"::1"}},
      {"0.0.0.0", std::vector<std::string>{}},
      {"::", std::vector<std::string>{}},
      {"db.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(lode::NumericHostAddresses(c.host), c.addresses);
    if (!c.addresses) continue;
    const lode::HostLookup lookup = lode::LookUpHost(c.host);
    EXPECT_EQ(lookup.addresses, *c.addresses);
    EXPECT_EQ(lookup.error, c.addresses->empty() ? "it resolves to no address to connect to" : "");
  }
}

}  // namespace
