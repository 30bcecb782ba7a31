// A stand-in for the engine library in server tests: the nine entry points, a logger that
// forwards to the host's callbacks, and engine sessions whose login succeeds for the
// password "secret". Built once per interface stamp (FAKE_ENGINE_STAMP) so tests can offer
// the server an engine of the wrong version; FAKE_ENGINE_WITHOUT_RESET_LOGGER leaves one
// entry point out.
//
// FakeEngineCalls() (test only) answers the logger calls the host made, in order, e.g.
// "ResetLogger;SetLogParams(8);SetLogMode(1);", and the engine sessions it asked for and
// logged in ("GetConnector;ConnectDB;").
#include <lodebase/session.h>

#include <atomic>
#include <mutex>
#include <string>

#ifndef FAKE_ENGINE_STAMP
#define FAKE_ENGINE_STAMP 250711
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_logMutex;
LbLogCallback g_callbacks[9] = {};
int32_t g_logMode = 1;
std::string g_calls;

void Log(uint32_t kind, std::u16string_view text) {
  LbLogCallback callback = nullptr;
  {
    std::lock_guard lock(g_logMutex);
    if (g_logMode == 0 || kind < 1 || kind > 8) return;
    callback = g_callbacks[kind];
  }
  if (callback == nullptr) return;
  lode::BStr s(text);
  callback(kind, s.get());
}

void Record(const std::string& call) {
  std::lock_guard lock(g_logMutex);
  g_calls += call + ";";
}

const char16_t* ResultName(HRESULT r) { return r == S_OK ? u"S_OK" : u"S_FALSE"; }

class FakeUserInfo final : public IGeoUserInfo {
 public:
  explicit FakeUserInfo(std::u16string user) : user_(std::move(user)) {}
  HRESULT QueryInterface(const GUID& iid, void** obj) override {
    *obj = nullptr;
    if (iid != IGeoUserInfo::kIid && iid != IGeoCommonInterface::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
    AddRef();
    *obj = static_cast<IGeoUserInfo*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void GetLastError(LbStr* text) override { *text = nullptr; }
  int32_t GetUserID() override { return 7; }
  void GetUserName(LbStr* name) override { *name = lode::AllocLbStr(user_); }
  void GetFullName(LbStr* name) override { *name = lode::AllocLbStr(u"Fake User"); }

 private:
  std::atomic<uint32_t> refs_{1};
  std::u16string user_;
};

class FakeSession final : public IGeoConnectDB {
 public:
  HRESULT QueryInterface(const GUID& iid, void** obj) override {
    *obj = nullptr;
    if (iid != IGeoConnectDB::kIid && iid != IGeoCommonInterface::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
    AddRef();
    *obj = static_cast<IGeoConnectDB*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void GetLastError(LbStr* text) override {
    std::lock_guard lock(mutex_);
    *text = lastError_.empty() ? nullptr : lode::AllocLbStr(lastError_);
    lastError_.clear();
  }

  // Password "secret" logs in; database "old" is refused for its schema version.
  HRESULT ConnectDB(uint8_t dbType, const char16_t* user, const char16_t* password, const char16_t*,
                    const char16_t* database, LbStr* msg) override {
    Record("ConnectDB");
    Log(lkSQL, u"SELECT version FROM schema_version");
    if (dbType != kDBTypePostgreSQL) {
      *msg = lode::AllocLbStr(u"Error CreateConnector FB");
      return S_FALSE;
    }
    if (lode::View(password) != u"secret") {
      *msg = lode::AllocLbStr(u"password authentication failed for user \"" + std::u16string(lode::View(user)) + u"\"");
      return S_FALSE;
    }
    if (lode::View(database) == u"old") {
      *msg = lode::AllocLbStr(u"TgeoDB.ConnectDB. Version:61 Type:PostgreSQL");
      return S_FALSE;
    }
    std::lock_guard lock(mutex_);
    connected_ = true;
    user_ = lode::View(user);
    *msg = lode::AllocLbStr(u"TgeoDB.ConnectDB. Version:62 Type:PostgreSQL");
    return S_OK;
  }
  HRESULT GetVersion(int32_t* version, LbStr* dbTypeName) override {
    *version = 62;
    *dbTypeName = lode::AllocLbStr(u"PostgreSQL");
    return S_OK;
  }
  HRESULT Disconnect() override {
    std::lock_guard lock(mutex_);
    connected_ = false;
    return S_OK;
  }
  HRESULT GetUserInfo(IGeoUserInfo** info) override {
    std::lock_guard lock(mutex_);
    *info = nullptr;
    if (!connected_) return Fail("GetUserInfo");
    *info = new FakeUserInfo(user_);
    return S_OK;
  }

  // The rest of the session is not needed by the server's tests.
  HRESULT GetProjects(IGeoProjects** out) override { return Missing(out, "GetProjects"); }
  HRESULT GetProjectByID(const GUID&, IGeoProject** out) override { return Missing(out, "GetProjectByID"); }
  HRESULT GetTechProjectByID(const GUID&, IGeoProject** out) override { return Missing(out, "GetTechProjectByID"); }
  HRESULT NewProject(const char16_t*, IGeoProjectEditor** out) override { return Missing(out, "NewProject"); }
  HRESULT GetTableByID(const GUID&, IGeoTable** out) override { return Missing(out, "GetTableByID"); }
  HRESULT GetTableByName(const char16_t*, IGeoTable** out) override { return Missing(out, "GetTableByName"); }
  HRESULT NewFilter(IGeoFilter** out) override { return Missing(out, "NewFilter"); }
  HRESULT NewCSVImport(ICSVImport** out) override { return Missing(out, "NewCSVImport"); }
  HRESULT NewCSVExport(ICSVExport** out) override { return Missing(out, "NewCSVExport"); }
  HRESULT NewODBCImport(IODBCImport** out) override { return Missing(out, "NewODBCImport"); }
  void TestSleep(int32_t, int32_t) override {}
  HRESULT GetODBCList(IGeoODBC** out) override { return Missing(out, "GetODBCList"); }
  void SetSchema(const char16_t*) override {}
  HRESULT GetTechProjects(IGeoProjects** out) override { return Missing(out, "GetTechProjects"); }
  void SetConnectOption(const char16_t*) override {}

 private:
  HRESULT Fail(const std::string& op) {
    lastError_ = u"TgeoDB." + lode::Utf8ToUtf16(op) + u". Not connected to database. S_FALSE";
    return S_FALSE;
  }
  template <class T>
  HRESULT Missing(T** out, const std::string& op) {
    *out = nullptr;
    std::lock_guard lock(mutex_);
    lastError_ = u"TgeoDB." + lode::Utf8ToUtf16(op) + u". Not available in the fake engine. S_FALSE";
    return S_FALSE;
  }

  std::atomic<uint32_t> refs_{1};
  std::mutex mutex_;
  bool connected_ = false;
  std::u16string user_;
  std::u16string lastError_;
};

}  // namespace

FAKE_EXPORT int32_t TestConnect() { return FAKE_ENGINE_STAMP; }

FAKE_EXPORT HRESULT GetConnector(IGeoConnectDB** connector) {
  Record("GetConnector");
  *connector = new FakeSession;
  Log(lkInfo, std::u16string(u"GetConnector: ") + ResultName(S_OK));
  return S_OK;
}

FAKE_EXPORT HRESULT GetModuleObject(const GUID* module, const GUID* iid, void** obj) {
  *obj = nullptr;
  if (*module != kLodebaseModuleGuid) return S_FALSE;
  auto* session = new FakeSession;
  const HRESULT r = session->QueryInterface(*iid, obj);
  session->Release();
  Log(lkInfo, std::u16string(u"GetModuleObject: ") + ResultName(r));
  return r;
}

#ifndef FAKE_ENGINE_WITHOUT_RESET_LOGGER
FAKE_EXPORT void ResetLogger() {
  Record("ResetLogger");
  std::lock_guard lock(g_logMutex);
  g_logMode = 0;
  for (auto& c : g_callbacks) c = nullptr;
}
#endif

FAKE_EXPORT void SetLogMode(int32_t mode) {
  Record("SetLogMode(" + std::to_string(mode) + ")");
  bool switchedOn;
  {
    std::lock_guard lock(g_logMutex);
    switchedOn = g_logMode == 0 && mode != 0;
    g_logMode = mode;
  }
  if (switchedOn) Log(lkLogger, u"Logger settings: mode 1");
}

FAKE_EXPORT void SetLogParams(int32_t kind, LbLogCallback callback) {
  Record("SetLogParams(" + std::to_string(kind) + ")");
  if (kind < 1 || kind > 8) return;
  std::lock_guard lock(g_logMutex);
  g_callbacks[kind] = callback;
}

FAKE_EXPORT GUID IntToGUID(int32_t value) {
  GUID g = lode::kNullGuid;
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) g.Data4[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  return g;
}

FAKE_EXPORT LbStr GuidToClearWideString(const GUID& g) { return lode::AllocLbStr(lode::GuidToU16(g)); }

FAKE_EXPORT HRESULT GetInclinPointCoord() { return S_FALSE; }

// Test only: sends one message (a zero-terminated text) of a kind through the engine log,
// as the engine does.
FAKE_EXPORT void FakeEngineLog(uint32_t kind, const char16_t* text) {
  Log(kind, text ? std::u16string_view(text) : std::u16string_view());
}

// Test only: the logger calls made so far, and a reset of that record.
FAKE_EXPORT const char* FakeEngineCalls() {
  static thread_local std::string copy;
  std::lock_guard lock(g_logMutex);
  copy = g_calls;
  return copy.c_str();
}
FAKE_EXPORT void FakeEngineClearCalls() {
  std::lock_guard lock(g_logMutex);
  g_calls.clear();
}
