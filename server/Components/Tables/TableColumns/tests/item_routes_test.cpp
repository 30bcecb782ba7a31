// The item routes of list columns, for a table's column and a project's, over loopback
// HTTP against the fake engine: each outcome checked whole on both twins, the order of the
// item setters, and the routes for several items of a table's column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "column_twins.h"

using namespace column_twins;

namespace {

// Ends with a period. The table twin's newRefused has none, and replies are compared whole.
const std::string kSchema = "The request body does not match schema, check wiki.";
// Answers a body that lacks a name, while an empty or faulty name gets the schema message.
const std::string kNoName = "Request does not have essential fields. Field name is required";

// The replies in which the twins differ.
struct ItemTexts {
  // Reply for a column whose group is not a list group. The message ends with the group number,
  // for example "Incorrect group: 111" for the project's formula column.
  std::string groupTag, groupMessage;  // a column of another kind
  std::string newWithoutEditorTag;
  std::string newWithoutBody, newRefused;  // messages
  // Tag of a change refused for its body: "422 Kernel" on the table twin, bare "422" on the
  // project twin.
  std::string changeTag;  // a change without a JSON object, or refused
  // Tag when a single-item deletion or its write fails; both cases answer 500.
  std::string deleteFailedTag;
};
const ItemTexts kTableTexts{"405",
                            "Incorrect group - ",
                            "500",
                            "Request does not have essential fields.RequestBody  is null",
                            "The request body does not match schema, check wiki",
                            "422 Kernel",
                            "500 Kernel UnknownError"};
const ItemTexts kProjectTexts{"405 Kernel",
                              "Incorrect group: ",
                              "500 Kernel UnknownError",
                              "Request does not have essential fields. RequestBody  is null",
                              "The request body does not match schema, check wiki.",
                              "422",
                              "500 Kernel"};

const ItemTexts& TextsOf(const Twin& twin) { return twin.table() ? kTableTexts : kProjectTexts; }

class ItemRoutes : public ColumnTwinRoutes {};

// POSTs to /newitem of each twin's list column: first the refusals, then a full item, then an item
// that reuses a number.
TEST_F(ItemRoutes, NewItems) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const ItemTexts& texts = TextsOf(twin);
    const std::string list = twin.columns.list;
    const std::string path = twin.column(list) + "/newitem";
    auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
      return RouteCase{what, "POST", path, body, "application/json", "", "", 422, ErrorBody("422", message)};
    };
    // Unreadable bodies get the twin's newWithoutBody message under the bare 422 tag.
    std::vector<RouteCase> cases = UnreadableBodies(refused("new item", "", texts.newWithoutBody));
    // The formula (111) and plain (101) columns are sent a valid item, so only the kind check can
    // refuse them. A name of 501 characters, a code of 51 ("c" plus 50) and a code starting with a
    // digit are refused, and a missing name answers kNoName rather than the schema message. An
    // ItemNew refusal answers 500 with the scripted error; a failing WriteDB answers 422 with the
    // scripted error, not with the last text.
    const std::vector<RouteCase> more = {
        {"a formula column", "POST", twin.column(twin.columns.formula) + "/newitem", R"({"num": 3, "name": "x"})",
         "application/json", "", "", 405, ErrorBody(texts.groupTag, texts.groupMessage + "111")},
        {"a plain column", "POST", twin.column(twin.columns.plain) + "/newitem", R"({"num": 3, "name": "x"})",
         "application/json", "", "", 405, ErrorBody(texts.groupTag, texts.groupMessage + "101")},
        {"no editor", "POST", path, R"({"num": 3, "name": "x"})", "application/json",
         ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
         ErrorBody(texts.newWithoutEditorTag, "Cannot get IGeoColumnEditor " + list)},
        refused("no number", R"({"name": "x"})", texts.newRefused),
        refused("a number as text", R"({"num": "3", "name": "x"})", texts.newRefused),
        refused("a number beyond 32 bits", R"({"num": 2147483648, "name": "x"})", texts.newRefused),
        refused("a number with a fraction", R"({"num": 3.5, "name": "x"})", texts.newRefused),
        refused("an empty name", R"({"num": 3, "name": ""})", texts.newRefused),
        refused("a name of 501", R"({"num": 3, "name": ")" + std::string(501, 'n') + "\"}", texts.newRefused),
        refused("a name not UTF-8", "{\"num\": 3, \"name\": \"\xc3\"}", texts.newRefused),
        refused("a code with a digit first", R"({"num": 3, "name": "x", "cod": "1a"})", texts.newRefused),
        refused("a code of 51", R"({"num": 3, "name": "x", "cod": "c)" + std::string(50, 'x') + "\"}",
                texts.newRefused),
        refused("a colour as text", R"({"num": 3, "name": "x", "color": "red"})", texts.newRefused),
        refused("a formula as number", R"({"num": 3, "name": "x", "formula": 5})", texts.newRefused),
        refused("a formula not UTF-8", "{\"num\": 3, \"name\": \"x\", \"formula\": \"\xff\"}", texts.newRefused),
        refused("only a number", R"({"num": 3})", kNoName),
        {"a refused new item", "POST", path, R"({"num": 3, "name": "x"})", "application/json",
         ScriptedAnswer("ItemNew", "S_FALSE", "TGeoColumnEditor.ItemNew: wrong group - 101. S_FALSE"), "ItemNew", 500,
         ErrorBody("500 Kernel UnknownError", "TGeoColumnEditor.ItemNew: wrong group - 101. S_FALSE")},
        {"a failing write", "POST", path, R"({"num": 3, "name": "x"})", "application/json",
         ScriptedAnswer("WriteDB", "S_FALSE", "not written", "ERROR GetJson"), "WriteDB", 422,
         ErrorBody("422 Kernel", "not written")},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const RouteCase& c : cases) Check(c);
    // Even requests refused at ItemNew or WriteDB leave only the two seeded items.
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;");

    // Every member reaches the new item, in the engine's order, before the one write.
    engine.ClearJournal();
    // The name is trimmed to "Loam" and the code is kept as sent; success is a 201 with an empty
    // text reply.
    ExpectReply(Send("POST", path, R"({"num": 3, "name": " Loam ", "cod": "L_(1)%", "color": 255, "formula": "a+b"})"),
                201, "", kTextType);
    // Setters run name, code, colour, formula whatever the body's order, then one WriteDB.
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{"ItemNew", "SetName", "SetCodTO", "SetColor", "SetFormula", "WriteDB"}));
    // Index 2, because new items are appended after Sand and Clay.
    const Json::Value loam = Stored(list)["items"][2];
    EXPECT_EQ(loam["name"].asString(), "Loam");
    EXPECT_EQ(loam["cod"].asString(), "L_(1)%");
    EXPECT_EQ(loam["color"].asInt(), 255);
    EXPECT_EQ(loam["formula"].asString(), "a+b");

    // A number the column already has is taken: a second item of that number.
    ExpectReply(Send("POST", path, R"({"num": 1, "name": "Silt"})"), 201, "", kTextType);
    // Silt is appended with number 1 after Loam, so two items now share that number.
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;3 Loam;1 Silt;");
  }
}

// PUTs to /item/1 of each twin's list column. The last step leaves that twin's list with three
// items, which the other twin's separate column does not share.
TEST_F(ItemRoutes, ChangedItems) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const ItemTexts& texts = TextsOf(twin);
    const std::string list = twin.columns.list;
    const std::string path = twin.column(list) + "/item/1";
    auto refused = [&](const std::string& what, const std::string& body, const std::string& message) {
      // Body refusals carry the twin's changeTag.
      return RouteCase{what, "PUT", path, body, "application/json", "", "", 422, ErrorBody(texts.changeTag, message)};
    };
    std::vector<RouteCase> cases =
        UnreadableBodies(refused("change", "", "Request does not have essential fields. RequestBody  is null"));
    // 2147483647 still parses and reaches the engine, which answers not found, while a column
    // without items answers S_EMPTY_LIST instead. A colour of 4294967296 is refused by schema. A
    // failing write answers 422 here, as it does for new items.
    const std::vector<RouteCase> more = {
        {"a formula column", "PUT", twin.column(twin.columns.formula) + "/item/1", "{}", "application/json", "", "",
         405, ErrorBody(texts.groupTag, texts.groupMessage + "111")},
        {"no editor", "PUT", path, "{}", "application/json",
         ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "", 500,
         ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + list)},
        refused("a code with a digit first", R"({"cod": "1a"})", kSchema),
        refused("an empty name", R"({"name": ""})", kSchema),
        refused("a colour beyond 32 bits", R"({"color": 4294967296})", kSchema),
        {"an unknown item", "PUT", twin.column(list) + "/item/5", R"({"name": "x"})", "application/json", "", "", 404,
         ErrorBody("404 Kernel", "TGeoColumnEditor.ItemsByNum: element not found - 5. S_FALSE")},
        {"the largest number", "PUT", twin.column(list) + "/item/2147483647", R"({"name": "x"})", "application/json",
         "", "", 404, ErrorBody("404 Kernel", "TGeoColumnEditor.ItemsByNum: element not found - 2147483647. S_FALSE")},
        {"a column without items", "PUT", twin.column(twin.columns.emptyList) + "/item/5", R"({"name": "x"})",
         "application/json", "", "", 404,
         ErrorBody("404 Kernel", "TGeoColumnEditor.ItemsByNum: empty list. S_EMPTY_LIST")},
        {"a failing write", "PUT", path, R"({"name": "x"})", "application/json",
         ScriptedAnswer("WriteDB", "E_EXCEPT", "not written"), "WriteDB", 422, ErrorBody("422 Kernel", "not written")},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const RouteCase& c : cases) Check(c);
    // None of the refused changes reached the stored items.
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;");

    // Nothing to change: 204 without a write.
    engine.ClearJournal();
    ExpectReply(Send("PUT", path, "{}"), 204, "", kTextType);
    // "{}" changes nothing and makes no mutating call, not even WriteDB.
    EXPECT_EQ(Changes(), std::vector<std::string>{});

    // The setters in the engine's order; "num" in the body is not read, the path decides.
    engine.ClearJournal();
    ExpectReply(Send("PUT", path, R"({"num": 7, "name": "Fine sand", "cod": "FS", "color": 3, "formula": "x"})"), 204,
                "", kTextType);
    // The change order is code, colour, formula, name, unlike the new-item order, which sets the
    // name first.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"SetCodTO", "SetColor", "SetFormula", "SetName", "WriteDB"}));
    // The item keeps number 1 even though the body said 7.
    EXPECT_EQ(Items(list), "1 Fine sand;2 Clay;");
    const Json::Value fine = Stored(list)["items"][0];
    EXPECT_EQ(fine["cod"].asString(), "FS");
    EXPECT_EQ(fine["color"].asInt(), 3);

    // Of two items with one number, the first is changed. A leading zero names the same item.
    ASSERT_EQ(Send("POST", twin.column(list) + "/newitem", R"({"num": 1, "name": "Silt"})").status, 201);
    // Before this request the list is "1 Fine sand;2 Clay;1 Silt;". "01" parses as 1 and renames
    // only the first such item, so Silt stays as it was.
    ExpectReply(Send("PUT", twin.column(list) + "/item/01", R"({"name": "Sand"})"), 204, "", kTextType);
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;1 Silt;");
  }
}

// DELETE /item/2: the refusals keep both items, then a success leaves only Sand. A failing write
// answers 500 here, where new and changed items answer 422.
TEST_F(ItemRoutes, DeletedItems) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    SCOPED_TRACE(twin.name);
    const ItemTexts& texts = TextsOf(twin);
    const std::string list = twin.columns.list;
    const std::string path = twin.column(list) + "/item/2";
    // The condition column is not a list column, so the kind check answers 405 with group 130.
    const std::vector<RouteCase> cases = {
        {"a condition column", "DELETE", twin.column(twin.columns.condition) + "/item/1", "", "", "", "", 405,
         ErrorBody(texts.groupTag, texts.groupMessage + "130")},
        {"no editor", "DELETE", path, "", "", ScriptedAnswer("QueryInterface(IGeoColumnEditor)", "E_NOINTERFACE"), "",
         500, ErrorBody("500 Kernel UnknownError", "Cannot get IGeoColumnEditor " + list)},
        {"an unknown item", "DELETE", twin.column(list) + "/item/5", "", "", "", "", 404,
         ErrorBody("404 Kernel", "TGeoColumnEditor.ItemsByNum: element not found - 5. S_FALSE")},
        {"a refused deletion", "DELETE", path, "", "", ScriptedAnswer("ItemDelByNum", "S_FALSE", "cannot delete 2"),
         "ItemDelByNum", 500, ErrorBody(texts.deleteFailedTag, "cannot delete 2")},
        {"a failing write", "DELETE", path, "", "", ScriptedAnswer("WriteDB", "S_FALSE", "not written"), "WriteDB", 500,
         ErrorBody(texts.deleteFailedTag, "not written")},
    };
    for (const RouteCase& c : cases) Check(c);
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;");

    engine.ClearJournal();
    ExpectReply(Send("DELETE", path), 204, "", kTextType);
    // One ItemDelByNum, then one WriteDB.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"ItemDelByNum", "WriteDB"}));
    EXPECT_EQ(Items(list), "1 Sand;");
  }
}

// The item's number is the path's digits; one beyond 32 bits names no item and reaches no
// engine call of the handler.
TEST_F(ItemRoutes, NumbersBeyond32BitsNameNoItem) {
  StartWith(Catalogue());
  for (const Twin& twin : kTwins) {
    // 2147483648 is one past the largest signed 32-bit value, 4294967297 is past 32 unsigned bits,
    // and the twenty digits exceed 64 bits.
    for (const std::string digits : {"2147483648", "4294967297", "99999999999999999999"}) {
      for (const std::string method : {"PUT", "DELETE"}) {
        SCOPED_TRACE(twin.name + " " + method + " " + digits);
        engine.ClearJournal();
        // The 404 message repeats the digits as sent.
        ExpectReply(Send(method, twin.column(twin.columns.list) + "/item/" + digits, R"({"name": "x"})"), 404,
                    ErrorBody("404 Kernel", "Cannot not get item " + digits), kTextType);
        // The journal holds exactly the twin's calls up to the kind check, so no item lookup or
        // setter ran.
        EXPECT_EQ(engine.Journal(), twin.filterCalls);
      }
    }
  }
  // The table's list still holds the seeded items, so no PUT renamed one.
  EXPECT_EQ(Items(kTableTwin.columns.list), "1 Sand;2 Clay;");
}

// POST /multiitem on the table twin only. Every refusal, whether by the checks or by the engine,
// leaves the seeded items, and a success creates all the items and ends with one WriteDB.
TEST_F(ItemRoutes, SeveralNewItemsAreCheckedFirstAndWrittenOnce) {
  StartWith(Catalogue());
  const std::string list = kTableTwin.columns.list;
  const std::string path = kTableTwin.column(list) + "/multiitem";
  auto refused = [&](const std::string& what, const std::string& body, const std::string& message,
                     const std::string& script = "", const std::string& refusedBy = "") {
    // Only a refusal at ItemNew answers 500 with "500 Kernel"; the checks and a failing WriteDB
    // answer 422 with "422 Kernel".
    const int status = refusedBy == "ItemNew" ? 500 : 422;
    const std::string tag = refusedBy == "ItemNew" ? "500 Kernel" : "422 Kernel";
    return RouteCase{what, "POST", path, body, "application/json", script, refusedBy, status, ErrorBody(tag, message)};
  };
  // Two valid items, numbered 4 and 5, reused in several bodies.
  const std::string a = R"({"num": 4, "name": "a"})", b = R"({"num": 5, "name": "b"})";
  std::vector<RouteCase> cases =
      UnreadableBodies(refused("several", "", "Request does not have essential fields. RequestBody  is null"));
  // An items value that is missing, empty or not an array answers "'items' param missing". A
  // faulty third element refuses the whole list, and when two elements are faulty the first one's
  // message answers. The second ItemNew is scripted to fail, and a failing write reports the
  // script's last text, not its error.
  const std::vector<RouteCase> more = {
      refused("no items", "{}", "'items' param missing"),
      refused("empty items", R"({"items": []})", "'items' param missing"),
      refused("items as a number", R"({"items": 5})", "'items' param missing"),
      refused("items as an object", R"({"items": {"num": 4, "name": "a"}})", "'items' param missing"),
      refused("the third refused", R"({"items": [)" + a + ", " + b + R"(, {"num": "6", "name": "c"}]})",
              "The request body does not match schema, check wiki"),
      refused("the third without a name", R"({"items": [)" + a + ", " + b + R"(, {"num": 6}]})", kNoName),
      refused("an element that is no object", R"({"items": [)" + a + ", 7]}",
              "The request body does not match schema, check wiki"),
      refused("the first refusal wins", R"({"items": [{"num": 6}, {"name": "c"}]})", kNoName),
      refused("a refused second item", R"({"items": [)" + a + ", " + b + "]}", "no room",
              R"([{"op": "ItemNew"}, {"op": "ItemNew", "result": "E_EXCEPT", "error": "no room"}])", "ItemNew"),
      refused("a failing write", R"({"items": [)" + a + ", " + b + "]}", "ERROR GetJson",
              ScriptedAnswer("WriteDB", "S_FALSE", "not this", "ERROR GetJson"), "WriteDB"),
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    // Checked after each case: even a failure that comes after one item was created leaves none
    // stored.
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;");
  }

  engine.ClearJournal();
  ExpectReply(Send("POST", path, R"({"items": [)" + a + ", " + b + R"(, {"num": 6, "name": "c", "cod": "C6"}]})"), 201,
              "", kTextType);
  // For each element in request order: ItemNew, SetName, and SetCodTO when a code is sent; then
  // one WriteDB for all of them.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ItemNew", "SetName", "ItemNew", "SetName", "ItemNew", "SetName",
                                                 "SetCodTO", "WriteDB"}));
  // Appended in request order after the seeded items.
  EXPECT_EQ(Items(list), "1 Sand;2 Clay;4 a;5 b;6 c;");
}

// DELETE /multiitem on the table twin: the numbers are looked up and deleted as one, and any
// failure keeps every item.
TEST_F(ItemRoutes, SeveralItemsAreDeletedAllOrNone) {
  StartWith(Catalogue());
  const std::string list = kTableTwin.columns.list;
  const std::string path = kTableTwin.column(list) + "/multiitem";
  // Prefix of the not-found message, which ends with the number and ". S_FALSE".
  const std::string notFound = "TGeoColumnEditor.ItemsByNum: element not found - ";
  auto refused = [&](const std::string& what, const std::string& body, int status, const std::string& tag,
                     const std::string& message, const std::string& script = "", const std::string& refusedBy = "") {
    return RouteCase{
        what, "DELETE", path, body, "application/json", script, refusedBy, status, ErrorBody(tag, message)};
  };
  // An unreadable body answers "'items' param missing" here, not the RequestBody message that the
  // POST route gives.
  std::vector<RouteCase> cases = UnreadableBodies(refused("several", "", 422, "422 Kernel", "'items' param missing"));
  // -9999999 is refused with the not-a-number message even though it is an integer, while -1
  // reaches the engine lookup and is not found. Listing 1 twice answers not found for 1, and an
  // unknown 99 between 1 and 2 stops the request with neither item deleted.
  const std::vector<RouteCase> more = {
      refused("no items", "{}", 422, "422 Kernel", "'items' param missing"),
      refused("empty items", R"({"items": []})", 422, "422 Kernel", "'items' param missing"),
      refused("items as text", R"({"items": "1"})", 422, "422 Kernel", "'items' param missing"),
      refused("the NULL marker", R"({"items": [{"num": 1}, {"num": -9999999}]})", 422, "422 Kernel",
              "Item NUM must be a number"),
      refused("a number as text", R"({"items": [{"num": "1"}]})", 422, "422 Kernel", "Item NUM must be a number"),
      refused("a number with a fraction", R"({"items": [{"num": 1.5}]})", 422, "422 Kernel",
              "Item NUM must be a number"),
      refused("an element that is no object", R"({"items": [{"num": 1}, 2]})", 422, "422 Kernel",
              "Item NUM must be a number"),
      refused("an unknown number between", R"({"items": [{"num": 1}, {"num": 99}, {"num": 2}]})", 404, "404 Kernel",
              notFound + "99. S_FALSE", "", "ItemsByNum"),
      refused("one number twice", R"({"items": [{"num": 1}, {"num": 1}]})", 404, "404 Kernel", notFound + "1. S_FALSE",
              "", "ItemsByNum"),
      refused("a negative number", R"({"items": [{"num": -1}]})", 404, "404 Kernel", notFound + "-1. S_FALSE", "",
              "ItemsByNum"),
      refused("a refused deletion", R"({"items": [{"num": 1}, {"num": 2}]})", 500, "500 Kernel UnknownError",
              "cannot delete", R"([{"op": "ItemDelByNum"}, {"op": "ItemDelByNum", "result": "S_FALSE",
              "error": "cannot delete"}])",
              "ItemDelByNum"),
      refused("a failing write", R"({"items": [{"num": 1}]})", 500, "500 Kernel UnknownError", "not written",
              ScriptedAnswer("WriteDB", "S_FALSE", "not written"), "WriteDB"),
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    // Even a refusal at the second ItemDelByNum or at WriteDB leaves both items.
    EXPECT_EQ(Items(list), "1 Sand;2 Clay;");
  }

  engine.ClearJournal();
  // Deleted in request order, 2 then 1, with one WriteDB. The list ends empty, so Items gives "".
  ExpectReply(Send("DELETE", path, R"({"items": [{"num": 2}, {"num": 1}]})"), 204, "", kTextType);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ItemDelByNum", "ItemDelByNum", "WriteDB"}));
  EXPECT_EQ(Items(list), "");
}

}  // namespace
