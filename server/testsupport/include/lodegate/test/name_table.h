// Host names of a test, answered from a table wherever the process looks them up through
// getaddrinfo: the server's own lookups (through Models::SystemHostResolver) and the connection
// library's alike. A login that connected by a name would reach the
// table's addresses, as on a host whose resolver answered so; what else looked a name up is
// counted.
//
//   lodegate::test::NameTable names({{"db.example", {"127.0.5.1", "127.0.0.1"}}});
//   ...
//   EXPECT_EQ(names.LookedUpElsewhere("db.example"), 0);
//
// getaddrinfo is answered so only in a program that exports it to the libraries it loads:
// link it with -Wl,--export-dynamic-symbol=getaddrinfo (the constructor fails otherwise).
// Names outside the table go to the system's resolver.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lodegate::test {

class NameTable {
 public:
  // Names in any letter case; their numeric addresses in the order the resolver gives them.
  using Table = std::map<std::string, std::vector<std::string>>;
  explicit NameTable(const Table& table);  // one at a time
  ~NameTable();  // the system's resolver again, for the server too
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The name's addresses from now on, as a resolver answers once the name has moved: what the
  // server remembered of the name stays until it looks the name up again.
  void Set(const std::string& name, const std::vector<std::string>& addresses);

  // From now on the resolver cannot answer for name (EAI_AGAIN, as when its servers do not
  // answer), until Set gives it addresses again.
  void Unanswered(const std::string& name);
  // From now on getaddrinfo fails for name with error (EAI_FAIL, as when its name server refuses
  // it), until Set gives it addresses again.
  void Fails(const std::string& name, int error);

  // How often getaddrinfo was asked for name (in any letter case) other than by the server's
  // own lookups, and by them.
  int LookedUpElsewhere(const std::string& name) const;
  int LookedUpByServer(const std::string& name) const;
};

}  // namespace lodegate::test
