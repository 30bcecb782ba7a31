// The data checks as a host sees them through the built library (dlopen), against the test
// cluster: one project with borehole, working and trench tables whose rows each carry one
// known defect, every check's whole result compared, the inputs the checks refuse, and the
// failures a damaged catalogue or data table gives.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lode/test/engine_host.h"

namespace {

using lode::Ref;
using lode::test::Arg;
using lode::test::Conn;
using lode::test::ConnectPg;
using lode::test::DBNameOf;
using lode::test::Exec;
using lode::test::FreshScalar;
using lode::test::IdOf;
using lode::test::LastError;
using lode::test::Lib;
using lode::test::Take;
using Json = nlohmann::ordered_json;

// The engine's log lines of some kinds while road runs, each as "<kind> <text>".
std::mutex logMutex;
// Filled by KeepLine and cleared and copied by LogOf, always under logMutex.
std::vector<std::string> logLines;
// Callback handed to setLogParams: each line is stored as the kind's decimal number, a blank and
// the text in UTF-8, so the prefixes that HasLine is given are built with std::to_string of the
// same kind constant.
void KeepLine(uint32_t kind, const char16_t* text) {
  std::lock_guard lock(logMutex);
  logLines.push_back(std::to_string(kind) + " " + lode::ToUtf8(text));
}
// Runs road with logging on and returns only the lines logged meanwhile: the buffer is emptied
// first, KeepLine is registered for the kinds wanted, and log mode is switched on around the call
// and off after it.
template <class Road>
std::vector<std::string> LogOf(Road road) {
  {
    std::lock_guard lock(logMutex);
    logLines.clear();
  }
  // Only error, info and SQL lines are kept; lines of any other kind never reach logLines.
  for (int32_t kind : {lkError, lkInfo, lkSQL}) Lib().setLogParams(kind, KeepLine);
  Lib().setLogMode(1);
  // Anything road logs lands in logLines through KeepLine; the lock is not held here, so KeepLine
  // can take it.
  road();
  Lib().setLogMode(0);
  // The copy is returned while the lock is held, so it is a consistent snapshot of the buffer.
  std::lock_guard lock(logMutex);
  return logLines;
}
// A line that starts with prefix and holds part.
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part = "") {
  // rfind(prefix, 0) == 0 is a starts-with test; with the default empty part, find returns 0, so
  // any line with the prefix counts.
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) return true;
  return false;
}

// What Run reports for one check. The codes keep their S_OK defaults and text stays empty when
// NewCheck gives no object.
struct Outcome {
  // RunCheck's answer.
  HRESULT run = S_OK;
  // GetResultJson's answer, separate from the run because an empty result is reported here as
  // S_EMPTY_LIST.
  HRESULT read = S_OK;
  std::string text;
  std::string error;  // the check's last error after the run
};

// Each test gets a new session and project holding a borehole, a working and a trench table, their
// sample and inclinometry child tables, five component columns and the fixed rows of Fill.
class ChecksHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine tables, technical projects included, are cleared before the session is made, so
    // no table from an earlier test is left.
    lode::test::ClearEngineTables(/*technicalProjects=*/true);
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    // An ASSERT inside SetUp ends the setup at once, and the test body is then not run.
    ASSERT_EQ(session_->NewProject(Arg("Участок"), project_.out()), S_OK) << LastError(session_.get());
    // New reports with EXPECT and hands back an empty Ref on failure; the ASSERT_TRUE below stops
    // the setup in that case.
    holes_ = New("Скважины", ggTableBorehole);
    workings_ = New("Выработки", ggTableWorking);
    trenches_ = New("Траншеи", ggTableTrench);
    ASSERT_TRUE(holes_ && workings_ && trenches_);
    // The child tables are looked up, not created: with index 0 the first child of each group must
    // already exist once the parent is made, which the ASSERT_TRUE below requires.
    inclin_ = Child(holes_.get(), ggTableBoreholeInclin);
    samples_ = Child(holes_.get(), ggTableBoreholeSample);
    wsamples_ = Child(workings_.get(), ggTableWorkingSample);
    tsamples_ = Child(trenches_.get(), ggTableTrenchSample);
    ASSERT_TRUE(inclin_ && samples_ && wsamples_ && tsamples_);
    // Three components sit on the borehole samples, a double, an integer and a string, and one
    // each on the working and trench samples; the trench one is an integer.
    au_ = Component(samples_.get(), "au", gtdDouble);
    cnt_ = Component(samples_.get(), "cnt", gtdInteger);
    note_ = Component(samples_.get(), "note", gtdString);
    wau_ = Component(wsamples_.get(), "wau", gtdDouble);
    tau_ = Component(tsamples_.get(), "tau", gtdInteger);
    Fill();
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // returning void.
  Ref<IGeoTable> New(const std::string& name, uint8_t group) {
    Ref<IGeoTable> table;
    EXPECT_EQ(project_->New(Arg(name), group, table.out()), S_OK) << LastError(project_.get());
    return table;
  }
  static Ref<IGeoTable> Child(IGeoTable* parent, uint8_t group) {
    Ref<IGeoTable> child;
    EXPECT_EQ(parent->ChildTableByGroup(group, 0, child.out()), S_OK);
    return child;
  }
  // A component column with the range 0..10.
  static Ref<IGeoColumnEditor> Component(IGeoTable* table, const std::string& dbName, uint8_t type) {
    Ref<IGeoColumnEditor> column;
    // The editor interface is reached by sharing the table's reference and asking it for
    // IGeoTableEditor.
    Ref<IGeoTableEditor> editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
    EXPECT_EQ(editor->NewColumn(Arg("Компонент " + dbName), Arg(dbName), type, ggColumn, column.out()), S_OK)
        << LastError(editor.get());
    // On failure the empty column is returned before any setter is called on it.
    if (!column) return column;
    // It is marked as a component and given the range 0..10. The cases below show both bounds are
    // kept: 0 and 10 are not flagged, -1 and 11 are.
    column->SetIsComp(true);
    column->SetMinMax(0, 10);
    // The flag and the range are only written to the database here.
    EXPECT_EQ(lode::test::WriteDB(column.get()), S_OK) << LastError(column.get());
    return column;
  }

  // The table's database name, used to build the raw SQL of Fill and the tests.
  std::string T(IGeoTable* table) { return DBNameOf(table); }

  // One borehole, working and trench per defect; the IDs name the expected findings.
  void Fill() {
    // OVERRIDING SYSTEM VALUE lets PostgreSQL take the explicit IDs for identity columns. Borehole
    // 2 gets no samples, and ID 4 is not used. DEEP has a length of 50 and DEEPSAMPLES a length of
    // 10, against which the depth check measures.
    Exec("INSERT INTO " + T(holes_.get()) +
         " (id, borehole_name, x, y, z, col_length) OVERRIDING SYSTEM VALUE VALUES "
         "(1, 'OK', 0, 0, 0, 100), (2, 'NOSAMPLES', 0, 0, 0, 100), (3, 'GAP', 0, 0, 0, 100), "
         "(5, 'ONE', 0, 0, 0, 100), (6, 'OVERLAP', 0, 0, 0, 100), (7, 'EQSTART', 0, 0, 0, 100), "
         "(8, 'REVERSED', 0, 0, 0, 100), (9, 'EMPTYCOMP', 0, 0, 0, 100), (10, 'RANGE', 0, 0, 0, 100), "
         "(11, 'DEEP', 0, 0, 0, 50), (12, 'DEEPSAMPLES', 0, 0, 0, 10), (13, 'ANGLES', 0, 0, 0, 100)");
    // Samples stored out of ID order where the order matters (702 before 701).
    Exec("INSERT INTO " + T(samples_.get()) +
         " (id, pid, borehole_name, sample_number, col_from, col_before, au, cnt, note) OVERRIDING SYSTEM VALUE "
         "VALUES "
         "(101, 1, 'OK', 'N101', 0, 10, 5, 1, 'a'), (102, 1, 'OK', 'N102', 10, 20, 5, 1, 'a'), "
         "(301, 3, 'GAP', 'N301', 0, 10, 5, 1, 'a'), (302, 3, 'GAP', 'N302', 12, 20, 5, 1, 'a'), "
         "(501, 5, 'ONE', 'N501', 0, 10, 5, 1, 'a'), "
         "(601, 6, 'OVERLAP', 'N601', 0, 10, 5, 1, 'a'), (602, 6, 'OVERLAP', 'N602', 8, 15, 5, 1, 'a'), "
         "(603, 6, 'OVERLAP', 'N603', 14, 20, 5, 1, 'a'), "
         "(702, 7, 'EQSTART', 'N702', 0, 5, 5, 1, 'a'), (701, 7, 'EQSTART', 'N701', 0, 8, 5, 1, 'a'), "
         "(801, 8, 'REVERSED', 'N801', 5, 5, 5, 1, 'a'), (802, 8, 'REVERSED', 'N802', 5, 3, 5, 1, 'a'), "
         "(901, 9, 'EMPTYCOMP', 'N901', 0, 10, NULL, 1, 'a'), "
         "(1001, 10, 'RANGE', 'N1001', 0, 1, -1, 1, 'a'), (1002, 10, 'RANGE', 'N1002', 1, 2, 0, 1, 'a'), "
         "(1003, 10, 'RANGE', 'N1003', 2, 3, 10, 1, 'a'), (1004, 10, 'RANGE', 'N1004', 3, 4, 11, 1, 'a'), "
         "(1101, 11, 'DEEP', 'N1101', 40, 50, 5, 1, 'a'), (1102, 11, 'DEEP', 'N1102', 50, 55, 5, 1, 'a'), "
         "(1201, 12, 'DEEPSAMPLES', 'N1201', 5, 15, 5, 1, 'a'), "
         "(1301, 13, 'ANGLES', 'N1301', 0, 10, 5, 1, 'a')");
    // Inclinometry. For DEEP, 1111 at depth 60 lies past the length of 50, while 1112 at exactly
    // 50 is not flagged. The ANGLES rows give, under the project's default convention, azimuth 360
    // accepted and 360.5 flagged as error 1, corner -90 accepted and -91 flagged as error 2. Both
    // values NULL give error 3, a NULL or NaN azimuth gives error 1, and a NULL corner gives error
    // 2.
    Exec("INSERT INTO " + T(inclin_.get()) +
         " (id, pid, borehole_name, depth, azimuth, corner) OVERRIDING SYSTEM VALUE VALUES "
         "(1001, 1, 'OK', 50, 10, -45), (1111, 11, 'DEEP', 60, 10, -45), (1112, 11, 'DEEP', 50, 10, -45), "
         "(1301, 13, 'ANGLES', 10, 360, 0), (1302, 13, 'ANGLES', 20, 360.5, 0), (1303, 13, 'ANGLES', 30, 10, -90), "
         "(1304, 13, 'ANGLES', 40, 10, -91), (1305, 13, 'ANGLES', 50, NULL, NULL), (1306, 13, 'ANGLES', 60, NULL, 0), "
         "(1307, 13, 'ANGLES', 70, 'NaN', 0), (1308, 13, 'ANGLES', 80, 10, NULL)");
    // W2 gets no samples, so it is the only working check 1 reports.
    Exec("INSERT INTO " + T(workings_.get()) +
         " (id, production_name) OVERRIDING SYSTEM VALUE VALUES (1, 'W1'), (2, 'W2'), (3, 'W3'), (4, 'W4'), "
         "(5, 'W5'), (6, 'W6')");
    // 3101..3103 share their coordinates; 3104 lies exactly 0.0001 from them in x_begin.
    Exec("INSERT INTO " + T(wsamples_.get()) +
         " (id, pid, production_name, sample_number, x_begin, y_begin, z_begin, x_end, y_end, z_end, col_from, "
         "col_before, wau) OVERRIDING SYSTEM VALUE VALUES "
         "(3101, 1, 'W1', 'M3101', 0, 0, 0, 1, 1, 1, 0, 1, 5), (3102, 1, 'W1', 'M3102', 0, 0, 0, 1, 1, 1, 1, 2, 5), "
         "(3103, 1, 'W1', 'M3103', 0, 0, 0, 1, 1, 1, 2, 3, 5), "
         "(3104, 1, 'W1', 'M3104', 0.0001, 0, 0, 1, 1, 1, 3, 4, 5), "
         "(3301, 3, 'W3', 'M3301', 10, 0, 0, 1, 1, 1, 0, 5, 5), (3302, 3, 'W3', 'M3302', 20, 0, 0, 1, 1, 1, 6, 10, 5), "
         "(3401, 4, 'W4', 'M3401', 30, 0, 0, 1, 1, 1, 5, 2, 5), "
         "(3501, 5, 'W5', 'M3501', 40, 0, 0, 1, 1, 1, 0, 1, NULL), "
         "(3601, 6, 'W6', 'M3601', 50, 0, 0, 1, 1, 1, 0, 1, 11)");
    // T1 gets no samples. T2 has a gap from 5 to 7, T3 runs backwards from 3 to 1, T4 has a NULL
    // component and T5 lies below the range at -1.
    Exec("INSERT INTO " + T(trenches_.get()) +
         " (id, trench_name, x, y, z) OVERRIDING SYSTEM VALUE VALUES (1, 'T1', 0, 0, 0), (2, 'T2', 0, 0, 0), "
         "(3, 'T3', 0, 0, 0), (4, 'T4', 0, 0, 0), (5, 'T5', 0, 0, 0)");
    Exec("INSERT INTO " + T(tsamples_.get()) +
         " (id, pid, trench_name, sample_number, col_from, col_before, tau) OVERRIDING SYSTEM VALUE VALUES "
         "(4201, 2, 'T2', 'P4201', 0, 5, 5), (4202, 2, 'T2', 'P4202', 7, 9, 5), (4301, 3, 'T3', 'P4301', 3, 1, 5), "
         "(4401, 4, 'T4', 'P4401', 0, 1, NULL), (4501, 5, 'T5', 'P4501', 0, 1, -1)");
  }

  // NewCheck, the component, RunCheck and GetResultJson.
  static Outcome Run(IGeoTable* table, int32_t number, IGeoColumnEditor* component = nullptr,
                     IGeoTable* componentTable = nullptr) {
    // If NewCheck fails, the default Outcome (S_OK codes, empty text) is returned, and the EXPECT
    // above records the failure.
    Outcome o;
    Ref<IGeoTableCheck> check;
    Ref<IGeoTableEditor> editor = Ref<IGeoTable>::Share(table).As<IGeoTableEditor>();
    EXPECT_EQ(editor->NewCheck(number, check.out()), S_OK) << LastError(editor.get());
    if (!check) return o;
    // A component is set only when one is passed; it is named by the column's ID together with the
    // ID of the table it is meant to belong to.
    if (component) check->SetCheckComponent(IdOf(component), IdOf(componentTable));
    o.run = check->RunCheck();
    // Read right after RunCheck, so it is the run's error and not one left by GetResultJson.
    o.error = LastError(check.get());
    // Starts as null so the out parameter holds nothing stale; Take turns it into the std::string
    // kept in the Outcome.
    LbStr text = nullptr;
    o.read = check->GetResultJson(&text);
    o.text = Take(text);
    return o;
  }

  // The fixture's Refs keep the session, project, tables and columns alive for the whole test.
  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
  Ref<IGeoTable> holes_, workings_, trenches_, inclin_, samples_, wsamples_, tsamples_;
  Ref<IGeoColumnEditor> au_, cnt_, note_, wau_, tau_;
};

// The parsed text with its member order, compared as a whole.
void ExpectJson(const std::string& text, const std::string& expected) {
  // ordered_json keeps the members in the order the engine wrote them.
  Json got;
  // ASSERT_NO_THROW leaves this void helper when the text is not JSON and prints the text.
  ASSERT_NO_THROW(got = Json::parse(text)) << text;
  EXPECT_EQ(got, Json::parse(expected)) << text;
  // Comparing the dumps makes the member order part of the check, because a dump writes members in
  // their stored order.
  EXPECT_EQ(got.dump(), Json::parse(expected).dump());  // the member order too
}

TEST_F(ChecksHost, EveryCheckFindsTheDefectsOfItsTables) {
  struct Case {
    const char* what;
    IGeoTable* table;
    int32_t number;
    IGeoColumnEditor* component;
    IGeoTable* componentTable;
    HRESULT read;  // GetResultJson's answer
    std::string expected;
  };
  // The number picks the check, and the same number is used on all three parent kinds. Only the
  // empty-component check on the integer column cnt reads S_EMPTY_LIST, because every cnt value is
  // 1.
  const std::vector<Case> cases = {
      {"boreholes without samples", holes_.get(), 1, nullptr, nullptr, S_OK, R"([{"ID":2,"Name":"NOSAMPLES"}])"},
      {"workings without samples", workings_.get(), 1, nullptr, nullptr, S_OK, R"([{"ID":2,"Name":"W2"}])"},
      {"trenches without samples", trenches_.get(), 1, nullptr, nullptr, S_OK, R"([{"ID":1,"Name":"T1"}])"},
      {"borehole gaps", holes_.get(), 2, nullptr, nullptr, S_OK, R"([{"ID":3,"Name":"GAP","Samples":[{"ID":302}]}])"},
      {"working gaps", workings_.get(), 2, nullptr, nullptr, S_OK, R"([{"ID":3,"Name":"W3","Samples":[{"ID":3302}]}])"},
      {"trench gaps", trenches_.get(), 2, nullptr, nullptr, S_OK, R"([{"ID":2,"Name":"T2","Samples":[{"ID":4202}]}])"},
      {"borehole overlaps: a sample between two is listed twice, equal starts in ID order", holes_.get(), 3, nullptr,
       nullptr, S_OK,
       R"([{"ID":6,"Name":"OVERLAP","Samples":[{"ID":601,"Number":"N601","Error":1},
            {"ID":602,"Number":"N602","Error":2},{"ID":602,"Number":"N602","Error":1},
            {"ID":603,"Number":"N603","Error":2}]},
           {"ID":7,"Name":"EQSTART","Samples":[{"ID":701,"Number":"N701","Error":1},
            {"ID":702,"Number":"N702","Error":2}]}])"},
      {"borehole reversed intervals (equal ends not)", holes_.get(), 4, nullptr, nullptr, S_OK,
       R"([{"ID":8,"Name":"REVERSED","Samples":[{"ID":802}]}])"},
      {"working reversed intervals", workings_.get(), 4, nullptr, nullptr, S_OK,
       R"([{"ID":4,"Name":"W4","Samples":[{"ID":3401}]}])"},
      {"trench reversed intervals", trenches_.get(), 4, nullptr, nullptr, S_OK,
       R"([{"ID":3,"Name":"T3","Samples":[{"ID":4301}]}])"},
      {"borehole empty component", holes_.get(), 5, au_.get(), samples_.get(), S_OK,
       R"([{"ID":9,"Name":"EMPTYCOMP","Samples":[{"ID":901}]}])"},
      {"working empty component", workings_.get(), 5, wau_.get(), wsamples_.get(), S_OK,
       R"([{"ID":5,"Name":"W5","Samples":[{"ID":3501}]}])"},
      {"trench empty component", trenches_.get(), 5, tau_.get(), tsamples_.get(), S_OK,
       R"([{"ID":4,"Name":"T4","Samples":[{"ID":4401}]}])"},
      {"nothing empty in an integer component", holes_.get(), 5, cnt_.get(), samples_.get(), S_EMPTY_LIST, "[]"},
      {"working coordinate copies, each once per partner", workings_.get(), 6, nullptr, nullptr, S_OK,
       R"([{"ID":1,"Name":"W1","Samples":[{"ID":3101,"Number":"M3101"},{"ID":3101,"Number":"M3101"},
            {"ID":3102,"Number":"M3102"},{"ID":3102,"Number":"M3102"},{"ID":3103,"Number":"M3103"},
            {"ID":3103,"Number":"M3103"}]}])"},
      {"borehole depths", holes_.get(), 7, nullptr, nullptr, S_OK,
       R"([{"ID":11,"Name":"DEEP","Inclin":[{"ID":1111}],"Samples":[{"ID":1102}]},
           {"ID":12,"Name":"DEEPSAMPLES","Inclin":[],"Samples":[{"ID":1201}]}])"},
      {"borehole component range (bounds kept)", holes_.get(), 8, au_.get(), samples_.get(), S_OK,
       R"([{"ID":10,"Name":"RANGE","Samples":[{"ID":1001,"Error":1},{"ID":1004,"Error":2}]}])"},
      {"working component range", workings_.get(), 8, wau_.get(), wsamples_.get(), S_OK,
       R"([{"ID":6,"Name":"W6","Samples":[{"ID":3601,"Error":2}]}])"},
      {"trench component range", trenches_.get(), 8, tau_.get(), tsamples_.get(), S_OK,
       R"([{"ID":5,"Name":"T5","Samples":[{"ID":4501,"Error":1}]}])"},
      {"inclinometry angles, convention 1", holes_.get(), 9, nullptr, nullptr, S_OK,
       R"([{"ID":13,"Name":"ANGLES","Inclin":[{"ID":1302,"Error":1},{"ID":1304,"Error":2},
            {"ID":1305,"Error":3},{"ID":1306,"Error":1},{"ID":1307,"Error":1},{"ID":1308,"Error":2}]}])"},
  };
  // One case failing does not stop the others; SCOPED_TRACE names the case in every failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Run(c.table, c.number, c.component, c.componentTable);
    EXPECT_EQ(o.run, S_OK) << o.error;
    EXPECT_EQ(o.read, c.read);
    ExpectJson(o.text, c.expected);
    // Only a non-empty result is looked at for layout: a line break followed by two blanks before
    // the first element's brace is the indent of the first level.
    if (c.read == S_OK) {
      EXPECT_NE(o.text.find("\n  {"), std::string::npos) << "two blanks per level";
    }
  }
}

TEST_F(ChecksHost, TheFrameworkAnswersAsItsContractSays) {
  // Check 4 (reversed intervals) on boreholes is the object used for the contract tests from here
  // on.
  auto editor = holes_.As<IGeoTableEditor>();
  Ref<IGeoTableCheck> check;
  // 0, 10 and -1 fall outside the check numbers 1..9, so NewCheck must answer S_FALSE, leave the
  // out reference empty, and log one info line and one error line naming the number.
  for (int32_t number : {0, 10, -1}) {
    SCOPED_TRACE(number);
    const auto lines = LogOf([&] { EXPECT_EQ(editor->NewCheck(number, check.out()), S_FALSE); });
    EXPECT_FALSE(check);
    const std::string n = std::to_string(number);
    EXPECT_TRUE(HasLine(lines, std::to_string(lkInfo) + " TGeoTableEditor.NewCheck: " + n));
    EXPECT_TRUE(HasLine(lines, std::to_string(lkError) + " TGeoCheck no case: " + n + ". S_FALSE"));
  }
  // Every number on a plain table gives an object that fails when it runs.
  Ref<IGeoTable> plain = New("Таблица", ggTable);
  // A table of the plain group accepts every check number but has nothing a check can run on, so
  // every RunCheck answers E_SEQUENCE_OPERATIONS.
  auto plainEditor = plain.As<IGeoTableEditor>();
  for (int32_t number = 1; number <= 9; ++number) {
    SCOPED_TRACE(number);
    ASSERT_EQ(plainEditor->NewCheck(number, check.out()), S_OK);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->RunCheck(), E_SEQUENCE_OPERATIONS);
  }
  // A fresh object: no result in either form.
  ASSERT_EQ(editor->NewCheck(4, check.out()), S_OK);
  LbStr text = nullptr;
  // Before any run the JSON form is an empty array and the compact form is a fixed text, both with
  // S_EMPTY_LIST.
  EXPECT_EQ(check->GetResultJson(&text), S_EMPTY_LIST);
  EXPECT_EQ(Take(text), "[]");
  EXPECT_EQ(check->GetResult(&text), S_EMPTY_LIST);
  EXPECT_EQ(Take(text), "Нет данных...");
  EXPECT_EQ(check->Reserved(), S_FALSE);
  // A column the table does not have is refused; one of its own is taken.
  EXPECT_EQ(check->SetCheckColumn(IdOf(au_.get())), S_FALSE);
  Ref<IGeoColumn> name;
  ASSERT_EQ(holes_->ColumnByName(Arg("borehole_name"), name.out()), S_OK);
  EXPECT_EQ(check->SetCheckColumn(IdOf(name.get())), S_OK);
  // The inputs the checks ignore change no finding; the compact form is the same result.
  check->SetCheckDouble(1.5);
  check->SetCheckInteger(3);
  check->SetCheckDouble(2.5);
  ASSERT_EQ(check->RunCheck(), S_OK);
  // GetResult gives the same result as GetResultJson in compact form, with no blanks or line
  // breaks.
  EXPECT_EQ(check->GetResult(&text), S_OK);
  EXPECT_EQ(Take(text), R"([{"ID":8,"Name":"REVERSED","Samples":[{"ID":802}]}])");
  // A second run appends (checks 4 to 9), checks 2 and 3 start over.
  ASSERT_EQ(check->RunCheck(), S_OK);
  EXPECT_EQ(check->GetResult(&text), S_OK);
  EXPECT_EQ(Json::parse(Take(text)).size(), 2u);
  ASSERT_EQ(editor->NewCheck(2, check.out()), S_OK);
  ASSERT_EQ(check->RunCheck(), S_OK);
  ASSERT_EQ(check->RunCheck(), S_OK);
  EXPECT_EQ(check->GetResult(&text), S_OK);
  EXPECT_EQ(Json::parse(Take(text)).size(), 1u);
}

TEST_F(ChecksHost, TheChecksRefuseInputsTheyCannotUse) {
  struct Case {
    const char* what;
    IGeoTable* table;
    int32_t number;
    IGeoColumnEditor* component;
    IGeoTable* componentTable;
    HRESULT run;
    std::string error;
  };
  // Each case pairs a check with a table kind or a component it cannot use. Every one fails with
  // E_SEQUENCE_OPERATIONS, and only the text column leaves a last error; the others leave it
  // empty.
  const std::vector<Case> cases = {
      {"overlaps of a working", workings_.get(), 3, nullptr, nullptr, E_SEQUENCE_OPERATIONS, ""},
      {"coordinate copies of boreholes", holes_.get(), 6, nullptr, nullptr, E_SEQUENCE_OPERATIONS, ""},
      {"component of another sample table", holes_.get(), 5, wau_.get(), wsamples_.get(), E_SEQUENCE_OPERATIONS, ""},
      {"component named with the wrong table", holes_.get(), 5, au_.get(), wsamples_.get(), E_SEQUENCE_OPERATIONS, ""},
      {"range of a text column", holes_.get(), 8, note_.get(), samples_.get(), E_SEQUENCE_OPERATIONS,
       "TGeoTableCheck.CheckInputIntegerOrDouble: type != gtdInteger|gtdDouble. E_SEQUENCE_OPERATIONS"},
      {"depths of workings", workings_.get(), 7, nullptr, nullptr, E_SEQUENCE_OPERATIONS, ""},
      {"angles of trenches", trenches_.get(), 9, nullptr, nullptr, E_SEQUENCE_OPERATIONS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Run(c.table, c.number, c.component, c.componentTable);
    EXPECT_EQ(o.run, c.run);
    EXPECT_EQ(o.error, c.error);
    // A refused run leaves the result empty: S_EMPTY_LIST and an empty array.
    EXPECT_EQ(o.read, S_EMPTY_LIST);
    EXPECT_EQ(o.text, "[]");
  }
  // On a working table the component's table ID is not compared.
  const Outcome w = Run(workings_.get(), 5, wau_.get(), samples_.get());
  EXPECT_EQ(w.run, S_OK) << w.error;
  ExpectJson(w.text, R"([{"ID":5,"Name":"W5","Samples":[{"ID":3501}]}])");
}

TEST_F(ChecksHost, CheckNineFollowsTheProjectsAngleConvention) {
  Ref<IGeoParams> params;
  // The project parameters decide which angle convention check 9 applies.
  ASSERT_EQ(project_->GetParams(params.out()), S_OK);
  // Without the parameter: 0..180, so -45 and -90 are out of range as well.
  ASSERT_EQ(params->SetJson(Arg("{}")), S_OK);
  Outcome o = Run(holes_.get(), 9);
  EXPECT_EQ(o.run, S_OK) << o.error;
  ExpectJson(o.text,
             R"([{"ID":1,"Name":"OK","Inclin":[{"ID":1001,"Error":2}]},
                 {"ID":11,"Name":"DEEP","Inclin":[{"ID":1111,"Error":2},{"ID":1112,"Error":2}]},
                 {"ID":13,"Name":"ANGLES","Inclin":[{"ID":1302,"Error":1},{"ID":1303,"Error":2},
                  {"ID":1304,"Error":2},{"ID":1305,"Error":3},{"ID":1306,"Error":1},{"ID":1307,"Error":1},
                  {"ID":1308,"Error":2}]}])");
  // 3 and -1 are not valid conventions, so the run answers S_FALSE with a message naming
  // inclinangle.
  for (int32_t value : {3, -1}) {
    SCOPED_TRACE(value);
    params->SetInteger(Arg("inclinangle"), value);
    o = Run(holes_.get(), 9);
    EXPECT_EQ(o.run, S_FALSE);
    EXPECT_EQ(o.error, "TCheck_9.CheckInputValue: incorrect project parameter <inclinangle>. S_FALSE");
  }
  // Under convention 2 neither OK nor DEEP comes first, so the first finding is borehole 13.
  params->SetInteger(Arg("inclinangle"), 2);
  o = Run(holes_.get(), 9);
  EXPECT_EQ(o.run, S_OK) << o.error;
  EXPECT_EQ(Json::parse(o.text)[0]["ID"], 13);

  // A borehole table under another table has no project for its owner.
  Ref<IGeoTable> top = New("Верх", ggTable);
  Ref<IGeoTable> nested;
  ASSERT_EQ(top.As<IGeoTableEditor>()->NewChildTable(Arg("Вложенные скважины"), ggTableBorehole, nested.out()), S_OK);
  Ref<IGeoTable> nestedInclin;
  // The inclinometry child is created only if ChildTableByGroup does not already find one.
  if (nested->ChildTableByGroup(ggTableBoreholeInclin, 0, nestedInclin.out()) != S_OK) {
    ASSERT_EQ(
        nested.As<IGeoTableEditor>()->NewChildTable(Arg("Инклинометрия"), ggTableBoreholeInclin, nestedInclin.out()),
        S_OK);
  }
  // Check 9 needs the project to read the convention and cannot reach it from this table's owner,
  // so it answers S_FALSE.
  o = Run(nested.get(), 9);
  EXPECT_EQ(o.run, S_FALSE);
  EXPECT_EQ(o.error, "TCheck_9.CheckInputValue: unable to get IGeoProject. S_FALSE");
}

TEST_F(ChecksHost, EmptySampleTablesAndParentsStoredApart) {
  // With every sample removed, check 1 lists all twelve boreholes, the first being ID 1.
  Exec("DELETE FROM " + T(samples_.get()));
  Outcome o = Run(holes_.get(), 1);
  EXPECT_EQ(o.run, S_OK);
  EXPECT_EQ(Json::parse(o.text).size(), 12u);  // every borehole
  EXPECT_EQ(Json::parse(o.text)[0]["ID"], 1);
  // Checks 2 and 3 still answer S_OK here, and their result is an array holding one empty array.
  for (int32_t number : {2, 3}) {
    SCOPED_TRACE(number);
    o = Run(holes_.get(), number);
    EXPECT_EQ(o.run, S_OK);
    EXPECT_EQ(o.read, S_OK);
    ExpectJson(o.text, "[[]]");
  }
  // Rows stored A, B, A: one group per borehole all the same.
  Exec("INSERT INTO " + T(samples_.get()) +
       " (id, pid, borehole_name, sample_number, col_from, col_before, au) OVERRIDING SYSTEM VALUE VALUES "
       "(1, 1, 'OK', 'a', 0, 1, 20), (2, 3, 'GAP', 'b', 0, 1, 20), (3, 1, 'OK', 'c', 1, 2, 20)");
  o = Run(holes_.get(), 8, au_.get(), samples_.get());
  EXPECT_EQ(o.run, S_OK);
  ExpectJson(o.text,
             R"([{"ID":1,"Name":"OK","Samples":[{"ID":1,"Error":2},{"ID":3,"Error":2}]},
                 {"ID":3,"Name":"GAP","Samples":[{"ID":2,"Error":2}]}])");
  // Nothing flagged: checks 2 and 3 give an empty array with S_OK.
  o = Run(holes_.get(), 2);
  EXPECT_EQ(o.read, S_OK);
  ExpectJson(o.text, "[]");
}

TEST_F(ChecksHost, ARefusedStatementLeavesNoFindings) {
  auto editor = holes_.As<IGeoTableEditor>();
  Ref<IGeoTableCheck> check;
  // Check 7 reads both the inclinometry and the sample table, so the damaged sample table below
  // breaks it halfway.
  ASSERT_EQ(editor->NewCheck(7, check.out()), S_OK);
  ASSERT_EQ(check->RunCheck(), S_OK);
  LbStr text = nullptr;
  ASSERT_EQ(check->GetResult(&text), S_OK);
  const std::string before = Take(text);
  // The inclinometry statement still runs, the sample statement is refused.
  Exec("ALTER TABLE " + T(samples_.get()) + " DROP COLUMN col_before");
  // The failure comes back as E_EXCEPT with the missing column named in the last error.
  EXPECT_EQ(check->RunCheck(), E_EXCEPT);
  EXPECT_NE(LastError(check.get()).find("col_before"), std::string::npos);
  ASSERT_EQ(check->GetResult(&text), S_OK);
  // The failed run adds nothing, not even the inclinometry findings; the result is still exactly
  // that of the first run.
  EXPECT_EQ(Take(text), before);
  // Checks 2, 3 and 4 also need col_before and fail from a fresh object, leaving an empty result.
  for (int32_t number : {2, 3, 4}) {
    SCOPED_TRACE(number);
    const Outcome o = Run(holes_.get(), number);
    EXPECT_EQ(o.run, E_EXCEPT);
    EXPECT_NE(o.error.find("col_before"), std::string::npos) << o.error;
    EXPECT_EQ(o.read, S_EMPTY_LIST);
    EXPECT_EQ(o.text, "[]");
  }
}

TEST_F(ChecksHost, AHostileNameInTheCatalogueIsRefusedBeforeAnyStatement) {
  // The engine reads stored names in lower case.
  std::string hostile = "au is null; delete from " + T(samples_.get()) + "; --";
  for (char& ch : hostile) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The catalogue row of au is rewritten directly, behind the engine's back.
  Exec("UPDATE geocolumns SET gc_column = '" + hostile + "' WHERE gc_column = 'au'");
  // A new session reads the catalogue as it is now.
  Ref<IGeoConnectDB> session;
  ASSERT_EQ(Lib().getConnector(session.out()), S_OK);
  ASSERT_EQ(ConnectPg(session.get()).result, S_OK);
  Ref<IGeoTable> holes;
  ASSERT_EQ(session->GetTableByID(IdOf(holes_.get()), holes.out()), S_OK) << LastError(session.get());
  // The row count taken before the runs; it must be the same afterwards.
  const std::string rows = FreshScalar("SELECT count(*) FROM " + T(samples_.get()));
  for (int32_t number : {5, 8}) {
    SCOPED_TRACE(number);
    Outcome o;
    // The run happens inside LogOf, so every SQL line it logs can be searched for the sample
    // table's name.
    const auto lines = LogOf([&] { o = Run(holes.get(), number, au_.get(), samples_.get()); });
    EXPECT_FALSE(HasLine(lines, std::to_string(lkSQL) + " TConnectorBASE.Open", T(samples_.get())))
        << "no statement on the sample table ran";
    EXPECT_EQ(o.run, E_SEQUENCE_OPERATIONS);
    // The refusal message quotes the stored name, so it can be traced to the catalogue row.
    EXPECT_NE(o.error.find(hostile), std::string::npos) << o.error;
    EXPECT_EQ(o.text, "[]");
  }
  // The count is equal, so no row was deleted.
  EXPECT_EQ(FreshScalar("SELECT count(*) FROM " + T(samples_.get())), rows);
  // A check with sound names shows its statement in the same log.
  EXPECT_TRUE(HasLine(LogOf([&] { EXPECT_EQ(Run(holes.get(), 4).run, S_OK); }),
                      std::to_string(lkSQL) + " TConnectorBASE.Open", T(samples_.get())));
}

// Checks 2 and 3 against the walk over each parent: per parent in ID order, its samples
// ordered by their start (ties by ID), neighbours compared, NULL and NaN never flagged.
TEST_F(ChecksHost, GapsAndOverlapsMatchTheWalkOverEachParent) {
  // The fixture samples are removed; only the generated rows are checked.
  Exec("DELETE FROM " + T(samples_.get()));
  // A fixed pseudo-random fill: several parents, equal starts, NULL ends and NaN.
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::string values;
  int id = 1;
  // Every borehole except 2 gets 0 to 8 samples, and the IDs run on from 1 across all parents.
  for (int pid : {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
    for (int k = 0, n = static_cast<int>(next(9)); k < n; ++k, ++id) {
      // In 20 draws, 0 gives NULL and 1 gives NaN; any other draw gives a whole number in 0..11,
      // plus 2 for an end. For example, a draw of 7 followed by 4 gives a start of 4, or an end of
      // 6.
      auto number = [&](bool end) -> std::string {
        const uint32_t r = next(20);
        if (r == 0) return "NULL";
        if (r == 1) return "'NaN'";
        return std::to_string(static_cast<int>(next(12)) + (end ? 2 : 0));
      };
      // Every sample carries the name 'x'; the expected names come from the borehole table through
      // the join below.
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(id) + ", " + std::to_string(pid) +
                ", 'x', 'S" + std::to_string(id) + "', " + number(false) + ", " + number(true) + ")";
    }
  }
  Exec("INSERT INTO " + T(samples_.get()) +
       " (id, pid, borehole_name, sample_number, col_from, col_before) OVERRIDING SYSTEM VALUE VALUES " + values);

  struct Sample {
    int id;
    std::string number;
    std::optional<double> from, to;  // none for NULL and NaN
  };
  // A std::map keyed by pid, so the parents come out in ID order. Within a parent, the ORDER BY on
  // col_from and then id gives the engine's tie rule for equal starts.
  std::map<int, std::pair<std::string, std::vector<Sample>>> parents;
  // The depths are read as text, so NULL arrives as no value and NaN as the word NaN; PostgreSQL
  // sorts NaN above every number and puts NULL last.
  for (const auto& row : lode::test::Query(
           Conn(), "SELECT s.pid, b.borehole_name, s.id, s.sample_number, s.col_from::text, s.col_before::text FROM " +
                       T(samples_.get()) + " s JOIN " + T(holes_.get()) +
                       " b ON b.id = s.pid ORDER BY s.pid, s.col_from, s.id")) {
    auto num = [](const std::optional<std::string>& v) -> std::optional<double> {
      if (!v || *v == "NaN") return std::nullopt;
      return std::stod(*v);
    };
    auto& parent = parents[std::stoi(*row[0])];
    parent.first = *row[1];
    parent.second.push_back({std::stoi(*row[2]), row[3].value_or(""), num(row[4]), num(row[5])});
  }
  Json gaps = Json::array(), overlaps = Json::array();
  for (const auto& [pid, parent] : parents) {
    const auto& s = parent.second;
    Json gapItems = Json::array(), overlapItems = Json::array();
    for (size_t i = 1; i < s.size(); ++i) {
      // A pair is compared only if the earlier sample has an end and the later one has a start. A
      // NULL or NaN on either side flags nothing.
      if (!s[i - 1].to || !s[i].from) continue;
      // A gap is listed under the later sample. For example, an end of 10 followed by a start of
      // 12 lists the second sample.
      if (*s[i - 1].to < *s[i].from) gapItems.push_back({{"ID", s[i].id}});
      // An overlap lists both samples, the earlier as error 1 and the later as error 2. A sample
      // overlapping both of its neighbours appears twice, as in the fixture's OVERLAP borehole.
      if (*s[i - 1].to > *s[i].from) {
        overlapItems.push_back({{"ID", s[i - 1].id}, {"Number", s[i - 1].number}, {"Error", 1}});
        overlapItems.push_back({{"ID", s[i].id}, {"Number", s[i].number}, {"Error", 2}});
      }
    }
    // Parents without findings are left out of both arrays.
    if (!gapItems.empty()) gaps.push_back({{"ID", pid}, {"Name", parent.first}, {"Samples", gapItems}});
    if (!overlapItems.empty()) overlaps.push_back({{"ID", pid}, {"Name", parent.first}, {"Samples", overlapItems}});
  }
  // The generated data must give more than two parents with each kind of finding, so the
  // comparison below cannot pass on nearly empty arrays.
  ASSERT_GT(gaps.size(), 2u);
  ASSERT_GT(overlaps.size(), 2u);
  // The engine's text is compared with the dumped walk as a whole, member order included.
  ExpectJson(Run(holes_.get(), 2).text, gaps.dump());
  ExpectJson(Run(holes_.get(), 3).text, overlaps.dump());
}

}  // namespace
