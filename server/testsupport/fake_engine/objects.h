// The fake engine's objects, each a view of the catalogue (catalogue.h) opened anew on
// every call that hands one out, as the engine creates a new object per call. Editors keep
// their changes in memory until their WriteDB, as the engine's do.
#pragma once

#include <lodebase/columns.h>
#include <lodebase/exchange.h>
#include <lodebase/projects.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// Each answers null when the catalogue has no such object.
lode::Ref<IGeoProjectEditor> OpenProject(const GUID& id);
lode::Ref<IGeoProject> OpenTechProject(int32_t key);
lode::Ref<IGeoProjects> OpenProjectList(bool technical);
lode::Ref<IGeoTableEditor> OpenTable(const GUID& id);
lode::Ref<IGeoColumnEditor> OpenColumn(const GUID& tableId, const GUID& columnId);
// A project's component column (a column without a table).
lode::Ref<IGeoColumnEditor> OpenComponent(const GUID& projectId, const GUID& columnId);
lode::Ref<IGeoConnectDB> NewSession();
lode::Ref<IGeoFilter> NewFilterObject();
// A table check of that number on the table (check.cpp).
lode::Ref<IGeoTableCheck> NewCheckObject(const GUID& tableId, int32_t number);
struct RowFilter;
// The settings of a filter NewFilterObject made, nullopt for another object.
std::optional<RowFilter> RowFilterOf(IGeoFilter* filter);
lode::Ref<ICSVImport> NewCsvImportObject();
// A CSV exporter whose settings the table's Export reads (csv_export.h).
lode::Ref<ICSVExport> NewCsvExportObject();
// What a CSV importer NewCsvImportObject made was told; nullopt for another object.
struct CsvImportSettings {
  std::string file;
  char delimiter = ';', quote = '"';
  std::vector<std::pair<std::string, std::string>> links;  // source, receiver
  int32_t onError = 0;
};
std::optional<CsvImportSettings> CsvImportOf(ICSVImport* importer);
// The first records of the importer's file split into cells (none when it cannot be read).
std::vector<std::vector<std::string>> ReadCsvRecords(const CsvImportSettings& settings, size_t records);

// ODBC sources (odbc.cpp): the data source name a kind-3 session connects to; its tables are
// those of the catalogue's project of that name.
inline constexpr char kOdbcSource[] = "fake_src";
lode::Ref<IGeoODBC> NewOdbcList();
lode::Ref<IODBCImport> NewOdbcImportObject();
struct OdbcImportSettings {
  std::string table, condition;
  std::vector<std::pair<std::string, std::string>> links;  // source, receiver
};
std::optional<OdbcImportSettings> OdbcImportOf(IODBCImport* importer);
// A source table by the name the source lists (its DB name): exactly, else without regard
// to letter case.
std::optional<GUID> SourceTableByName(const std::string& name);
// Kind-3 sessions connected and not yet disconnected.
void CountOdbcSession(int32_t change);
int32_t OpenOdbcSessions();

}  // namespace fake
