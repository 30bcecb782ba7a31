/*
 * Drives the fake engine library from a test: each method looks up one of the library's exported
 * functions by name and calls it, so the test can read and change the fake's catalogue, rows,
 * scripts and records. Seed replaces the catalogue and then empties the scripts and the journal,
 * so a test starts from neither. Scripts queue answers for coming engine calls and the journal
 * records the calls made; Calls is a further record that only ClearCalls empties. Checks that fail
 * are recorded as test failures and the test goes on.
 */
#include "lodegate/test/fake_engine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lodegate/test/client.h"
#include "lodegate/test/server.h"

namespace lodegate::test {

namespace {

// The lookup runs on every call and nothing is cached; a missing entry point throws with the
// loader's error text instead of calling through a null pointer.
template <class Fn>
Fn Bind(const lode::DynLib& lib, const char* name) {
  std::string error;
  Fn fn = lib.Get<Fn>(name, &error);
  if (fn == nullptr) throw std::runtime_error(std::string("the fake engine lacks ") + name + ": " + error);
  return fn;
}

}  // namespace

FakeEngineControl::FakeEngineControl() : lib_(lode::DynLib::Open(FakeEnginePath())) {
  // A library that does not load throws here, before any method looks up an entry point in it.
  if (!lib_.loaded()) throw std::runtime_error("cannot load the fake engine " + FakeEnginePath());
}

void FakeEngineControl::Seed(const std::string& catalogue) const {
  // A non-zero answer means the library refused the catalogue; the failure is recorded, and the
  // scripts and journal are still cleared.
  EXPECT_EQ(Bind<int32_t (*)(const char*)>(lib_, "FakeCatalogueSeed")(catalogue.c_str()), 0)
      << "not a catalogue: " << catalogue;
  ClearScripts();
  ClearJournal();
}

Json::Value FakeEngineControl::Catalogue() const {
  // The returned text becomes a std::string before parsing; a catalogue that does not parse comes
  // back as a null value.
  return ParseJson(Bind<const char* (*)()>(lib_, "FakeCatalogueJson")());
}

std::string FakeEngineControl::ObjectJson(const std::string& id, bool recursive) const {
  // recursive goes over as 1 or 0, the int32_t the entry point takes.
  return Bind<const char* (*)(const char*, int32_t)>(lib_, "FakeCatalogueObjectJson")(id.c_str(), recursive ? 1 : 0);
}

int32_t FakeEngineControl::OdbcSessions() const { return Bind<int32_t (*)()>(lib_, "FakeOdbcSessions")(); }

Json::Value FakeEngineControl::Rows(const std::string& tid) const {
  const std::string rows = Bind<const char* (*)(const char*)>(lib_, "FakeTableRows")(tid.c_str());
  // An empty answer gives a null value directly, without a parse.
  return rows.empty() ? Json::Value() : ParseJson(rows);
}

void FakeEngineControl::SetRows(const std::string& tid, const std::string& rows) const {
  EXPECT_EQ(Bind<int32_t (*)(const char*, const char*)>(lib_, "FakeTableSetRows")(tid.c_str(), rows.c_str()), 0)
      << "no rows of table " << tid << ": " << rows;
}

void FakeEngineControl::Script(const std::string& script) const {
  // A non-zero answer means the library did not accept the script; the test goes on with the
  // failure recorded.
  EXPECT_EQ(Bind<int32_t (*)(const char*)>(lib_, "FakeEngineScript")(script.c_str()), 0) << "not a script: " << script;
}

void FakeEngineControl::ClearScripts() const { Bind<void (*)()>(lib_, "FakeEngineClearScripts")(); }

std::string FakeEngineControl::Journal() const { return Bind<const char* (*)()>(lib_, "FakeEngineJournal")(); }

std::vector<std::string> FakeEngineControl::JournalCalls() const {
  std::vector<std::string> calls;
  std::istringstream journal(Journal());
  // The journal is one string with ';' between calls, e.g. "NewFilter;DataDelete(3)" gives two
  // entries; an empty journal gives none and a trailing ';' adds no empty entry.
  for (std::string call; std::getline(journal, call, ';');) calls.push_back(call);
  return calls;
}

void FakeEngineControl::ClearJournal() const { Bind<void (*)()>(lib_, "FakeEngineClearJournal")(); }

std::string FakeEngineControl::Calls() const { return Bind<const char* (*)()>(lib_, "FakeEngineCalls")(); }

void FakeEngineControl::ClearCalls() const { Bind<void (*)()>(lib_, "FakeEngineClearCalls")(); }

int32_t FakeEngineControl::MaxConcurrent(const std::string& op, const std::string& id) const {
  return Bind<int32_t (*)(const char*, const char*)>(lib_, "FakeEngineMaxConcurrent")(op.c_str(), id.c_str());
}

}  // namespace lodegate::test
