// The schema scripts of a creation or a migration in one psql run. A generated driver
// includes them in order, leaves each one's session as a run of its own would (no open
// transaction, settings, role or psql variables carried into the next), reads the schema
// version between them and writes a mark on standard error at each point, so that the
// caller logs every step as it starts and knows where a failure happened. The marks use
// psql's \warn: psql 13 or later.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/pg_tools.h"

namespace vkadmin {

struct SchemaRunPlan {
  // Run first unless empty: the schema of a new database. When it leaves a version below
  // baseVersion (or none), the row baseVersion is written after it.
  std::string schemaScript;
  int32_t baseVersion = 49;
  // Migration steps (the version each reaches, its script) in order. A step runs only while
  // the database is at baseVersion or above and below the step's version; the run ends after
  // a step that leaves another version than its own.
  std::vector<std::pair<int32_t, std::string>> steps;
  // Read and mark the version the steps start from even when there is no step.
  bool startVersion = false;
};

enum class SchemaPoint {
  kSchemaRan,  // value: the version the schema script left, -1 for none
  kBaseVersion,  // the base version's row is about to be written
  kBaseWritten,
  kStartVersion,  // value: the version the steps start from
  kStepStarted,  // step
  kStepRan,  // step, without an error
  kStepChecked,  // step; value: the version after it
};

struct SchemaRunMark {
  SchemaPoint point = SchemaPoint::kSchemaRan;
  int32_t step = 0;
  int32_t value = 0;
};

struct SchemaRunOutcome {
  std::string error;  // why psql did not run (no psql, no pass file, a bad login); empty when it ran
  ToolOutcome tool;  // its errorTail holds what psql said after the last mark
  std::optional<SchemaRunMark> last;  // the last point psql reached
};

// Runs the plan against the entry's database in one psql run; onMark sees each point as psql
// reaches it.
SchemaRunOutcome RunSchemaScripts(const TConnectParams& entry, const SchemaRunPlan& plan,
                                  const std::function<void(const SchemaRunMark&)>& onMark);

}  // namespace vkadmin
