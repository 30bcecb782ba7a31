// The fake engine's CSV export: the exporter's settings and the writing of a table's rows.
#pragma once

#include <lodebase/exchange.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"

namespace fake {

struct ExportSettings {
  std::string file;
  char delimiter = ';', separator = '.';
  uint8_t encoding = 1;
  bool header = true, local = false;
  char16_t open = u'"', close = u'"';
  std::vector<std::string> columns;  // in order, each once
  std::map<std::string, bool> asName;  // SetColumnIsCode(column, code): written as names when code is false
};

// The settings of an exporter NewCsvExportObject made, nullopt for another object.
std::optional<ExportSettings> ExportSettingsOf(ICSVExport* exporter);
// The last-error text for an export column the table lacks, "" when it has them all.
std::string ExportRefusal(const Table& table, const ExportSettings& settings);
// Writes the rows into the settings' file; false when it cannot be written (the target is
// then as it was).
bool WriteExport(const Table& table, const std::vector<Json>& rows, const ExportSettings& settings);

}  // namespace fake
