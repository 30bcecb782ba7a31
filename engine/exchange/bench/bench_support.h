// What the exchange benchmarks share: their start, the libpq statements and COPY they send,
// the sample tables they make through the engine and fill, and memory readings.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "lode/test/engine_host.h"

namespace lode::bench {

// Samples under each borehole.
inline constexpr int kPerBorehole = 100;
// The sample table's written columns, in the order of every side.
extern const std::vector<std::string> kSampleColumns;
// kSampleColumns joined by ", ".
std::string SampleColumnList();

// LODE_BENCH_ROWS when a positive number, else 100,000.
int RowsFromEnvironment();

// benchmark::Initialize with random interleaving of the runs, so that no side has the
// warmer cache throughout.
void InitializeInterleaved(int argc, char** argv);

// A session of the built library connected to the test cluster's login database.
Ref<IGeoConnectDB> LibrarySession();
// A libpq connection to the same database.
PGconn* ConnectPq();
// Runs sql; throws with the server's message and the start of sql.
void PqRun(PGconn* pg, const std::string& sql);
// Sends bytes to a COPY ... FROM STDIN statement in blocks of 64 kB.
void CopyIn(PGconn* pg, const std::string& copy, const std::string& bytes);

// In a new project "Эталон": the borehole table "Скважины", its sample table and, when
// asked, a twin sample table "Двойник", each sample table with the double components
// c1..c7.
struct SampleTables {
  Ref<IGeoProjectEditor> project;
  Ref<IGeoTable> holes, samples, twin;
};
SampleTables NewSampleTables(IGeoConnectDB* session, bool withTwin);
// Adds the double columns c1..c7 ("Компонент N").
void AddComponents(IGeoTable* table);
// Boreholes 1..count named "С-N" ("ON CONFLICT DO NOTHING" keeps those already there).
void InsertBoreholes(PGconn* pg, const std::string& holes, int count, bool skipExisting = false);
// The SELECT of rows sample rows (kSampleColumns), kPerBorehole under each borehole.
std::string SampleRowsSql(int rows);

// A line of /proc/self/status ("VmRSS", "VmHWM") in kB; -1 when missing.
long StatusKb(std::string_view field);
// The process's peak resident memory in MB.
long ProcessPeakMB();

}  // namespace lode::bench
