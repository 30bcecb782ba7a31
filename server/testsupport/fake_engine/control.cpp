/*
 * Holds the process-wide state tests use to steer and watch the fake engine, all behind one mutex:
 * a queue of parsed scripts, the journal text, and per-key counts of calls running now and at
 * most. Each Call constructor appends to the journal, raises the counts for its op and for its op
 * with object id, and takes its answer from the first matching script; its destructor lowers the
 * counts. AddScripts fills the queue from JSON, while Journal, ClearJournal and MaxConcurrent read
 * or reset what calls left behind.
 */
#include "control.h"

#include <lode/bstr.h>
#include <lode/guid.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fake {

namespace {

// One scripted reaction, matched by op and, when id is set, by the GuidToString form of the
// object's GUID; every keeps it for all matching calls instead of dropping it after the first.
struct Script {
  std::string op;
  std::string id;  // empty: any object
  std::optional<Answer> answer;
  int sleepMs = 0;
  std::string untilGone;  // a path the call waits to be gone before it runs
  bool every = false;
};

// Guards all the state below; every function here takes it, while the sleep and the path wait in
// Call run without it.
std::mutex g_mutex;
std::vector<Script> g_scripts;
std::string g_journal;
std::map<std::string, int32_t> g_running;  // by "op" and by "op id"
// High-water mark of g_running per key; ClearJournal empties it but leaves g_running, so calls
// still open count down correctly.
std::map<std::string, int32_t> g_highest;

// Only ASCII letters are raised; MaxConcurrent uses it for ids that are not GUIDs.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Two overlapping WriteDB calls on one object: the key goes 1 then 2, its mark becomes 2 and stays
// 2 after both destructors bring the count back to 0.
void Enter(const std::string& key) {
  const int32_t now = ++g_running[key];
  int32_t& highest = g_highest[key];
  if (now > highest) highest = now;
}

// Nullopt for a missing or non-string op, an id that is not a GUID, a result neither a known name
// nor an integer, or a non-string until_gone; other wrongly typed members make the json library
// throw, which AddScripts catches.
std::optional<Script> Parse(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("op") || !item["op"].is_string()) return std::nullopt;
  Script s;
  s.op = item["op"].get<std::string>();
  if (item.contains("id")) {
    if (!item["id"].is_string() || !lode::ParseGuid(item["id"].get<std::string>())) return std::nullopt;
    s.id = lode::GuidToString(*lode::ParseGuid(item["id"].get<std::string>()));
  }
  if (item.contains("result")) {
    const auto& r = item["result"];
    std::optional<HRESULT> code;
    if (r.is_string()) code = ResultCode(r.get<std::string>());
    if (r.is_number_integer()) code = static_cast<HRESULT>(r.get<int64_t>());
    if (!code) return std::nullopt;
    Answer a;
    a.result = *code;
    if (item.contains("error")) a.error = lode::Utf8ToUtf16(item["error"].get<std::string>());
    if (item.contains("msg")) a.message = item["msg"].get<std::string>();
    s.answer = a;
  }
  s.sleepMs = item.value("sleep_ms", 0);
  if (item.contains("until_gone")) {
    if (!item["until_gone"].is_string()) return std::nullopt;
    s.untilGone = item["until_gone"].get<std::string>();
  }
  s.every = item.value("every", false);
  return s;
}

}  // namespace

Call::Call(std::string op, const std::optional<GUID>& id) : Call(std::move(op), id, true) {}

Call::Call(std::string op, Journal journal) : Call(std::move(op), std::nullopt, journal == Journal::kRecorded) {}

// Journals, then counts, then takes the first script in insertion order whose op matches and whose
// id is empty or equal; a call without an id matches only id-less scripts.
Call::Call(std::string op, const std::optional<GUID>& id, bool recorded) : op_(std::move(op)) {
  if (id) id_ = lode::GuidToString(*id);
  int sleepMs = 0;
  std::string untilGone;
  {
    std::lock_guard lock(g_mutex);
    if (recorded) g_journal += op_ + ";";
    Enter(op_);
    if (!id_.empty()) Enter(op_ + " " + id_);
    for (auto it = g_scripts.begin(); it != g_scripts.end(); ++it) {
      if (it->op != op_ || (!it->id.empty() && it->id != id_)) continue;
      answer_ = it->answer;
      sleepMs = it->sleepMs;
      untilGone = it->untilGone;
      // Erasing invalidates the iterator, which is why the loop breaks right after.
      if (!it->every) g_scripts.erase(it);
      break;
    }
  }
  // Runs after the lock is released so other calls can enter and be counted meanwhile, which is
  // what lets MaxConcurrent see overlap.
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  // Bounded, so that a test that never removes the path fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!untilGone.empty() && std::filesystem::exists(untilGone) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Lowers the same keys the constructor raised; the high-water marks are left alone.
Call::~Call() {
  std::lock_guard lock(g_mutex);
  --g_running[op_];
  if (!id_.empty()) --g_running[op_ + " " + id_];
}

// Everything is parsed before the lock is taken, so one bad item adds none of the batch; a single
// object counts as a one-element array.
bool AddScripts(std::string_view json) {
  std::vector<Script> added;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(json);
    for (const auto& item : parsed.is_array() ? parsed : nlohmann::json::array({parsed})) {
      std::optional<Script> s = Parse(item);
      if (!s) return false;
      added.push_back(std::move(*s));
    }
  } catch (const std::exception&) {  // not JSON, a member of the wrong type, bad UTF-8
    return false;
  }
  std::lock_guard lock(g_mutex);
  g_scripts.insert(g_scripts.end(), added.begin(), added.end());
  return true;
}

void ClearScripts() {
  std::lock_guard lock(g_mutex);
  g_scripts.clear();
}

std::string Journal() {
  std::lock_guard lock(g_mutex);
  return g_journal;
}

void ClearJournal() {
  std::lock_guard lock(g_mutex);
  g_journal.clear();
  g_highest.clear();
}

// The id is normalized as Call stores it, so any accepted GUID spelling finds the same key; a key
// never entered gives 0.
int32_t MaxConcurrent(const std::string& op, const std::string& id) {
  std::lock_guard lock(g_mutex);
  std::string key = op;
  if (!id.empty()) {
    const std::optional<GUID> guid = lode::ParseGuid(id);
    key += " " + (guid ? lode::GuidToString(*guid) : Upper(id));
  }
  auto it = g_highest.find(key);
  return it == g_highest.end() ? 0 : it->second;
}

// Unknown names give nullopt, which makes Parse reject the script.
std::optional<HRESULT> ResultCode(std::string_view name) {
  static const std::map<std::string_view, HRESULT> kCodes{
      {"S_OK", S_OK},
      {"S_FALSE", S_FALSE},
      {"E_DUPLICATE_NAME", E_DUPLICATE_NAME},
      {"E_SYSTEM_ELEMENT", E_SYSTEM_ELEMENT},
      {"E_SEQUENCE_OPERATIONS", E_SEQUENCE_OPERATIONS},
      {"E_EMPTY_LIST", E_EMPTY_LIST},
      {"E_EXCEPT", E_EXCEPT},
      {"E_BUSY", E_BUSY},
      {"E_TABLE_BUSY", E_TABLE_BUSY},
      {"S_EMPTY_LIST", S_EMPTY_LIST},
      {"E_NOINTERFACE", E_NOINTERFACE},
  };
  auto it = kCodes.find(name);
  if (it == kCodes.end()) return std::nullopt;
  return it->second;
}

}  // namespace fake
