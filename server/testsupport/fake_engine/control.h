// What tests steer and observe in the fake engine: scripted answers, the journal of calls
// and the number of calls of an operation running at once.
//
// Every operation of a fake object opens a Call first:
//
//   HRESULT FakeProject::WriteDB(LbStr* msg) {
//     Call call("WriteDB", id_);
//     if (call.answer()) return Answer(*call.answer());   // scripted: do nothing else
//     ...
//
// The Call appends the operation to the journal ("GetProjectByID;QueryInterface(
// IGeoProjectEditor);SetName;WriteDB;"), counts it as running until it ends, sleeps when a
// script asks for it, and hands out the scripted result code and last-error text.
#pragma once

#include <lodebase/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace fake {

// A scripted answer: the operation returns result with this last-error text and does
// nothing else. Operations that answer a number instead of a code (DBRowCount) answer
// result as that number.
struct Answer {
  HRESULT result = S_OK;
  std::u16string error;
  std::string message;  // what an operation with a message out parameter (WriteDB) hands out
};

class Call {
 public:
  explicit Call(std::string op, const std::optional<GUID>& id = std::nullopt);
  // Calls kept out of the journal (a login, which tests make before they look at it) are
  // counted and scripted all the same.
  enum class Journal { kRecorded, kUnrecorded };
  Call(std::string op, Journal journal);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::optional<Answer>& answer() const { return answer_; }

 private:
  Call(std::string op, const std::optional<GUID>& id, bool recorded);

  std::string op_;
  std::string id_;
  std::optional<Answer> answer_;
};

// Adds scripts from JSON text: one object or an array of them, each
//   {"op": "WriteDB", "id": "<GUID>", "result": "E_DUPLICATE_NAME" or a number,
//    "error": "last-error text", "msg": "WriteDB's message", "sleep_ms": 200,
//    "until_gone": "<path>", "every": true}
// "op" is required; without "id" any object matches; without "result" the call only
// sleeps (and waits, at most a minute, until nothing is at the path) and then runs; without
// "every" the script answers the next matching call only.
// False (nothing added) when the text is not such JSON.
bool AddScripts(std::string_view json);
void ClearScripts();

std::string Journal();
// Empties the journal and the high-water marks.
void ClearJournal();
// The largest number of calls of op that ran at once, on the object id (any object when
// id is empty), since the last ClearJournal.
int32_t MaxConcurrent(const std::string& op, const std::string& id);

// Result codes by name, for scripts: "S_OK", "S_FALSE", "E_DUPLICATE_NAME", ...
std::optional<HRESULT> ResultCode(std::string_view name);

}  // namespace fake
