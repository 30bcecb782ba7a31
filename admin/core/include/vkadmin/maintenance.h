// The smaller administration tasks: the select-rights check, emptying backup tables, the
// server speed test and CSV reports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"

namespace lode::db {
class Dataset;
}

namespace vkadmin {

// Whether the entry's login may read every table, view and sequence of its database; false
// when there is none or the connection fails.
bool HasSelectRights(const TConnectParams& AConParams);

// Empties the ticked backup tables in one statement, with the main log's lines. False with
// the error box's text in AMsg when it failed.
bool RunClearBackupTables(const TConnectParams& AConParams, const std::vector<std::string>& ticked,
                          const TEventWriteLogMsg& mainLog, std::string& AMsg);

// n trivial queries against the entry's server: the result lines (or the error text) to
// lines, the progress in percent (0 after the first query, 100 at the end) to progress.
void RunSpeedTest(const TConnectParams& AParam, int n, const TEventWriteLogMsg& lines,
                  const std::function<void(int)>& progress);

// The rows of data as semicolon-separated quoted values (a quote inside doubled), UTF-8 with
// a byte-order mark and CR LF; ".csv" appended unless the name ends in exactly that.
// labels replace the field names in the header where given. False, no file, without
// fields; a file that cannot be written throws std::runtime_error.
bool ExportDataSetToCSV(const std::string& fileName, lode::db::Dataset& data,
                        const std::vector<std::string>& labels = {});

}  // namespace vkadmin
