// The journal and protocol reads stopped part-way, as closing their window stops them: once
// stopped, a read calls no connection again, so it asks nothing of the databases after the
// one it was reading.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "profile.h"
#include "vkadmin/journal_model.h"
#include "vkadmin/protocol_model.h"
#include "vkadmin/run_stop.h"
#include "vkadmin/settings_db.h"
#include "vkadmin/test/fake_connector.h"

namespace {

using vkadmin::test::FakeConnector;
using vkadmin::test::ProfileTest;

// Counts the reads' calls; one that stops its read stops it from its first call, as the window
// closing while that call waits for the server.
class CountingConnector final : public FakeConnector {
 public:
  // With stops set, this connector's first call stops the shared TRunStop.
  CountingConnector(vkadmin::TRunStop& stop, bool stops) : stop_(stop), stops_(stops) {}
  // Counts every read call made on this connector.
  int calls = 0;

  // Each override records the call and then returns the base fake's result; the comma operator
  // runs Called first.
  int32_t GetLogEventObjectTypes(std::shared_ptr<wardlock::IVKLogEventObjectTypeList>& types) override {
    return Called(), FakeConnector::GetLogEventObjectTypes(types);
  }
  int32_t GetUsers(int32_t mode, std::shared_ptr<wardlock::IVKUserList>& list) override {
    return Called(), FakeConnector::GetUsers(mode, list);
  }
  int32_t GetJournalProjects(wardlock::TJourProjectList& projects) override {
    return Called(), FakeConnector::GetJournalProjects(projects);
  }
  int32_t GetJournalEvents(wardlock::RVKJournalEventFilter& filter,
                           std::shared_ptr<wardlock::IVKEventJournalList>& events) override {
    return Called(), FakeConnector::GetJournalEvents(filter, events);
  }
  int32_t GetProtocolSessions(wardlock::RVKProtocolEventFilter& filter,
                              std::shared_ptr<wardlock::IVKProtocolSessionList>& sessions) override {
    return Called(), FakeConnector::GetProtocolSessions(filter, sessions);
  }
  int32_t GetRollbackDepth(int32_t& depth) override { return Called(), FakeConnector::GetRollbackDepth(depth); }

 private:
  // The count is raised before stopping, so a stopping connector shows exactly one call.
  void Called() {
    ++calls;
    if (stops_) stop_.Stop();
  }
  // Held by reference: the TRunStop must outlive the connector, and all three connectors in a run
  // share it.
  vkadmin::TRunStop& stop_;
  bool stops_;
};

class StoppedReadTest : public ProfileTest {
 protected:
  // Creates Settings.db under the profile root, checks the file and its cache table, then opens it
  // for the reads; the error text is not examined.
  void SetUp() override {
    ProfileTest::SetUp();
    const std::string path = (root_ / "Settings.db").string();
    vkadmin::TsqliteMForm form(path);
    std::string error;
    form.FileSettingsExists(path, error);
    form.CheckCacheTable();
    settings_ = form.Open();
  }
  vkadmin::SettingsDB settings_;
};

TEST_F(StoppedReadTest, AReadStoppedWhileItAsksOneDatabaseAsksNoOtherAfterIt) {
  using Read = std::function<void(vkadmin::TConnectArray&, const vkadmin::SettingsDB&, const vkadmin::TRunStop*)>;
  struct Case {
    const char* what;
    Read read;
  };
  // Covers the journal loaded with its refresh flag false and true, the protocol, and the rollback
  // depth.
  const Case cases[] = {
      {"the journal",
       [](vkadmin::TConnectArray& list, const vkadmin::SettingsDB& settings, const vkadmin::TRunStop* stop) {
         vkadmin::TJournalLists lists;
         vkadmin::LoadJournals(list, settings, vkadmin::TJournalOptions(), false, lists, stop);
       }},
      {"the journal's refresh",
       [](vkadmin::TConnectArray& list, const vkadmin::SettingsDB& settings, const vkadmin::TRunStop* stop) {
         vkadmin::TJournalLists lists;
         vkadmin::LoadJournals(list, settings, vkadmin::TJournalOptions(), true, lists, stop);
       }},
      {"the protocol",
       [](vkadmin::TConnectArray& list, const vkadmin::SettingsDB& settings, const vkadmin::TRunStop* stop) {
         vkadmin::LoadProtocols(list, settings, vkadmin::TProtocolOptions(), stop);
       }},
      {"the rollback depth", [](vkadmin::TConnectArray& list, const vkadmin::SettingsDB&,
                                const vkadmin::TRunStop* stop) { vkadmin::JournalRollbackDepth(list, stop); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each read runs once unstopped as a baseline and once with the second database stopping it.
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(stopped ? "stopped at the second database" : "not stopped");
      vkadmin::TRunStop stop;
      std::vector<std::shared_ptr<CountingConnector>> connectors;
      vkadmin::TConnectArray list;
      // Three selected entries on version 62, each with its own counting connector; in the stopped
      // run only the middle one stops.
      for (int i = 0; i < 3; ++i) {
        connectors.push_back(std::make_shared<CountingConnector>(stop, stopped && i == 1));
        vkadmin::TConnectParams e;
        e.id = e.idRecord = i + 1;
        e.serverName = "fake";
        e.dbname = "db" + std::to_string(i);
        e.DBVer = 62;
        e.GridSelected = true;
        e.DB = connectors.back();
        list.push_back(std::move(e));
      }
      c.read(list, settings_, &stop);
      // The first database is asked before the stop in both runs.
      EXPECT_GT(connectors[0]->calls, 0);
      if (stopped) {
        // The middle database's first call stops the read, so it is asked once and the third
        // database is never asked.
        EXPECT_EQ(connectors[1]->calls, 1) << "called once the read was stopped";
        EXPECT_EQ(connectors[2]->calls, 0) << "called once the read was stopped";
      } else {
        // Unstopped, every database gets the same sequence of calls as the first.
        EXPECT_EQ(connectors[1]->calls, connectors[0]->calls);
        EXPECT_EQ(connectors[2]->calls, connectors[0]->calls);
      }
    }
  }
}

}  // namespace
