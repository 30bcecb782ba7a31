// Loads the built engine library the way a host does and checks its binary interface:
// the nine entry points bound by name, engine strings and GUIDs across the boundary, and
// interface methods called by slot number.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/iface/system.h"
#include "lodebase/lodebase.h"

namespace {

// The library handle and one pointer per entry point, each bound by its exported name.
struct Engine {
  void* handle = nullptr;
  PFN_ResetLogger ResetLogger = nullptr;
  PFN_SetLogMode SetLogMode = nullptr;
  PFN_SetLogParams SetLogParams = nullptr;
  PFN_IntToGUID IntToGUID = nullptr;
  PFN_GetInclinPointCoord GetInclinPointCoord = nullptr;
  PFN_GuidToClearWideString GuidToClearWideString = nullptr;
  PFN_GetConnector GetConnector = nullptr;
  PFN_GetModuleObject GetModuleObject = nullptr;
  PFN_TestConnect TestConnect = nullptr;
};

template <class F>
void Bind(void* handle, const char* name, F& fn) {
  // ASSERT_NE returns from Bind only, so a missing symbol fails the test and leaves that pointer
  // null.
  fn = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(fn, nullptr) << name;
}

const Engine& Lib() {
  // Loaded once for the whole process; the EXPECT failures are recorded in the first test that
  // calls Lib.
  static Engine e = [] {
    Engine e;
    e.handle = dlopen(LODEBASE_PATH, RTLD_NOW | RTLD_LOCAL);  // never closed, as by the server
    EXPECT_NE(e.handle, nullptr) << dlerror();
    // With no handle every pointer stays null, and the fixtures' handle check stops each test.
    if (!e.handle) return e;
    Bind(e.handle, "ResetLogger", e.ResetLogger);
    Bind(e.handle, "SetLogMode", e.SetLogMode);
    Bind(e.handle, "SetLogParams", e.SetLogParams);
    Bind(e.handle, "IntToGUID", e.IntToGUID);
    Bind(e.handle, "GetInclinPointCoord", e.GetInclinPointCoord);
    Bind(e.handle, "GuidToClearWideString", e.GuidToClearWideString);
    Bind(e.handle, "GetConnector", e.GetConnector);
    Bind(e.handle, "GetModuleObject", e.GetModuleObject);
    Bind(e.handle, "TestConnect", e.TestConnect);
    return e;
  }();
  return e;
}

// Calls slot `index` of an interface pointer as a C host does: the pointer is the first
// argument.
template <class R, class... A>
R Slot(void* obj, int index, A... args) {
  // The object's first word points to its method table; the entry at index is called with the
  // object as its first argument. Slot 0 is QueryInterface and slot 2 Release, as used below.
  auto fn = reinterpret_cast<R (*)(void*, A...)>((*static_cast<void***>(obj))[index]);
  return fn(obj, args...);
}

// An engine string for an in parameter, alive until the end of the program (a plain
// literal has no length prefix).
const char16_t* W(std::u16string_view text) {
  // Each call adds one string, and none is ever freed.
  static std::vector<lode::BStr> kept;
  kept.emplace_back(text);
  return kept.back().get();
}

// Copies an engine string and frees it; every string the engine hands out goes through here once.
std::u16string Take(LbStr s) {
  std::u16string r(lode::View(s));
  LbFreeString(s);
  return r;
}

// Guards g_log, which Record fills from the engine's callback and the tests drain.
std::mutex g_mutex;
std::vector<std::pair<uint32_t, std::u16string>> g_log;
void Record(uint32_t kind, const char16_t* text) {
  std::lock_guard lock(g_mutex);
  // Callback texts are engine strings, so their length comes from LbStringLen.
  g_log.emplace_back(kind, std::u16string(text, LbStringLen(text)));
}
std::vector<std::pair<uint32_t, std::u16string>> TakeLog() {
  std::lock_guard lock(g_mutex);
  // Returns the lines gathered so far and leaves the log empty.
  return std::exchange(g_log, {});
}

class Abi : public ::testing::Test {
 protected:
  // Starts each test with a reset logger that forwards every kind from 1 to 8 to Record; TakeLog
  // then drops the lines the set-up itself produced.
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr);
    Lib().ResetLogger();
    for (int kind = 1; kind <= 8; ++kind) Lib().SetLogParams(kind, Record);
    Lib().SetLogMode(2);  // forward, without the settings lines
    TakeLog();
  }
  // The reset ends forwarding before the next test registers its callbacks again.
  void TearDown() override { Lib().ResetLogger(); }
};

TEST_F(Abi, StampGuidsAndStrings) {
  // Called twice to show that the stamp does not change.
  EXPECT_EQ(Lib().TestConnect(), 250711);
  EXPECT_EQ(Lib().TestConnect(), 250711);

  // A 16-byte struct returned by value crosses the boundary intact.
  const GUID g = Lib().IntToGUID(26);
  EXPECT_EQ(g, lode::MakeGuid("00000000-0000-0000-0000-00000000001A"));
  EXPECT_EQ(Take(Lib().GuidToClearWideString(&g)), u"00000000-0000-0000-0000-00000000001A");
  // -1 fills only the low 32 bits, giving 0000FFFFFFFF rather than all F.
  const GUID minusOne = Lib().IntToGUID(-1);
  LbStr text = Lib().GuidToClearWideString(&minusOne);
  // 36 characters followed by a terminating zero.
  EXPECT_EQ(LbStringLen(text), 36u);
  EXPECT_EQ(text[36], u'\0');
  EXPECT_EQ(Take(text), u"00000000-0000-0000-0000-0000FFFFFFFF");
  EXPECT_EQ(Lib().GuidToClearWideString(nullptr), nullptr);
}

TEST_F(Abi, InclinPointWithoutTablesLeavesTheOutputs) {
  double x = 7, y = 8, z = 9;
  // Null table interfaces give S_FALSE and leave x, y and z untouched.
  EXPECT_EQ(Lib().GetInclinPointCoord(0, nullptr, nullptr, 1.0, &x, &y, &z), S_FALSE);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 8);
  EXPECT_EQ(z, 9);
}

TEST_F(Abi, LoggerEntryPoints) {
  // Kinds 0 and 9 lie outside 1 to 8 and replace no callback.
  Lib().SetLogParams(0, Record);  // ignored
  Lib().SetLogParams(9, Record);
  // Mode 1 writes the settings lines that mode 2 omits: eight lines from LogProcStart to LogMode.
  Lib().SetLogMode(1);
  const auto dump = TakeLog();
  ASSERT_EQ(dump.size(), 8u);
  EXPECT_EQ(dump.front().second, u"LogProcStart  : yes");
  EXPECT_EQ(dump.back().second, u"LogMode       : Enabled");
  // A reset sends one closing line, of kind 8.
  Lib().ResetLogger();
  const auto end = TakeLog();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].first, 8u);
  EXPECT_EQ(end[0].second, u"---END LOG (disable logger)---");
}

TEST_F(Abi, ModuleObjectOfAnotherModule) {
  const GUID other = lode::MakeGuid("9F62C480-6D59-4AE9-8086-6B858B9452B2");
  void* obj = reinterpret_cast<void*>(1);
  // The output is preset to 1 so the call can be seen clearing it.
  EXPECT_EQ(Lib().GetModuleObject(&other, &IGeoConnectDB::kIid, &obj), S_FALSE);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(TakeLog().empty());
  // A null output pointer is refused with S_FALSE.
  EXPECT_EQ(Lib().GetConnector(nullptr), S_FALSE);
}

// A new, unconnected engine session from GetConnector.
class AbiSession : public Abi {
 protected:
  void SetUp() override {
    Abi::SetUp();
    IGeoConnectDB* session = nullptr;
    // The test holds the only reference; TearDown's Release must return 0.
    ASSERT_EQ(Lib().GetConnector(&session), S_OK);
    session_ = session;
    ASSERT_NE(session_, nullptr);
    TakeLog();
  }
  void TearDown() override {
    if (session_) {
      // Release returns the remaining count, so 0 shows that no reference leaked.
      EXPECT_EQ(Slot<uint32_t>(session_, 2), 0u);
    }
    Abi::TearDown();
  }
  IGeoConnectDB* session_ = nullptr;
};

TEST_F(AbiSession, SessionsAreNewAndIndependent) {
  IGeoConnectDB* second = nullptr;
  ASSERT_EQ(Lib().GetConnector(&second), S_OK);
  // Each GetConnector call returns a distinct object.
  EXPECT_NE(second, session_);
  const auto log = TakeLog();
  ASSERT_FALSE(log.empty());
  // GetConnector logs its result at kind 3.
  EXPECT_EQ(log.back(), std::make_pair(3u, std::u16string(u"GetConnector: S_OK")));
  // Slot 4 ConnectDB with an unknown database kind fails on this session only.
  LbStr msg = nullptr;
  // Database kind 1 with null strings fails with S_FALSE, and the message comes back through the
  // last argument.
  EXPECT_EQ((Slot<HRESULT, uint8_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*, LbStr*>(
                second, 4, 1, nullptr, nullptr, nullptr, nullptr, &msg)),
            S_FALSE);
  EXPECT_EQ(Take(msg), u"Error CreateConnector FB");
  LbStr text = nullptr;
  Slot<void>(second, 3, &text);  // GetLastError
  // GetLastError repeats the same text on the failing session, while the other session still
  // reports an empty text.
  EXPECT_EQ(Take(text), u"Error CreateConnector FB");
  Slot<void>(session_, 3, &text);
  EXPECT_EQ(Take(text), u"");
  // The second session is released here; it held one reference.
  EXPECT_EQ(Slot<uint32_t>(second, 2), 0u);
}

TEST_F(AbiSession, NotConnectedSlotsAnswerWithTheirTexts) {
  const struct {
    int slot;
    const char16_t* text;
  } cases[] = {{7, u"TgeoDB.GetProjects. Not connected to database. S_FALSE"},
               {13, u"TgeoDB.GetUserInfo. Not connected to database. S_FALSE"},
               {21, u"TgeoDB.GetTechProjects. Not connected to database. S_FALSE"}};
  // Each method writes null into its output, answers S_FALSE and leaves a last-error text naming
  // the method.
  for (const auto& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Slot<HRESULT>(session_, c.slot, &out), S_FALSE) << c.slot;
    EXPECT_EQ(out, nullptr) << c.slot;
    LbStr text = nullptr;
    Slot<void>(session_, 3, &text);
    EXPECT_EQ(Take(text), c.text);
  }
  // Disconnecting an unconnected session succeeds, and so does doing it again.
  EXPECT_EQ(Slot<HRESULT>(session_, 6), S_OK);  // Disconnect
  EXPECT_EQ(Slot<HRESULT>(session_, 6), S_OK);
}

TEST_F(AbiSession, FilterSlotsByNumber) {
  IGeoFilter* filter = nullptr;
  // Filters are made without a database connection.
  ASSERT_EQ(Slot<HRESULT>(session_, 14, &filter), S_OK);  // NewFilter, even unconnected
  void* system = nullptr;
  ASSERT_EQ(Slot<HRESULT>(filter, 0, &ISystemFilter::kIid, &system), S_OK);
  // QueryInterface returns the same pointer, and it holds one reference that slot 2 releases at
  // the end.
  EXPECT_EQ(system, static_cast<void*>(filter));  // one method table for both
  // Slot 19 returns the filter's data, which the test reads directly.
  auto* data = Slot<lode::engine::RGeoFilter*>(filter, 19);
  // A new filter starts with 0x80, the value SelectAllColumns sets again below.
  EXPECT_EQ(data->Mode, 0x80);
  Slot<void>(filter, 12, 0, 500);  // SetRange
  Slot<void>(filter, 13, 2, 100);  // SetPage
  Slot<void>(filter, 9, W(u"MixedCase"), 7);  // SetFilterByInt
  Slot<void>(filter, 10, W(u"Name"), W(u"value"));  // SetFilterByStr
  Slot<void>(filter, 8, 42);  // SetFilterByFK
  Slot<void>(filter, 6, W(u"x > 1"));  // SetSQLFilter
  Slot<void>(filter, 7, W(u"x desc"));  // SetSQLOrder
  Slot<void>(filter, 17, W(u"a"));  // AddSelectColumn
  Slot<void>(filter, 17, W(u"b"));
  // The column-selection bits inside 0xF80 hold one choice at a time: the initial 0x80 has given
  // way to 0x400, next to the bits the other setters added.
  EXPECT_EQ(data->Mode, 0x04 | 0x08 | 0x10 | 0x20 | 0x40 | 0x400);
  EXPECT_EQ(data->Count, 100);
  // SetFilterByInt stores the column name in lower case.
  EXPECT_EQ(data->IntColumn, u"mixedcase");
  EXPECT_EQ(data->Columns.size(), 2u);
  Slot<void>(filter, 18, W(u"c"));  // SetDistinct
  EXPECT_EQ(data->Mode & 0xF80, 0x800);
  Slot<void>(filter, 16);  // SelectUserColumns
  EXPECT_EQ(data->Mode & 0xF80, 0x200);
  // SelectUserColumns also drops the columns added earlier.
  EXPECT_TRUE(data->Columns.empty());
  Slot<void>(filter, 15);  // SelectSystemColumns
  EXPECT_EQ(data->Mode & 0xF80, 0x100);
  Slot<void>(filter, 14);  // SelectAllColumns
  EXPECT_EQ(data->Mode & 0xF80, 0x80);
  // Linked to itself; Clear must empty LinkedFilter again.
  Slot<void>(filter, 11, filter);  // SetLinkedFilter
  IUnknown* source = reinterpret_cast<IUnknown*>(1);
  Slot<void>(filter, 4, &source);  // GetFilterSource
  EXPECT_EQ(source, nullptr);
  Slot<void>(filter, 5);  // Clear
  // Clear sets Mode to 0, not back to the initial 0x80.
  EXPECT_EQ(data->Mode, 0);
  EXPECT_EQ(data->LinkedFilter, nullptr);
  LbStr text = nullptr;
  Slot<void>(filter, 3, &text);
  EXPECT_EQ(Take(text), u"");
  // Drops the reference QueryInterface added, so the final release returns 0.
  Slot<uint32_t>(system, 2);
  EXPECT_EQ(Slot<uint32_t>(filter, 2), 0u);
}

TEST_F(AbiSession, ModuleObjectAnswersTheSessionInterfaces) {
  const struct {
    GUID iid;
    HRESULT result;
  } cases[] = {{IGeoConnectDB::kIid, S_OK},
               {IGeoUserInfo::kIid, S_OK},
               {IUnknown::kIid, S_OK},
               {IGeoCommonInterface::kIid, S_OK},
               {IGeoFilter::kIid, E_NOINTERFACE}};
  for (const auto& c : cases) {
    void* obj = reinterpret_cast<void*>(1);
    // Every call logs its result; E_NOINTERFACE has no name and is logged as a signed number.
    EXPECT_EQ(Lib().GetModuleObject(&kLodebaseModuleGuid, &c.iid, &obj), c.result);
    const auto log = TakeLog();
    ASSERT_FALSE(log.empty());
    if (c.result == S_OK) {
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(log.back().second, u"GetModuleObject: S_OK");
      // Each returned interface holds the only reference.
      EXPECT_EQ(Slot<uint32_t>(obj, 2), 0u);
    } else {
      EXPECT_EQ(obj, nullptr);
      EXPECT_EQ(log.back().second, u"GetModuleObject: Unknown error code: -2147467262");
    }
  }
  // The user interface of a new session: slot 4 GetUserID answers -1 until the user is read.
  IGeoUserInfo* info = nullptr;
  ASSERT_EQ(Lib().GetModuleObject(&kLodebaseModuleGuid, &IGeoUserInfo::kIid, reinterpret_cast<void**>(&info)), S_OK);
  // A new session answers -1 before the user is read.
  EXPECT_EQ(Slot<int32_t>(info, 4), -1);
  EXPECT_EQ(Slot<uint32_t>(info, 2), 0u);
}

}  // namespace
