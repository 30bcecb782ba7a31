// An ODBC session as a host sees it: the built library loaded with dlopen, connected by
// data source name to psqlODBC on a database of the test cluster that holds only the
// source tables made here, and to the SQLite ODBC driver (a source of another kind).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lode/test/engine_host.h"
#include "lode/test/odbc.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Connect;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::NameOf;
using lode::test::Take;
using Json = nlohmann::ordered_json;

class OdbcHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lode::test::OdbcConfig();
    const std::string db = lode::test::CreateDatabase("template0");
    const std::string user = lode::test::Server().user;
    // Listed by schema, then name: Abc before ABC, Samples before holes.
    lode::test::Exec(lode::test::SuperConnInfo(db),
                     "CREATE SCHEMA a; CREATE SCHEMA b; CREATE TABLE a.\"Abc\" (v int); CREATE TABLE b.\"ABC\" (v int);"
                     "CREATE TABLE public.\"Samples\" (id int, \"Depth\" double precision);"
                     "CREATE TABLE public.holes (id int, name text);"
                     "GRANT USAGE ON SCHEMA a, b, public TO " +
                         user + "; GRANT SELECT ON ALL TABLES IN SCHEMA a, b, public TO " + user);
    dsn_ = new std::string(lode::test::OdbcPgSource(db));
  }

  // A session of kind 3 on dsn.
  static Ref<IGeoConnectDB> OdbcSession(const std::string& dsn) {
    Ref<IGeoConnectDB> session;
    // ASSERT_* can only be used in functions that return void, so this helper uses EXPECT_*. A
    // failed connect still hands back the session, and the caller's later checks fail instead.
    EXPECT_EQ(Lib().getConnector(session.out()), S_OK);
    const auto& s = lode::test::Server();
    const auto c = Connect(session.get(), kDBTypeODBC, s.user, s.password, "", dsn);
    // The connect message and the session's last error are both streamed, so a failed connect
    // reports its own reason.
    EXPECT_EQ(c.result, S_OK) << c.msg << LastError(session.get());
    return session;
  }
  // GetODBCList gives S_OK on an ODBC session. The kind-two test below shows S_FALSE and no list
  // on a session of another kind.
  static Ref<IGeoODBC> List(IGeoConnectDB* session) {
    Ref<IGeoODBC> list;
    EXPECT_EQ(session->GetODBCList(list.out()), S_OK) << LastError(session);
    return list;
  }
  // Reduces a lookup to one comparable string: the found table's name on S_OK, otherwise the
  // result code. The wording differs when an item came back despite the failure, so an expectation
  // can tell a plain miss ("result " plus the code) from a failure that still handed out an item.
  static std::string Found(IGeoODBC* list, const std::string& name) {
    Ref<IGeoTableODBC> table;
    const HRESULT r = list->FindByName(Arg(name), table.out());
    if (r != S_OK) return table ? "an item with " + std::to_string(r) : "result " + std::to_string(r);
    return NameOf(table.get());
  }

  // Set by SetUpTestSuite and read by every test in the suite. It stays null until the suite
  // starts.
  static std::string* dsn_;
};
std::string* OdbcHost::dsn_ = nullptr;

// Builds the fields every entry of the engine's list JSON carries, in the order the engine writes
// them. ordered_json keeps insertion order when dumped, so the comparison below also checks key
// order.
Json Brief(const std::string& name, int group, const std::string& groupName) {
  Json j;
  j["ID"] = "00000000-0000-0000-0000-000000000000";
  j["Name"] = name;
  j["Group"] = group;
  j["GroupName"] = groupName;
  j["ProjectID"] = "00000000-0000-0000-0000-000000000000";
  j["Owner"] = nullptr;
  return j;
}

TEST_F(OdbcHost, TheListNamesTheSourcesTablesAndFindsThemByName) {
  auto session = OdbcSession(*dsn_);
  auto list = List(session.get());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Count(), 4);

  LbStr text = nullptr;
  ASSERT_EQ(list->ToJSON(&text), S_OK);
  // The list reports group 3 and each item group 12. Items follow the listing order by schema,
  // then name: a.Abc, b.ABC, public.Samples, public.holes.
  Json expected = Brief("ODBC List", 3, "ODBC");
  expected["Count"] = 4;
  expected["Items"] = Json::array();
  for (const char* name : {"Abc", "ABC", "Samples", "holes"})
    expected["Items"].push_back(Brief(name, 12, "таблица ODBC"));
  // Parsing and dumping the engine's text again drops differences of whitespace only. Values and
  // key order must still match exactly.
  EXPECT_EQ(Json::parse(Take(text)).dump(), expected.dump());

  // Exactly first, then without regard to case; the first match of a pass decides.
  for (auto [name, found] :
       std::vector<std::pair<std::string, std::string>>{{"SAMPLES", "Samples"},
                                                        {"holes", "holes"},
                                                        {"ABC", "ABC"},
                                                        {"abc", "Abc"},
                                                        {"Abc", "Abc"},
                                                        {"none", "result " + std::to_string(E_EMPTY_LIST)},
                                                        {"", "result " + std::to_string(E_EMPTY_LIST)}})
    EXPECT_EQ(Found(list.get(), name), found) << name;

  // Index 2 is zero-based in the listing order Abc, ABC, Samples, holes, so it names Samples.
  Ref<IGeoTableODBC> item;
  ASSERT_EQ(list->GetItem(2, item.out()), S_OK);
  EXPECT_EQ(NameOf(item.get()), "Samples");
  EXPECT_EQ(lode::test::DBNameOf(item.get()), "Samples");
  // An index before the first or past the last item gives S_FALSE, and the item is expected to be
  // empty afterwards even though it held Samples just before.
  for (int32_t index : {-1, 4}) {
    EXPECT_EQ(list->GetItem(index, item.out()), S_FALSE) << index;
    EXPECT_FALSE(item) << index;
  }

  // Nothing is deleted.
  auto editor = list.As<IGeoListEditor>();
  // The list also answers IGeoListEditor. Both kinds of delete fail with S_FALSE and put "Not
  // implemented" in the list's last error, and the count stays at 4.
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->Delete(0), S_FALSE);
  EXPECT_EQ(LastError(list.get()), "Not implemented");
  EXPECT_EQ(editor->DeleteByID(lode::kNullGuid), S_FALSE);
  EXPECT_EQ(LastError(list.get()), "Not implemented");
  EXPECT_EQ(list->Count(), 4);
}

// Lookup goes through the session itself, not through a list. "HOLES" and "samples" have no exact
// match and resolve without regard to case.
TEST_F(OdbcHost, TablesAreLookedUpByNameOnTheOdbcSession) {
  auto session = OdbcSession(*dsn_);
  for (auto [name, found] : std::vector<std::pair<std::string, std::string>>{
           {"holes", "holes"}, {"HOLES", "holes"}, {"samples", "Samples"}}) {
    Ref<IGeoTable> table;
    ASSERT_EQ(session->GetTableByName(Arg(name), table.out()), S_OK) << name << LastError(session.get());
    EXPECT_EQ(NameOf(table.get()), found);
    uint8_t group = 0;
    // The result of GetGroup is not checked. group starts at 0, so a failed call shows up as a
    // mismatch on the next line.
    table->GetGroup(&group);
    EXPECT_EQ(group, ggTableODBC);
    EXPECT_TRUE(table.As<IGeoTableODBC>());
  }
  // Its columns, read when first asked, as the source names them.
  Ref<IGeoTable> samples;
  ASSERT_EQ(session->GetTableByName(Arg("Samples"), samples.out()), S_OK);
  // The table counts its columns, id and Depth, and reads them from the source on this first
  // request.
  EXPECT_EQ(samples->Count(), 2);
  Ref<IGeoTable> none;
  // A missing name gives E_EMPTY_LIST, the same code FindByName gives on the list, and leaves no
  // table.
  EXPECT_EQ(session->GetTableByName(Arg("none"), none.out()), E_EMPTY_LIST);
  EXPECT_FALSE(none);
}

TEST_F(OdbcHost, ASourceOfAnotherKindListsNothing) {
  // The list is empty here, yet ToJSON still succeeds with Count 0 and an empty Items array.
  // Lookups behave as on any empty list: GetItem gives S_FALSE and FindByName gives E_EMPTY_LIST.
  auto session = OdbcSession("lode_sqlite");
  auto list = List(session.get());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Count(), 0);
  LbStr text = nullptr;
  ASSERT_EQ(list->ToJSON(&text), S_OK);
  const Json j = Json::parse(Take(text));
  EXPECT_EQ(j["Count"], 0);
  EXPECT_EQ(j["Items"], Json::array());
  Ref<IGeoTableODBC> item;
  EXPECT_EQ(list->GetItem(0, item.out()), S_FALSE);
  EXPECT_EQ(list->FindByName(Arg("x"), item.out()), E_EMPTY_LIST);
}

TEST_F(OdbcHost, AKindTwoSessionHasNoOdbcList) {
  Ref<IGeoConnectDB> session;
  ASSERT_EQ(Lib().getConnector(session.out()), S_OK);
  // ConnectPg gives the session of kind 2. Such a session yields S_FALSE from GetODBCList and no
  // list.
  ASSERT_EQ(lode::test::ConnectPg(session.get()).result, S_OK);
  Ref<IGeoODBC> list;
  EXPECT_EQ(session->GetODBCList(list.out()), S_FALSE);
  EXPECT_FALSE(list);
}

}  // namespace
