// The column model in memory: the definition record and its GC_DATA text, list items,
// conditions, parameters, the engine's JSON numbers and the column editor's reading and
// refusing answers (columns without a connection write nothing).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <typeinfo>

#include "calculations/col_condition.h"
#include "calculations/col_formula.h"
#include "calculations/col_list_formuls.h"
#include "calculations/col_true_power.h"
#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/object/factories.h"
#include "tables/column_editor.h"
#include "tables/column_item.h"
#include "tables/condition.h"
#include "tables/params.h"
#include "core/object/tests/live_objects.h"
#include "tables/tests/test_helpers.h"

namespace lode::engine {
namespace {

// Fixed identifiers let the expected JSON texts spell them out; kColumn also serves as a PID that
// marks a copy of a project column, and as a non-null value preset into out-parameters.
const GUID kProject = lode::MakeGuid("11111111-2222-3333-4444-555555555555");
const GUID kTable = lode::MakeGuid("22222222-2222-2222-2222-222222222222");
const GUID kColumn = lode::MakeGuid("33333333-3333-3333-3333-333333333333");

using test::Arg;
using test::Compact;
using test::LastError;

// Every test must leave no engine object behind.
class Columns : public test::LiveObjects {};

// A column without connector and owner (as the columns of an ODBC table are made).
ComPtr<TGeoColumnEditor> Column(int32_t group, TGeoTypeData type = gtdInteger, std::u16string dbName = u"Col",
                                const std::function<void(TGeoColumnData&)>& define = {}) {
  // Init runs first because it resets the record and draws a new ID, as
  // AssignSharesItemsAndConditionButCopiesGroups shows; the fixed identifiers set after it are
  // therefore the ones that survive.
  TGeoColumnData d;
  d.Init();
  d.ID = kColumn;
  d.ProjectID = kProject;
  d.TableID = kTable;
  d.Name = u"Caption";
  d.DBName = std::move(dbName);
  d.Group = group;
  d.TypeData = type;
  // The optional callback runs after every default above, so it can override any of them, for
  // example setting a PID or AutoAdd.
  if (define) define(d);
  // A null connector and a null owner give the connectionless column that the refusal cases below
  // depend on; the editor lowers DBName, so "Col" is read back as "col".
  return NewColumnEditorObject(nullptr, nullptr, d);
}

// ---- the definition record ----

TEST_F(Columns, DataTextIsReadAndWrittenAsTheRecordAllows) {
  struct Case {
    const char* name;
    int32_t group;
    bool autoAdd;  // the record before SetData
    TGeoArrayGroup groups;
    std::string text;
    std::string expected;  // GetData afterwards
  };
  const Case cases[] = {
      {"repeated groups read once",
       ggColumn,
       false,
       {},
       R"({"AutoAdd":true,"AutoAddGroups":[21,22,21]})",
       R"({"AutoAdd":true,"AutoAddGroups":[21,22]})"},
      {"empty object of two characters", ggColumn, true, {ggTable}, "{}", R"({"AutoAdd":true,"AutoAddGroups":[11]})"},
      {"empty text", ggColumn, true, {ggTable}, "", R"({"AutoAdd":true,"AutoAddGroups":[11]})"},
      {"empty object of three characters", ggColumn, true, {ggTable}, "{ }", R"({"AutoAdd":true})"},
      {"groups without AutoAdd are not written", ggColumn, false, {ggTable}, "{ }", "{}"},
      {"AutoAdd of another type kept", ggColumn, true, {}, R"({"AutoAdd":"no"})", R"({"AutoAdd":true})"},
      {"no JSON object changes nothing",
       ggColumn,
       true,
       {ggTable},
       "[21, 22]",
       R"({"AutoAdd":true,"AutoAddGroups":[11]})"},
      {"groups that are no codes skipped",
       ggColumn,
       false,
       {},
       R"({"AutoAdd":true,"AutoAddGroups":[20,"x",20.0,1.5]})",
       R"({"AutoAdd":true,"AutoAddGroups":[20]})"},
      {"a condition kind gets an empty condition",
       ggColCondition,
       false,
       {},
       R"({"AutoAdd":false})",
       R"({"Condition":{"ColName":"","Typmest":-1,"Params":{}}})"},
      {"a condition read",
       ggColCondition,
       false,
       {},
       R"({"Condition":{"ColName":"au","Typmest":3}})",
       R"({"Condition":{"ColName":"au","Typmest":3,"Params":{}}})"},
      {"no condition on another kind", ggColumn, false, {}, R"({"Condition":{"ColName":"au"}})", "{}"},
  };
  // Each case starts from a default record with only Group, AutoAdd and AutoAddGroups preset, so
  // the expected text shows how SetData merges text into that state. For example, "{}" and ""
  // leave AutoAdd true and the groups as [11], while "{ }" clears the groups. A non-boolean
  // AutoAdd keeps the current flag, and group entries that are not integer codes ("x", 20.0, 1.5)
  // are dropped.
  for (const Case& c : cases) {
    TGeoColumnData d;
    d.Group = c.group;
    d.AutoAdd = c.autoAdd;
    d.AutoAddGroups = c.groups;
    d.SetData(c.text);
    EXPECT_EQ(d.GetData(), c.expected) << c.name;
    // What is written reads back to the same text.
    TGeoColumnData again;
    again.Group = c.group;
    // A fresh record of the same group must turn GetData's output back into the same text, so
    // everything GetData writes must be readable by SetData.
    again.SetData(d.GetData());
    EXPECT_EQ(again.GetData(), c.expected) << c.name;
  }
}

TEST_F(Columns, AssignSharesItemsAndConditionButCopiesGroups) {
  auto column = Column(ggColListValue);
  ComPtr<IGeoColumnItem> item;
  ASSERT_EQ(column->ItemNew(7, item.out()), S_OK);
  // GetColumnData returns a reference to the editor's own record, so the edits below change the
  // live column that handed out the item.
  TGeoColumnData& source = column->GetColumnData();
  source.AutoAddGroups = {ggTable};
  source.PID = lode::NewGuid();
  // With PID set and TableID cleared, the copy is expected to report both HasParent and
  // IsProjectColumn.
  source.TableID = lode::kNullGuid;

  TGeoColumnData copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.IsProjectColumn);
  EXPECT_TRUE(copy.HasParent);
  ASSERT_EQ(copy.Items.Count(), 1);
  // Setting the color through the copy shows on the item the editor handed out, so Assign shares
  // the item objects instead of cloning them.
  copy.Items.At(0)->SetColor(99);  // the same item
  EXPECT_EQ(item->GetColor(nullptr), 99);
  // Unlike the items, the group vector is copied: growing the copy's vector leaves the source's at
  // one entry.
  copy.AutoAddGroups.push_back(ggTableBorehole);  // an array of its own
  EXPECT_EQ(source.AutoAddGroups.size(), 1u);

  const GUID before = copy.ID;
  copy.Name = u"kept";
  copy.Min = 5;
  copy.Unique = true;
  // Init resets identity and limits: new ID, PID null, Min 0, Unique false, IsUserCol true. It
  // keeps Name and Items, and HasParent stays true even though PID is now null.
  copy.Init();
  EXPECT_NE(copy.ID, before);
  EXPECT_EQ(copy.Name, u"kept");
  EXPECT_EQ(copy.Items.Count(), 1);
  EXPECT_TRUE(copy.HasParent);
  EXPECT_EQ(copy.PID, lode::kNullGuid);
  EXPECT_EQ(copy.Min, 0);
  EXPECT_FALSE(copy.Unique);
  EXPECT_TRUE(copy.IsUserCol);
}

TEST_F(Columns, ColumnRowOfARecord) {
  auto column = Column(ggColListValue, gtdString, u"C", [](TGeoColumnData& d) {
    d.AutoAdd = true;
    d.Associated = kTable;
    d.Default = u"d";
  });
  TGeoColumnData& d = column->GetColumnData();
  // A list column without items gives HasItems false and an empty ItemsJson, not "{}". DataText
  // holds only AutoAdd because AutoAddGroups is empty, and DBName "C" comes out as "c" because the
  // editor lowered it when it was made.
  catalogue::ColumnRow row = ToColumnRow(d);
  EXPECT_FALSE(row.HasItems);
  EXPECT_EQ(row.ItemsJson, "");
  EXPECT_EQ(row.DataText, R"({"AutoAdd":true})");
  EXPECT_EQ(row.Associated, kTable);
  EXPECT_EQ(row.Default, u"d");
  EXPECT_EQ(row.DBName, u"c");

  ComPtr<IGeoColumnItem> item;
  ASSERT_EQ(column->ItemNew(2, item.out()), S_OK);
  // The Cyrillic text and the embedded double quotes check escaping: the stored form keeps the
  // UTF-8 text as it is and escapes only the quotes.
  item->SetName(Arg(u"Кварц \"белый\""));
  row = ToColumnRow(d);
  EXPECT_TRUE(row.HasItems);
  // The stored items form is an object with Count and members keyed "0", "1" and so on, each
  // holding all five fields, with Formula empty by default.
  EXPECT_EQ(row.ItemsJson, R"({"Count":1,"0":{"Name":"Кварц \"белый\"","Num":2,"CodTO":"","Color":0,"Formula":""}})");
}

// ---- list items ----

TEST_F(Columns, ItemsAreAddedDeletedAndFoundByNumber) {
  auto column = Column(ggColListFormuls);
  std::vector<ComPtr<IGeoColumnItem>> items(3);
  // The ternary yields the numbers 5, 6 and 5, so two items share number 5, and lookups by number
  // must choose between them.
  for (int32_t n : {0, 1, 2}) ASSERT_EQ(column->ItemNew(n == 2 ? 5 : 5 + n, items[n].out()), S_OK);  // 5, 6, 5
  TArrayColumnItem& list = column->GetColumnData().Items;
  // IndexOfNum returns the index of the first match, and -1 when nothing matches.
  EXPECT_EQ(IndexOfNum(list, 5), 0);  // the first of two
  EXPECT_EQ(IndexOfNum(list, 9), -1);
  ComPtr<IGeoColumnItem> found;
  ASSERT_EQ(column->ItemsByNum(5, found.out()), S_OK);
  EXPECT_EQ(found.get(), items[0].get());

  // DeleteItem checks bounds: index -1 and index 3 (one past the last of three) both fail and
  // leave the list unchanged.
  EXPECT_FALSE(DeleteItem(list, -1));
  EXPECT_FALSE(DeleteItem(list, 3));
  // A failed ItemDel answers S_FALSE and records the error text together with the index it was
  // given.
  EXPECT_EQ(column->ItemDel(3), S_FALSE);
  EXPECT_EQ(LastError(column.get()), "TGeoColumnEditor.ItemDel: unable to delete item 3. S_FALSE");
  // ItemDelByNum looks up the index first and passes it to the same deletion path, so a missing
  // number turns into index -1 in the text instead of 42.
  EXPECT_EQ(column->ItemDelByNum(42), S_FALSE);  // no such number: the text names index -1
  EXPECT_EQ(LastError(column.get()), "TGeoColumnEditor.ItemDel: unable to delete item -1. S_FALSE");
  // Only the item at index 0 is removed. The items from indexes 1 and 2 shift to 0 and 1, as the
  // identity checks below confirm.
  ASSERT_EQ(column->ItemDelByNum(5), S_OK);  // the first 5 goes, the others move up
  EXPECT_EQ(column->ItemsCount(), 2);
  ASSERT_EQ(column->Items(0, found.out()), S_OK);
  EXPECT_EQ(found.get(), items[1].get());
  ASSERT_EQ(column->Items(1, found.out()), S_OK);
  EXPECT_EQ(found.get(), items[2].get());
  ASSERT_EQ(column->ItemDel(0), S_OK);
  ASSERT_EQ(column->ItemDel(0), S_OK);
  EXPECT_TRUE(list.Empty());
  // An empty list is written as an empty string, not as an object with Count 0.
  EXPECT_EQ(ColumnItemsToJson(list), "");
}

TEST_F(Columns, ItemAnswersOfColumnKinds) {
  struct Case {
    int32_t group;
    int32_t items;  // made before asking
    int32_t index;
    HRESULT items_result;
    std::string text;
  };
  const Case cases[] = {
      {ggColumn, 0, 0, S_FALSE, "TGeoColumnEditor.Items: wrong group - 101"},
      {ggColListValue, 0, 0, S_EMPTY_LIST, "TGeoColumnEditor.Items: empty list"},
      {ggColListValue, 2, 2, S_FALSE, "TGeoColumnEditor.Items. Not is index - 2. S_FALSE"},
      {ggColListValue, 2, -1, S_FALSE, "TGeoColumnEditor.Items. Not is index - -1. S_FALSE"},
      {ggColListFormuls, 1, 0, S_OK, ""},
  };
  for (const Case& c : cases) {
    auto column = Column(c.group);
    for (int32_t i = 0; i < c.items; ++i) ASSERT_EQ(column->ItemNew(i, nullptr), S_OK);
    // The out pointer is preset to a non-null junk value, so the next check proves that Items
    // writes nullptr on every failure; the junk value is never released, because it is cleared
    // first.
    IGeoColumnItem* item = reinterpret_cast<IGeoColumnItem*>(1);
    EXPECT_EQ(column->Items(c.index, &item), c.items_result) << c.group;
    // A non-null item appears only together with S_OK, so only the successful case releases
    // anything.
    EXPECT_EQ(item != nullptr, c.items_result == S_OK);
    if (item) item->Release();
    EXPECT_EQ(LastError(column.get()), c.text);
  }
  auto plain = Column(ggColumn);
  IGeoColumnItem* item = nullptr;
  // A plain column (group 101) refuses ItemNew with S_FALSE and leaves the out pointer null.
  EXPECT_EQ(plain->ItemNew(1, &item), S_FALSE);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(LastError(plain.get()), "TGeoColumnEditor.ItemNew: wrong group - 101. S_FALSE");
  EXPECT_EQ(plain->ItemsByNum(1, &item), S_FALSE);
  EXPECT_EQ(LastError(plain.get()), "TGeoColumnEditor.ItemsByNum: wrong group - 101. S_FALSE");
  auto list = Column(ggColListValue);
  // An empty list column answers S_EMPTY_LIST. Once it holds an item numbered 3, asking for number
  // 4 answers S_FALSE with "element not found".
  EXPECT_EQ(list->ItemsByNum(1, &item), S_EMPTY_LIST);
  EXPECT_EQ(LastError(list.get()), "TGeoColumnEditor.ItemsByNum: empty list. S_EMPTY_LIST");
  ASSERT_EQ(list->ItemNew(3, nullptr), S_OK);
  EXPECT_EQ(list->ItemsByNum(4, &item), S_FALSE);
  EXPECT_EQ(LastError(list.get()), "TGeoColumnEditor.ItemsByNum: element not found - 4. S_FALSE");
}

TEST_F(Columns, StoredItemsAreReadIntoListColumnsOnly) {
  struct Case {
    const char* name;
    int32_t group;
    std::string text;
    std::string items;  // the items afterwards, as an array
  };
  const Case cases[] = {
      {"count beyond the members", ggColListValue, R"({"Count":3,"0":{"Name":"a","Num":4,"CodTO":"c","Color":7}})",
       R"([{"Name":"a","Num":4,"CodTO":"c","Color":7,"Formula":""},)"
       R"({"Name":"","Num":-1,"CodTO":"","Color":0,"Formula":""},)"
       R"({"Name":"","Num":-1,"CodTO":"","Color":0,"Formula":""}])"},
      {"members beyond the count ignored", ggColListFormuls,
       R"({"Count":1,"0":{"Num":1,"Formula":"x+1"},"1":{"Num":2},"x":{}})",
       R"([{"Name":"","Num":1,"CodTO":"","Color":0,"Formula":"x+1"}])"},
      {"no count", ggColListValue, R"({"0":{"Num":1}})", "[]"},
      {"short text", ggColListValue, "{}", "[]"},
      {"no JSON object", ggColListValue, "[1,2,3]", "[]"},
      {"not a list column", ggColumn, R"({"Count":1,"0":{"Num":1}})", "[]"},
  };
  // Each text is read into a fresh column, and the resulting list is written as a compact array.
  // Count decides how many items are made: Count 3 with one member gives that member plus two
  // blank items with Num -1. Members beyond Count and non-numeric keys are ignored. No Count,
  // "{}", a non-object or a non-list column read nothing.
  for (const Case& c : cases) {
    auto column = Column(c.group);
    LoadItemsJson(column.get(), c.text);
    EXPECT_EQ(Compact(ColumnItemsToJsonArray(column->GetColumnData().Items)), c.items) << c.name;
  }

  // Read items are appended; their stored form reads back the same.
  auto column = Column(ggColListValue);
  // The existing item numbered 1 stays, and the read items are appended after it, giving a count
  // of 3.
  ASSERT_EQ(column->ItemNew(1, nullptr), S_OK);
  const std::string stored = R"({"Count":2,"0":{"Name":"Кварц","Num":2,"CodTO":"Q","Color":-1,"Formula":""},)"
                             R"("1":{"Name":"a\"b\\c'\nd","Num":3,"CodTO":"","Color":0,"Formula":"x"}})";
  LoadItemsJson(column.get(), stored);
  EXPECT_EQ(column->ItemsCount(), 3);
  // Deleting the original item leaves exactly the two read items. Their stored form must then
  // match the input byte for byte, including the escaped quote, backslash and newline and the
  // unescaped apostrophe.
  ASSERT_EQ(column->ItemDel(0), S_OK);
  EXPECT_EQ(ColumnItemsToJson(column->GetColumnData().Items), stored);
  // The object writer, once compacted, produces the same text as the stored-form writer, so the
  // two agree on field order and escaping.
  EXPECT_EQ(Compact(ColumnItemsToJsonObject(column->GetColumnData().Items)), stored);
}

TEST_F(Columns, AnItemAnswersItsSlotsAndWritesNoID) {
  auto column = Column(ggColListValue);
  ComPtr<IGeoColumnItem> item;
  ASSERT_EQ(column->ItemNew(3, item.out()), S_OK);
  item->SetName(Arg(u"Name"));
  item->SetCodTO(Arg(u"K1"));
  item->SetColor(255);
  item->SetFormula(Arg(u"a*2"));
  int32_t num = 0;
  // GetNum both returns the number and writes it through the pointer.
  EXPECT_EQ(item->GetNum(&num), 3);
  EXPECT_EQ(num, 3);
  lode::BStr text;
  item->GetItemName(text.out());
  EXPECT_EQ(text.utf8(), "Name");
  item->GetCodTO(text.out());
  EXPECT_EQ(text.utf8(), "K1");
  uint8_t group = 0;
  item->GetGroup(&group);
  // An item reports group ggColListItem and the project of its column. Its owner is the column
  // itself, which the check on ID kColumn confirms.
  EXPECT_EQ(group, ggColListItem);
  GUID id;
  item->GetProjectID(&id);
  EXPECT_EQ(id, kProject);
  ComPtr<IGeoInterface> owner;
  ASSERT_EQ(item->GetOwner(owner.out()), S_OK);
  owner->GetID(&id);
  EXPECT_EQ(id, kColumn);
  // ToJSON indents by two spaces and writes exactly the five data fields; no ID or owner appears
  // even though the item has both.
  ASSERT_EQ(item->ToJSON(text.out()), S_OK);
  EXPECT_EQ(
      text.utf8(),
      "{\n  \"Name\": \"Name\",\n  \"Num\": 3,\n  \"CodTO\": \"K1\",\n  \"Color\": 255,\n  \"Formula\": \"a*2\"\n}");
}

// ---- conditions ----

TEST_F(Columns, ConditionTextAndParameters) {
  ComPtr<IGeoCondition> condition;
  CreateGeoCondition(condition.out());
  auto system = condition.As<ISystemCondition>();
  // A fresh condition writes ColName "", Typmest -1 and empty Params. The optional members appear
  // only once they are set.
  EXPECT_EQ(Compact(system->GetJsonObject()), R"({"ColName":"","Typmest":-1,"Params":{}})");

  // Setting "minb" twice keeps a single entry. The differently cased "MinB" becomes a second
  // entry, so the written Params hold both 0.5 and 2.0.
  condition->SetParam(Arg(u"minb"), 0.5);
  condition->SetParam(Arg(u"minb"), 0.5);
  condition->SetParam(Arg(u"MinB"), 2);  // case counts when setting: a second parameter
  double value = 0;
  EXPECT_EQ(condition->GetParam(Arg(u"MINB"), &value), S_OK);  // ignores case: the first one
  EXPECT_EQ(value, 0.5);
  // For a missing name, GetParam answers S_FALSE and leaves the out value untouched, which is
  // still 0.5 from the call before.
  EXPECT_EQ(condition->GetParam(Arg(u"maxm"), &value), S_FALSE);
  EXPECT_EQ(value, 0.5);
  condition->SetColName(Arg(u"au"));
  condition->SetTypmest(6);
  condition->SetAzimuth(Arg(u"az"));
  condition->SetAngle(Arg(u"an"));
  condition->SetInclin(true);
  condition->SetOnlynew(true);
  condition->SetFormula(Arg(u"au*2"));
  // Components keep duplicates and insertion order, so both "cu" entries are written.
  condition->AddComponent(Arg(u"cu"));
  condition->AddComponent(Arg(u"cu"));
  // The optional members follow Params in a fixed order. The integer 2 is written as 2.0 because
  // parameters go through the engine's number format.
  EXPECT_EQ(Compact(system->GetJsonObject()),
            R"({"ColName":"au","Typmest":6,"Params":{"minb":0.5,"MinB":2.0},"Azimuth":"az","Angle":"an",)"
            R"("Inclin":true,"Onlynew":true,"Formula":"au*2","Components":["cu","cu"]})");
  lode::BStr text;
  condition->GetComponent(1, text.out());
  EXPECT_EQ(text.utf8(), "cu");
  // Indexes -1 and 2 fall outside the two components and yield an empty string.
  for (int32_t outside : {-1, 2}) {
    condition->GetComponent(outside, text.out());
    EXPECT_TRUE(text.empty());
  }
  // After clearing, "Params" stays as an empty object, but the Components member disappears
  // entirely. All other fields stay as they were.
  condition->ClearParams();
  condition->ClearComponents();
  EXPECT_EQ(condition->ComponentsCount(), 0);
  EXPECT_EQ(Compact(system->GetJsonObject()),
            R"({"ColName":"au","Typmest":6,"Params":{},"Azimuth":"az","Angle":"an","Inclin":true,"Onlynew":true,)"
            R"("Formula":"au*2"})");
}

TEST_F(Columns, ConditionReaderKeepsKnownParametersInTheirOrder) {
  struct Case {
    const char* name;
    std::string source;
    std::string written;
  };
  // Only known lowercase parameter names are kept, and they are written in a fixed order whatever
  // the source order. "MINB" is dropped because the name match is exact, and "cutoff":"7" is
  // dropped because it is a string. Non-string components are turned into text, and a false
  // Onlynew is not written.
  const Case cases[] = {
      {"known parameters in list order, others dropped",
       R"({"Params":{"maxm":2,"zzz":5,"minb":1,"calc_type":3,"MINB":4,"cutoff":"7"}})",
       R"({"ColName":"","Typmest":-1,"Params":{"minb":1.0,"maxm":2.0,"calc_type":3.0}})"},
      {"every known name",
       R"({"Params":{"calc_type":13,"maxwaste":12,"minore":11,"cutoff":10,"minsod":9,"minmp":8,)"
       R"("zbalans":7,"balans":6,"zln":5,"maxm":4,"minm":3,"minz":2,"minb":1}})",
       R"({"ColName":"","Typmest":-1,"Params":{"minb":1.0,"minz":2.0,"minm":3.0,"maxm":4.0,"zln":5.0,"balans":6.0,)"
       R"("zbalans":7.0,"minmp":8.0,"minsod":9.0,"cutoff":10.0,"minore":11.0,"maxwaste":12.0,"calc_type":13.0}})"},
      {"members of other types ignored", R"({"ColName":5,"Typmest":"2","Inclin":"true","Onlynew":1,"Params":[1]})",
       R"({"ColName":"","Typmest":-1,"Params":{}})"},
      {"all members",
       R"({"ColName":"Кварц","Typmest":2,"Azimuth":"a","Angle":"b","Inclin":true,"Onlynew":false,)"
       R"("Formula":"f","Components":["x",5,true]})",
       R"({"ColName":"Кварц","Typmest":2,"Params":{},"Azimuth":"a","Angle":"b","Inclin":true,"Formula":"f",)"
       R"("Components":["x","5","true"]})"},
  };
  // SetJsonObject returns true for every case here, even when members have the wrong types; such
  // members are skipped, and the read does not fail.
  for (const Case& c : cases) {
    ComPtr<ISystemCondition> condition = NewCondition();
    EXPECT_TRUE(condition->SetJsonObject(Json::parse(c.source)));
    EXPECT_EQ(Compact(condition->GetJsonObject()), c.written) << c.name;
  }
  // A reader without "Typmest" keeps the code; parameters and components are replaced.
  ComPtr<ISystemCondition> condition = NewCondition();
  condition->SetTypmest(4);
  condition->SetParam(Arg(u"zln"), 1);
  condition->AddComponent(Arg(u"c"));
  // The text has no Typmest, so the code 4 set above stays. Params are replaced by the text's,
  // which has none, and the earlier component is gone as well.
  condition->SetJsonObject(Json::parse(R"({"ColName":"x"})"));
  EXPECT_EQ(Compact(condition->GetJsonObject()), R"({"ColName":"x","Typmest":4,"Params":{}})");
}

// ---- parameters ----

TEST_F(Columns, ParameterSettersAndGetters) {
  ComPtr<IGeoParams> params;
  // The starting text mixes a string, a boolean, integral and fractional doubles, an integer
  // beyond int32 and a negative integer.
  CreateGeoParams(params.out(), nullptr, u"{\"a\":\"x\",\"b\":true,\"i\":1.0,\"f\":1.5,\"big\":3000000000,\"n\":-7}");
  // The name "a" held a string, so SetInteger removes that member and appends a number member at
  // the end; that is why "a" is written after "n".
  params->SetInteger(Arg(u"a"), 5);  // a string before: now one number member, at the end
  lode::BStr text;
  ASSERT_EQ(params->GetJson(text.out()), S_OK);
  // Member order is preserved, 1.0 stays "1.0", and 3000000000 stays an integer in the text.
  EXPECT_EQ(text.utf8(),
            "{\n  \"b\": true,\n  \"i\": 1.0,\n  \"f\": 1.5,\n  \"big\": 3000000000,\n  \"n\": -7,\n  \"a\": 5\n}");

  struct IntCase {
    const char16_t* name;
    HRESULT result;
    int32_t value;
  };
  // GetInteger accepts only whole numbers within int32. "i" (1.0) reads as 1. Then 1.5,
  // 3000000000, a boolean and a missing name each answer S_FALSE and leave the value at 0.
  for (const IntCase& c : std::initializer_list<IntCase>{{u"a", S_OK, 5},
                                                         {u"i", S_OK, 1},
                                                         {u"n", S_OK, -7},
                                                         {u"f", S_FALSE, 0},
                                                         {u"big", S_FALSE, 0},
                                                         {u"b", S_FALSE, 0},
                                                         {u"none", S_FALSE, 0}}) {
    int32_t value = 0;
    EXPECT_EQ(params->GetInteger(Arg(c.name), &value), c.result) << Utf8(std::u16string_view(c.name));
    EXPECT_EQ(value, c.value) << Utf8(std::u16string_view(c.name));
  }
  double f = 0;
  EXPECT_EQ(params->GetFloat(Arg(u"f"), &f), S_OK);
  EXPECT_EQ(f, 1.5);
  // Each getter checks the stored type: GetFloat refuses a boolean, GetBoolean refuses a number,
  // and GetString below refuses a number.
  EXPECT_EQ(params->GetFloat(Arg(u"b"), &f), S_FALSE);
  bool b = false;
  EXPECT_EQ(params->GetBoolean(Arg(u"b"), &b), S_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(params->GetBoolean(Arg(u"a"), &b), S_FALSE);
  // Quotes and an apostrophe survive the round trip through the parameter text unchanged.
  params->SetString(Arg(u"s"), Arg(u"O'Brien \"x\""));
  EXPECT_EQ(params->GetString(Arg(u"s"), text.out()), S_OK);
  EXPECT_EQ(text.utf8(), "O'Brien \"x\"");
  EXPECT_EQ(params->GetString(Arg(u"a"), text.out()), S_FALSE);

  // A non-object text answers S_FALSE and keeps the current parameters. The existence check after
  // it passes a null out pointer and still gets S_OK.
  EXPECT_EQ(params->SetJson(Arg(u"[1]")), S_FALSE);  // no object: the parameters stay
  EXPECT_EQ(params->GetInteger(Arg(u"a"), nullptr), S_OK);
  // "{}" is accepted and replaces every parameter, so the written text becomes "{}".
  EXPECT_EQ(params->SetJson(Arg(u"{}")), S_OK);
  ASSERT_EQ(params->GetJson(text.out()), S_OK);
  EXPECT_EQ(text.utf8(), "{}");
}

// The engine's JSON numbers: "0.0#########", "." whatever the process locale, and the
// double NULL marker for what JSON cannot hold.
TEST_F(Columns, NumbersInEveryJsonText) {
  struct Case {
    double value;
    std::string text;
  };
  // 1/3 is cut to ten decimals, "0.3333333333", and 1e-11 rounds to "0.0". kNullDouble, NaN and
  // both infinities are all written as the same "-9999999.9".
  const Case cases[] = {
      {1, "1.0"},
      {2, "2.0"},
      {0.125, "0.125"},
      {1.0 / 3, "0.3333333333"},
      {0.00000000001, "0.0"},
      {-2.5, "-2.5"},
      {1234567.5, "1234567.5"},
      {kNullDouble, "-9999999.9"},
      {std::numeric_limits<double>::quiet_NaN(), "-9999999.9"},
      {std::numeric_limits<double>::infinity(), "-9999999.9"},
      {-std::numeric_limits<double>::infinity(), "-9999999.9"},
  };
  // This facet uses a comma as the decimal point and a space every three digits. Any writer that
  // consulted the global locale would turn 1234567.5 into grouped digits with a comma.
  struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The process locale a host may set; put back whatever happens.
  struct GlobalLocale {
    // std::locale::global returns the previous global locale. Keeping it and restoring it in the
    // destructor means a failing assertion cannot leave later tests running under the comma
    // locale.
    explicit GlobalLocale(const std::locale& l) : before(std::locale::global(l)) {}
    ~GlobalLocale() { std::locale::global(before); }
    std::locale before;
  };
  // The same cases run under the comma locale and then under the classic locale, and they expect
  // identical texts.
  for (bool comma : {true, false}) {
    // A locale built from a new facet with the default reference count manages that facet itself,
    // so the facet is never deleted here.
    GlobalLocale locale(comma ? std::locale(std::locale::classic(), new CommaDecimals) : std::locale::classic());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + (comma ? " with a comma locale" : ""));
      ComPtr<IGeoParams> params;
      CreateGeoParams(params.out(), nullptr, u"{}");
      params->SetFloat(Arg(u"v"), c.value);
      lode::BStr text;
      params->GetJson(text.out());
      EXPECT_EQ(text.utf8(), "{\n  \"v\": " + c.text + "\n}");

      // The second path sends the same value through the column record's Min and a condition
      // parameter, so the record writer and the condition writer must also use the same format.
      auto condition = Column(ggColCondition);
      ComPtr<IGeoCondition> settings;
      ASSERT_EQ(condition->GetCondition(settings.out()), S_OK);
      settings->SetParam(Arg(u"minb"), c.value);
      // Only Min carries the case value; Max is given 0 and is not checked.
      condition->SetMinMax(c.value, 0);
      const Json j = condition->GetJsonObject(false);
      const std::string min = Compact(j["Column"]["Min"]);
      EXPECT_EQ(min, c.text);
      EXPECT_EQ(Compact(j["Column"]["Condition"]["Params"]), "{\"minb\":" + c.text + "}");
    }
  }
}

// ---- the column editor ----

TEST_F(Columns, ColumnJsonPerKind) {
  // These are the fixed opening pieces of every expected document; Owner is written as null
  // because the column was made without an owner.
  const std::string head = R"({"ID":"33333333-3333-3333-3333-333333333333","Name":"Caption","Group":)";
  const std::string project = R"("ProjectID":"11111111-2222-3333-4444-555555555555","Owner":null,)";
  struct Case {
    int32_t group;
    TGeoTypeData type;
    std::function<void(TGeoColumnEditor&)> define;
    std::string expected;
  };
  const Case cases[] = {
      {ggColumn, gtdDouble,
       [](TGeoColumnEditor& c) {
         // The tiny Max 1e-11 is expected as "0.0", so Max is written with the same ten-decimal
         // format; DBName "Depth" is expected in lower case.
         c.SetMinMax(-1.5, 1e-11);
         c.SetIsComp(true);
         c.SetDefault(Arg(u"0"));
         c.SetMeasure(3);
         c.SetColor(255);
         c.SetUnique(true);
         // Position is set straight on the record, because SetPosition would be refused on a
         // connectionless column.
         c.GetColumnData().Position = 4;
       },
       head + R"(101,"GroupName":"значение",)" + project +
           R"("Column":{"DBName":"depth","TypeData":1,"Min":-1.5,"Max":0.0,"IsComp":true,"IsUserCol":true,)"
           R"("IsAttr":false,"Default":"0","Measure":3,"Position":4,"Color":255,"Formula":"","Unique":true,)"
           R"("IsRequired":false},"Params":{}})"},
      {ggColListValue, gtdInteger,
       [](TGeoColumnEditor& c) {
         ComPtr<IGeoColumnItem> item;
         c.ItemNew(1, item.out());
         item->SetName(Arg(u"Один"));
         item->SetCodTO(Arg(u"A"));
         item->SetColor(5);
         c.ItemNew(3, item.out());
         item->SetName(Arg(u"Три"));
         c.SetIsRequired(true);
         c.SetIsAttr(true);
       },
       head + R"(120,"GroupName":"значение из списка",)" + project +
           R"("Column":{"DBName":"depth","TypeData":0,"Min":0.0,"Max":0.0,"IsComp":false,"IsUserCol":true,)"
           R"("IsAttr":true,"Default":"","Measure":0,"Position":0,"Color":0,"Formula":"","Items":[)"
           R"({"Name":"Один","Num":1,"CodTO":"A","Color":5,"Formula":""},)"
           R"({"Name":"Три","Num":3,"CodTO":"","Color":0,"Formula":""}],"Unique":false,"IsRequired":true},)"
           R"("Params":{}})"},
      {ggColBookValues, gtdInteger, [](TGeoColumnEditor&) {},
       head + R"(123,"GroupName":"значение из справочника",)" + project +
           R"("Column":{"DBName":"depth","TypeData":0,"Min":0.0,"Max":0.0,"IsComp":false,"IsUserCol":true,)"
           R"("IsAttr":false,"Default":"","Measure":0,"Position":0,"Color":0,"Formula":"","Items":[],)"
           R"("Unique":false,"IsRequired":false},"Params":{"Associated":""}})"},
      {ggColCondition, gtdDouble,
       [](TGeoColumnEditor& c) {
         // For the condition kind, the Condition object is written between Formula and Unique,
         // with its Params in the number format.
         c.SetFormula(Arg(u"au*2"));
         ComPtr<IGeoCondition> condition;
         c.GetCondition(condition.out());
         condition->SetColName(Arg(u"grade"));
         condition->SetTypmest(2);
         condition->SetParam(Arg(u"minb"), 1);
       },
       head + R"(130,"GroupName":"кондиция",)" + project +
           R"("Column":{"DBName":"depth","TypeData":1,"Min":0.0,"Max":0.0,"IsComp":false,"IsUserCol":true,)"
           R"("IsAttr":false,"Default":"","Measure":0,"Position":0,"Color":0,"Formula":"au*2",)"
           R"("Condition":{"ColName":"grade","Typmest":2,"Params":{"minb":1.0}},"Unique":false,"IsRequired":false},)"
           R"("Params":{}})"},
  };
  for (const Case& c : cases) {
    auto column = Column(c.group, c.type, u"Depth");
    c.define(*column.get());
    // GetJsonObject(false) gives the document compared here; the cases differ only by kind and by
    // what each define callback set.
    EXPECT_EQ(Compact(column->GetJsonObject(false)), c.expected) << c.group;
  }

  // The host's text is the same document, indented.
  auto column = Column(ggColumn, gtdString, u"Depth");
  lode::BStr text;
  ASSERT_EQ(column->ToJSON(text.out()), S_OK);
  // ToJSON is compared in two ways: the first 60 characters check the two-space layout, and
  // parsing both texts checks that the content matches the compact document.
  EXPECT_EQ(text.utf8().substr(0, 60), "{\n  \"ID\": \"33333333-3333-3333-3333-333333333333\",\n  \"Name\": ");
  EXPECT_EQ(Json::parse(text.utf8()), Json::parse(Compact(column->GetJsonObject(false))));
}

TEST_F(Columns, ReadingAnswers) {
  TGeoColumnData record;
  record.Init();
  record.DBName = u"Depth";
  record.Group = ggColumn;
  record.TableID = kTable;
  record.PID = kColumn;  // a copy of a project column
  // NewColumnEditorObject lowers DBName in the caller's record as well as in its own, so the
  // record is taken by reference.
  auto copy = NewColumnEditorObject(nullptr, nullptr, record);
  EXPECT_EQ(record.DBName, u"depth");  // the caller's record too
  lode::BStr text;
  copy->GetDBName(text.out());
  EXPECT_EQ(text.utf8(), "depth");
  EXPECT_FALSE(copy->IsComp());
  // IsComp is false, yet IsCompColumn answers true for this record whose PID is set. The second
  // editor, with PID and TableID null and IsComp true, answers true as well.
  EXPECT_TRUE(copy->IsCompColumn());  // made from a project column
  record.PID = lode::kNullGuid;
  record.TableID = lode::kNullGuid;
  record.IsComp = true;
  auto project = NewColumnEditorObject(nullptr, nullptr, record);
  EXPECT_TRUE(project->IsCompColumn());

  // The junk preset shows that GetCondition writes nullptr when a plain column has no condition to
  // hand out.
  IGeoCondition* condition = reinterpret_cast<IGeoCondition*>(1);
  EXPECT_EQ(copy->GetCondition(&condition), S_FALSE);
  EXPECT_EQ(condition, nullptr);
  EXPECT_EQ(LastError(copy.get()), "TGeoColumnEditor.GetCondition: unable to get condition. S_FALSE");

  // The associated table: missing, no GUID, with or without braces.
  struct Case {
    const char16_t* param;  // null: not set
    HRESULT result;
    GUID id;
  };
  // A missing parameter and an unparsable text both fail. A GUID is accepted with or without
  // braces.
  const Case cases[] = {
      {nullptr, S_FALSE, lode::kNullGuid},
      {u"not a guid", S_FALSE, lode::kNullGuid},
      {u"{22222222-2222-2222-2222-222222222222}", S_OK, kTable},
      {u"22222222-2222-2222-2222-222222222222", S_OK, kTable},
  };
  for (const Case& c : cases) {
    auto book = Column(ggColBookValues);
    ComPtr<IGeoParams> params;
    // GetParams hands out the column's own parameter object, so a string set through it is what
    // GetAssociatedTableID then parses.
    ASSERT_EQ(book->GetParams(params.out()), S_OK);
    if (c.param) params->SetString(Arg(u"Associated"), Arg(c.param));
    // The id is preset to kColumn so the check shows it is overwritten: with the table's GUID on
    // success, and with the null GUID on failure. The null GUID is also what the error text names.
    GUID id = kColumn;
    EXPECT_EQ(book->GetAssociatedTableID(&id), c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(LastError(book.get()), c.result == S_OK
                                         ? ""
                                         : "TGeoColumnEditor.GetAssociatedTableID. Unable to get associated table "
                                           "00000000-0000-0000-0000-000000000000. S_FALSE");
  }
}

TEST_F(Columns, SettersReachRecordAndParameters) {
  auto column = Column(ggColBookValues);
  ComPtr<IGeoParams> params;
  ASSERT_EQ(column->GetParams(params.out()), S_OK);
  column->SetUnique(true);
  // SetUnique(false) after true leaves the column unique. The flag is mirrored into the parameters
  // as a boolean "Unique".
  column->SetUnique(false);  // one way only
  EXPECT_TRUE(column->IsUnique());
  bool flag = false;
  EXPECT_EQ(params->GetBoolean(Arg(u"Unique"), &flag), S_OK);
  EXPECT_TRUE(flag);
  column->SetIsRequired(true);
  EXPECT_TRUE(column->IsRequired());
  // SetAssociatedTableID writes both the record's Associated field and the "Associated" parameter,
  // the latter as GUID text without braces.
  column->SetAssociatedTableID(kTable);
  EXPECT_EQ(column->GetColumnData().Associated, kTable);
  lode::BStr text;
  ASSERT_EQ(params->GetString(Arg(u"Associated"), text.out()), S_OK);
  EXPECT_EQ(text.utf8(), "22222222-2222-2222-2222-222222222222");
  // The editor's SetData removes the repeated group code in the same way the record's own SetData
  // does.
  column->SetData(Arg(u"{\"AutoAdd\":true,\"AutoAddGroups\":[20,20]}"));
  column->GetData(text.out());
  EXPECT_EQ(text.utf8(), R"({"AutoAdd":true,"AutoAddGroups":[20]})");
  // Renaming without a connection checks nothing and changes the caption.
  EXPECT_EQ(column->SetName(Arg(u"Новое имя")), S_OK);
  column->GetName(text.out());
  EXPECT_EQ(text.utf8(), "Новое имя");
  EXPECT_EQ(column->GetColumnData().Name, u"Новое имя");
}

TEST_F(Columns, RefusalsBeforeAnyDatabaseWork) {
  // A copy of a project column writes nothing; a column without a connection neither.
  auto copy = Column(ggColumn, gtdInteger, u"C", [](TGeoColumnData& d) { d.PID = kColumn; });
  // The junk preset checks that WriteDB replaces msg even when it refuses: a copy answers
  // E_SYSTEM_ELEMENT with an empty message and records no error text, and msg is freed below.
  LbStr msg = reinterpret_cast<LbStr>(1);
  EXPECT_EQ(copy->WriteDB(&msg), E_SYSTEM_ELEMENT);
  EXPECT_TRUE(lode::View(msg).empty());
  LbFreeString(msg);
  EXPECT_EQ(LastError(copy.get()), "");

  struct Case {
    int32_t group;
    const char16_t* dbName;
    std::function<HRESULT(TGeoColumnEditor&)> call;
    HRESULT result;
    std::string text;
  };
  auto writeDB = [](TGeoColumnEditor& c) {
    lode::BStr msg;
    return c.WriteDB(msg.out());
  };
  auto clear = [](TGeoColumnEditor& c) { return c.ClearData(); };
  auto move = [](TGeoColumnEditor& c) { return c.SetPosition(3); };
  // The refusals come before the connection check: ID and PID kinds cannot be cleared, and DBNames
  // "Id" or "pid" in any case cannot be moved. Moving to the current position 0 answers S_FALSE.
  // Only the remaining calls reach the no-connection refusal.
  const Case cases[] = {
      {ggColumn, u"C", writeDB, E_SEQUENCE_OPERATIONS,
       "TGeoColumnEditor.WriteDB: the column has no connection to the database. E_SEQUENCE_OPERATIONS"},
      {ggColumn, u"C", clear, E_SEQUENCE_OPERATIONS,
       "TGeoColumnEditor.ClearData: the column has no connection to the database. E_SEQUENCE_OPERATIONS"},
      {ggColID, u"ID", clear, E_SYSTEM_ELEMENT,
       "TGeoColumnEditor.ClearData: cleaning ID and PID is prohibited. E_SYSTEM_ELEMENT"},
      {ggColPID, u"PID", clear, E_SYSTEM_ELEMENT,
       "TGeoColumnEditor.ClearData: cleaning ID and PID is prohibited. E_SYSTEM_ELEMENT"},
      {ggColumn, u"C", move, E_SEQUENCE_OPERATIONS,
       "TGeoColumnEditor.SetPosition: the column has no connection to the database. E_SEQUENCE_OPERATIONS"},
      {ggColumn, u"Id", move, E_SYSTEM_ELEMENT, "It is forbidden to move the ID and PID columns"},
      {ggColumn, u"pid", move, E_SYSTEM_ELEMENT, "It is forbidden to move the ID and PID columns"},
      {ggColumn, u"C", [](TGeoColumnEditor& c) { return c.SetPosition(0); }, S_FALSE,
       "TGeoColumnEditor.SetPosition: current and new positions are equal"},
  };
  for (const Case& c : cases) {
    auto column = Column(c.group, gtdInteger, c.dbName);
    EXPECT_EQ(c.call(*column.get()), c.result) << c.text;
    EXPECT_EQ(LastError(column.get()), c.text);
  }

  // A plain editor refreshes only the computed kinds, through an editor of the kind's
  // class; without a table (an ODBC column) each of those answers from its class.
  const struct {
    int32_t group;
    HRESULT result;
    const char* text;
  } refreshes[] = {
      {101, S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE"},
      {120, S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE"},
      {130, S_FALSE, "TGeoColCondition.RefreshColFormula: no table. S_FALSE"},
      {999, S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE"},
      {111, E_SEQUENCE_OPERATIONS, "TGeoColFormula.RefreshColFormula: no formula. E_SEQUENCE_OPERATIONS"},
      {121, E_SEQUENCE_OPERATIONS, "TGeoColListFormuls.RefreshColFormula: ERROR update null"},
      {131, E_SEQUENCE_OPERATIONS,
       "TGeoColTruePower.RefreshTruePowerCol: Unable to get GeoOwnerTable. E_SEQUENCE_OPERATIONS"},
  };
  // The refresh answers depend on the group alone. Each one comes from the class named in its
  // text, although the plain editor is not of that class.
  for (const auto& c : refreshes) {
    TGeoColumnData d;
    d.Init();
    d.DBName = u"Col";
    d.Group = c.group;
    // MakeObject builds the base editor class whatever the group is. Its RefreshColFormula must
    // then reach the kind's class to give the same answer as the factory-made column.
    const ComPtr<TGeoColumnEditor> plain = MakeObject<TGeoColumnEditor>(nullptr, nullptr, d);
    EXPECT_EQ(plain->RefreshColFormula(), c.result) << c.group;
    EXPECT_EQ(LastError(plain.get()), c.text) << c.group;
    // The factory-made column of the same group must give the same code and text, so the two
    // routes agree.
    auto made = Column(c.group);
    EXPECT_EQ(made->RefreshColFormula(), c.result) << c.group;
    EXPECT_EQ(LastError(made.get()), c.text) << c.group;
  }
}

TEST_F(Columns, TheFactoryHandsOutTheKindsClassThroughTheInterface) {
  TGeoColumnData record;
  record.Init();
  record.DBName = u"MiXed";
  const struct {
    int32_t group;
    const std::type_info& type;
  } kinds[] = {{101, typeid(TGeoColumnEditor)},   {111, typeid(TGeoColFormula)},   {120, typeid(TGeoColumnEditor)},
               {121, typeid(TGeoColListFormuls)}, {130, typeid(TGeoColCondition)}, {131, typeid(TGeoColTruePower)},
               {999, typeid(TGeoColumnEditor)}};
  // Groups 111, 121, 130 and 131 get their own classes, while 101, 120 and 999 get the base
  // editor.
  for (const auto& [group, type] : kinds) {
    record.Group = group;
    ComPtr<IGeoColumnEditor> editor;
    CreateColumnEditor(editor.out(), nullptr, nullptr, record);  // an ODBC column: no connector, no owner
    ASSERT_TRUE(editor);
    // FromInterface maps the interface back to its implementing object. typeid on the dereferenced
    // polymorphic pointer yields the dynamic class, not the static one.
    EXPECT_EQ(typeid(*dynamic_cast<TGeoColumnEditor*>(ComObject::FromInterface(editor.get()))), type) << group;
    // The editor's record has the lowered name while the caller's record keeps "MiXed". Unlike
    // NewColumnEditorObject, this path leaves the caller's record unchanged.
    EXPECT_EQ(editor.As<ISystemColumnEditor>()->GetColumnData().DBName, u"mixed");
    EXPECT_EQ(record.DBName, u"MiXed");  // made from a copy
    EXPECT_TRUE(editor.As<IGeoColumn>());
    EXPECT_TRUE(editor.As<ISystemGeoInterface>());
  }
}

// Columns with items, a condition and parameters, an item handed out: whichever goes
// first, releasing the rest frees everything.
TEST_F(Columns, ItemsConditionAndParametersLeaveWithTheColumn) {
  for (bool columnFirst : {true, false}) {
    SCOPED_TRACE(columnFirst ? "column first" : "item first");
    auto list = Column(ggColListValue);
    ComPtr<IGeoColumnItem> item;
    ASSERT_EQ(list->ItemNew(1, item.out()), S_OK);
    auto condition = Column(ggColCondition);
    ComPtr<IGeoCondition> settings;
    ASSERT_EQ(condition->GetCondition(settings.out()), S_OK);
    ComPtr<IGeoParams> params;
    ASSERT_EQ(condition->GetParams(params.out()), S_OK);
    EXPECT_EQ(Live(), 6);  // two editors with their parameters, an item, a condition
    settings.reset();
    params.reset();
    // With the condition editor and the pieces it handed out released, three objects remain: the
    // list editor, its parameters and the item.
    condition.reset();
    EXPECT_EQ(Live(), 3);
    if (columnFirst) {
      list.reset();
      ComPtr<IGeoInterface> owner;
      // The item holds its owner, so the list editor is still among the three live objects after
      // `list` is released, and GetOwner still answers. The count reaches zero only once both
      // owner and item are gone.
      ASSERT_EQ(item->GetOwner(owner.out()), S_OK);  // the column lives on through its item
      EXPECT_EQ(Live(), 3);
      owner.reset();
      item.reset();
    } else {
      item.reset();
      // Releasing the item first changes nothing: the count stays 3 because the editor still holds
      // the item in its list.
      EXPECT_EQ(Live(), 3);
      list.reset();
    }
    EXPECT_EQ(Live(), 0);
  }
}

}  // namespace
}  // namespace lode::engine
