// The condition routes of condition columns, for a table's column and a project's, over
// loopback HTTP against the fake engine: the ten checks in order, the parameters of each
// method, the engine's answers, and what reaches the column's condition.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Components/Util/EngineRoute.h"
#include "column_twins.h"

using namespace column_twins;

namespace {

// Expected message for each case UnreadableBodies derives from the condition template, under the
// bare "422" tag.
const std::string kSchema = "The request body does not match schema, check wiki.";

// The replies in which the twins differ.
struct ConditionTexts {
  std::string groupMessage;  // a column of another kind
  // Joined between the key and the offending value, so a refused true for maxm reads "params maxm
  // is incorrect: true" on the project twin.
  std::string incorrect;  // between a key and its value in the messages of checks 4 to 10
  // What follows the separator when onlynew is not a Boolean: "0" on the table twin, "false" on
  // the project twin.
  std::string refusedOnlynew;  // how a refused "onlynew" shows
  // Error tag when the engine gives no condition; the message text is the same for both twins.
  std::string noConditionTag;
};
const ConditionTexts kTableTexts{"Icorrect group: ", " is incorrect : ", "0", "500 Kernel UnknownError"};
const ConditionTexts kProjectTexts{"Incorrect group: ", " is incorrect: ", "false", "500 Kernel"};

// Any twin whose name is not "table" gets the project texts.
const ConditionTexts& TextsOf(const Twin& twin) { return twin.table() ? kTableTexts : kProjectTexts; }

// The parameters each method requires, in the order they are checked and set.
const std::map<int, std::vector<std::string>> kMethodParams{
    {0, {"maxm", "minb", "minm", "minz"}},
    {1, {"maxm", "minm", "zln"}},
    {2, {"maxm", "minm"}},
    {3, {"balans", "maxm", "minmp", "minsod", "zbalans"}},
    {4, {"maxm", "minb", "minm", "minz"}},
    {5, {"maxm", "minb", "minm", "minz"}},
    {6, {"calc_type", "cutoff", "maxwaste", "minore"}},
    {7, {"calc_type", "cutoff", "maxwaste", "minore"}},
    {8, {"calc_type", "cutoff", "maxwaste", "minore"}},
};

// A body with the source column, a method and its parameters, and further members.
std::string Body(int typmest, const std::string& params, const std::string& extra = "") {
  // extra is spliced in raw after params, so it must be complete members. Body(9, "{}") gives
  // {"colname": "au", "typmest": 9, "params": {}}.
  return R"({"colname": "au", "typmest": )" + std::to_string(typmest) + R"(, "params": )" + params +
         (extra.empty() ? "" : ", " + extra) + "}";
}
// Method 2 requires maxm and minm, both present here, so this body passes every check and lets a
// case reach the kind check or the engine.
const std::string kGood = Body(2, R"({"maxm": 1, "minm": 0.5})");

class ConditionRoutes : public ColumnTwinRoutes {
 protected:
  // Read from the engine's catalogue on each call, so it shows what the last accepted PUT stored.
  Json::Value Condition(const Twin& twin) const { return Stored(twin.columns.condition)["condition"]; }
};

// Each case expects the first failing check to answer. The "before" cases send two faulty members
// and expect the earlier one's message, which pins the order of the checks. A typmest that is
// text, fractional or beyond 32 bits shows as 0 in its message rather than as sent.
TEST_F(ConditionRoutes, ChecksRunInOrderAndTheFirstFailureAnswers) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const ConditionTexts& texts = TextsOf(twin);
    const std::string path = twin.column(twin.columns.condition) + "/condition";
    const std::string& is = texts.incorrect;
    auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
      return RouteCase{what, "PUT", path, body, "application/json", "", "", 422, ErrorBody("422", message)};
    };
    std::vector<RouteCase> cases = UnreadableBodies(refused("condition", "", kSchema));
    // The list (120) and true-thickness (131) columns are sent kGood, so only the kind check can
    // refuse them, and the message ends with the seeded group number. A parameter that is true, an
    // array or an object shows its value in the message, such as "[1]" or {"a":1}; a missing or
    // null one shows nothing after the separator.
    const std::vector<RouteCase> more = {
        {"a list column", "PUT", twin.column(twin.columns.list) + "/condition", kGood, "application/json", "", "", 405,
         ErrorBody("405 Kernel", texts.groupMessage + "120")},
        {"a true-thickness column", "PUT", twin.column(twin.columns.thickness) + "/condition", kGood,
         "application/json", "", "", 405, ErrorBody("405 Kernel", texts.groupMessage + "131")},
        refused("no source column", R"({"typmest": 2, "params": {"maxm": 1, "minm": 2}})", "colname is incorrect: "),
        refused("a source column as number", R"({"colname": 5, "typmest": 2})", "colname is incorrect: "),
        refused("a source column not UTF-8", "{\"colname\": \"a\xc3\"}",
                "colname is incorrect: " + Util::Printable("a\xc3")),
        refused("no method", R"({"colname": "au"})", "typmest is incorrect: 0"),
        refused("method 9", Body(9, "{}"), "typmest is incorrect: 9"),
        refused("method -1", Body(-1, "{}"), "typmest is incorrect: -1"),
        refused("a method as text", R"({"colname": "au", "typmest": "3"})", "typmest is incorrect: 0"),
        refused("a method beyond 32 bits", R"({"colname": "au", "typmest": 4294967298})", "typmest is incorrect: 0"),
        refused("a method with a fraction", R"({"colname": "au", "typmest": 2.5})", "typmest is incorrect: 0"),
        refused("no parameters", R"({"colname": "au", "typmest": 0})", "params maxm" + is),
        refused("parameters as an array", Body(2, "[1, 2]"), "params maxm" + is),
        refused("parameters as a number", Body(2, "5"), "params maxm" + is),
        refused("a parameter null", Body(2, R"({"maxm": 1, "minm": null})"), "params minm" + is),
        refused("a parameter true", Body(2, R"({"maxm": true, "minm": 1})"), "params maxm" + is + "true"),
        refused("a parameter as array", Body(2, R"({"maxm": [1], "minm": 1})"), "params maxm" + is + "[1]"),
        refused("a parameter as object", Body(2, R"({"maxm": {"a": 1}, "minm": 1})"),
                "params maxm" + is + R"({"a":1})"),
        refused("an azimuth column as number", Body(2, R"({"maxm": 1, "minm": 2})", R"("azimuth": 5)"), "azimuth" + is),
        refused("an angle column as array", Body(2, R"({"maxm": 1, "minm": 2})", R"("angle": ["dip"])"), "angle" + is),
        refused("an angle column null", Body(2, R"({"maxm": 1, "minm": 2})", R"("angle": null)"), "angle" + is),
        refused("inclinometry as text", Body(2, R"({"maxm": 1, "minm": 2})", R"("inclin": "yes")"),
                "inclin" + is + "false"),
        refused("a formula as a Boolean", Body(2, R"({"maxm": 1, "minm": 2})", R"("formula": true)"), "formula" + is),
        refused("a component as number", Body(2, R"({"maxm": 1, "minm": 2})", R"("components": ["a", 5])"),
                "components" + is + "5"),
        refused("a component as array", Body(2, R"({"maxm": 1, "minm": 2})", R"("components": ["a", [1]])"),
                "components" + is + "[1]"),
        refused("components as an object", Body(2, R"({"maxm": 1, "minm": 2})", R"("components": {"x": 1})"),
                "components" + is + R"({"x":1})"),
        refused("only-new as text", Body(2, R"({"maxm": 1, "minm": 2})", R"("onlynew": "no")"),
                "onlynew" + is + texts.refusedOnlynew),
        refused("source column before method", R"({"colname": 1, "typmest": 9})", "colname is incorrect: "),
        refused("method before parameters", R"({"colname": "au", "typmest": 9, "params": 5})",
                "typmest is incorrect: 9"),
        refused("azimuth before only-new", Body(2, R"({"maxm": 1, "minm": 2})", R"("onlynew": 1, "azimuth": 2)"),
                "azimuth" + is),
        refused("inclinometry before formula", Body(2, R"({"maxm": 1, "minm": 2})", R"("formula": 1, "inclin": 1)"),
                "inclin" + is + "false"),
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const RouteCase& c : cases) Check(c);
    // The seeded condition has colname "au" and method 2, so these two checks show that no refused
    // request wrote to it.
    EXPECT_EQ(Condition(twin)["colname"].asString(), "au");
    EXPECT_EQ(Condition(twin)["typmest"].asInt(), 2);
  }
}

// For each method, the last parameter is first left out, then sent as text, then sent with all the
// others plus an unknown key, which must not be stored.
TEST_F(ConditionRoutes, EachMethodRequiresItsParameters) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    const std::string path = twin.column(twin.columns.condition) + "/condition";
    for (const auto& [typmest, names] : kMethodParams) {
      SCOPED_TRACE(twin.name + " method " + std::to_string(typmest));
      // All but the last as integers; then the last missing, as text, and as an integer.
      Json::Value params(Json::objectValue);
      // Gives values 1 to n-1 in list order. For method 3 that is balans 1, maxm 2, minmp 3 and
      // minsod 4, with zbalans still missing.
      for (size_t i = 0; i + 1 < names.size(); ++i) params[names[i]] = static_cast<int>(i + 1);
      const std::string last = names.back();
      // The missing case has nothing after the separator; the text case appends the sent "x".
      const std::string message = "params " + last + TextsOf(twin).incorrect;
      Check({"missing", "PUT", path, Body(typmest, WriteJson(params)), "application/json", "", "", 422,
             ErrorBody("422", message)});
      params[last] = "x";
      Check({"as text", "PUT", path, Body(typmest, WriteJson(params)), "application/json", "", "", 422,
             ErrorBody("422", message + "x")});
      // Completes the run 1..n, for example maxm 1 and minm 2 for method 2.
      params[last] = static_cast<int>(names.size());
      params["unknown"] = 99;  // dropped
      engine.ClearJournal();
      // Success is a 204 with an empty body, yet it has a JSON content type.
      ExpectReply(Send("PUT", path, Body(typmest, WriteJson(params))), 204, "", kJsonType);

      // Setters follow kMethodParams order, one SetParam per required name and none for "unknown",
      // and end with one WriteDB.
      std::vector<std::string> setters{"SetColName", "SetTypmest", "ClearParams"};
      Json::Value stored(Json::objectValue);
      for (size_t i = 0; i < names.size(); ++i) {
        setters.push_back("SetParam(" + names[i] + ")");
        // Compared as reals: jsoncpp equality checks the value type, so the stored parameters must
        // be floating values even though integers were sent.
        stored[names[i]] = static_cast<double>(i + 1);
      }
      setters.push_back("WriteDB");
      EXPECT_EQ(Changes(), setters);
      EXPECT_EQ(Condition(twin)["typmest"].asInt(), typmest);
      EXPECT_EQ(Condition(twin)["params"], stored);
    }
  }
}

// The twins differ on a refused write. S_FALSE answers 500 on the table and 422 on the project;
// the table reports "ERROR GetJson" where the project reports the scripted error.
// E_SEQUENCE_OPERATIONS answers 422 on both twins, and any other write failure answers 500.
TEST_F(ConditionRoutes, EngineAnswers) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const std::string cid = twin.columns.condition;
    const std::string path = twin.column(cid) + "/condition";
    const bool table = twin.table();
    auto answer = [&](const std::string& what, const std::string& script, const std::string& refused, int status,
                      const std::string& body) {
      // Every case sends kGood and expects a JSON content type, even the empty 204 reply.
      return RouteCase{what, "PUT", path, kGood, "application/json", script, refused, status, body, kJsonType};
    };
    const std::string writeFalse = ScriptedAnswer("WriteDB", "S_FALSE", "column not saved", "ERROR GetJson");
    const std::string writeSequence =
        ScriptedAnswer("WriteDB", "E_SEQUENCE_OPERATIONS", "no such column", "ERROR GetJson");
    const std::string writeOther = ScriptedAnswer("WriteDB", "E_EXCEPT", "exception", "ERROR GetJson");
    const std::vector<RouteCase> cases = {
        answer("no condition", ScriptedAnswer("GetCondition", "S_FALSE", "unable to get condition"), "", 500,
               ErrorBody(TextsOf(twin).noConditionTag, "unable to get condition")),
        answer("no editor", ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"),
               "QueryInterface(IGeoColumnEditor)", 500,
               ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + cid)),
        answer("a write refused", writeFalse, "WriteDB", table ? 500 : 422,
               table ? ErrorBody("500 Kernel S_FALSE", "ERROR GetJson")
                     : ErrorBody("422 Kernel S_FALSE", "column not saved")),
        answer("a write out of sequence", writeSequence, "WriteDB", 422,
               ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", table ? "ERROR GetJson" : "no such column")),
        answer("another failure of the write", writeOther, "WriteDB", 500,
               ErrorBody("500 Kernel UnknownError", table ? "ERROR GetJson" : "Cannot write to DB: ERROR GetJson")),
        answer("stored", "", "", 204, ""),
    };
    for (const RouteCase& c : cases) Check(c);
  }
}

// The first PUT sends every optional member, so the setter journal shows the full order of calls.
TEST_F(ConditionRoutes, OptionalValuesAreSetOnlyWhenSent) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const std::string path = twin.column(twin.columns.condition) + "/condition";
    engine.ClearJournal();
    // colname " cu " is stored trimmed as "cu". The params are sent as zln, minm, maxm but set as
    // maxm, minm, zln, which is the order of method 1's list, not the body's.
    ExpectReply(Send("PUT", path,
                     R"({"colname": " cu ", "typmest": 1, "params": {"zln": 3, "minm": 2, "maxm": 1.5},
                         "azimuth": "az2", "angle": "dip2", "formula": "cu * 2", "inclin": false,
                         "components": ["cu", "zn"], "onlynew": false})"),
                204, "", kJsonType);
    // After the params, the optional setters run in a fixed order: azimuth, angle, formula,
    // inclin, then components as one clear plus one add per element, then onlynew, then one
    // WriteDB.
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{"SetColName", "SetTypmest", "ClearParams", "SetParam(maxm)", "SetParam(minm)",
                                        "SetParam(zln)", "SetAzimuth", "SetAngle", "SetFormula", "SetInclin",
                                        "ClearComponents", "AddComponent", "AddComponent", "SetOnlynew", "WriteDB"}));
    // Integer params come back as reals, so minm 2 is stored as 2.0.
    EXPECT_EQ(Condition(twin), ParseJson(R"({"colname": "cu", "typmest": 1, "azimuth": "az2", "angle": "dip2",
        "formula": "cu * 2", "inclin": false, "onlynew": false, "params": {"maxm": 1.5, "minm": 2.0, "zln": 3.0},
        "components": ["cu", "zn"]})"));

    // Without the optional keys the condition keeps them; the method and its parameters
    // are replaced, and the source column may be empty.
    engine.ClearJournal();
    // An empty colname is accepted, unlike a missing or non-text one.
    ExpectReply(Send("PUT", path, R"({"colname": "", "typmest": 2, "params": {"maxm": 4, "minm": 5}})"), 204, "",
                kJsonType);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"SetColName", "SetTypmest", "ClearParams", "SetParam(maxm)",
                                                   "SetParam(minm)", "WriteDB"}));
    // zln is gone because ClearParams runs before the new params are set.
    EXPECT_EQ(Condition(twin), ParseJson(R"({"colname": "", "typmest": 2, "azimuth": "az2", "angle": "dip2",
        "formula": "cu * 2", "inclin": false, "onlynew": false, "params": {"maxm": 4.0, "minm": 5.0},
        "components": ["cu", "zn"]})"));

    // A "components" value without elements empties the list.
    for (const std::string empty : {"[]", "null", "5", "\"au\"", "true"}) {
      // A number, text or Boolean as the whole value empties the list just as [] and null do,
      // while the checks refuse an object or a list with non-text elements.
      SCOPED_TRACE(empty);
      // Stores one component first, so that each case has something to empty.
      ASSERT_EQ(Send("PUT", path, Body(2, R"({"maxm": 1, "minm": 2})", R"("components": ["au"])")).status, 204);
      engine.ClearJournal();
      ExpectReply(Send("PUT", path, Body(2, R"({"maxm": 1, "minm": 2})", R"("components": )" + empty)), 204, "",
                  kJsonType);
      EXPECT_EQ(Condition(twin)["components"], Json::Value(Json::arrayValue));
      // ClearComponents is the call just before WriteDB, so no AddComponent followed it.
      EXPECT_EQ(Changes().at(Changes().size() - 2), "ClearComponents");
    }
  }
}

}  // namespace
