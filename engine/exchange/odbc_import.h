// The ODBC importer (TODBCImport): stages the rows of one table of an ODBC source in the
// import base's staging table under the source's own column names, for the table's ODBC
// import. One object for IODBCImport and ISystemODBCImport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/iface/querybuilder.h"
#include "exchange/import.h"

namespace lode::engine {

class TODBCImportCore : public TImport {
 public:
  std::u16string SourceTable;
  std::u16string SQLFilter;

  void SetTableName(std::u16string_view name);
  void SetFilterText(std::u16string_view text);
  HRESULT CheckSettings(std::u16string& msg);
  HRESULT Load();

  // The staged text of field (a position in TableHeader) for a source value: a NULL stays
  // NULL (nullopt), a default column gives its supplied value (or the text NULL), a
  // floating-point field takes the decimal separator for every ",".
  std::optional<std::string> StagedValue(size_t field, bool null, std::string_view text, bool floating) const;

 protected:
  explicit TODBCImportCore(IQueryBuilder* connector);

 private:
  ComPtr<IQueryBuilder> connector_;
};

class TODBCImport final : public ImportSlots<GeoCommonImpl<TODBCImportCore, ISystemODBCImport>> {
 public:
  explicit TODBCImport(IQueryBuilder* connector) : ImportSlots(connector) {}

  void TableName(const char16_t* name) override;
  void SetSQLFilter(const char16_t* text) override;
  HRESULT LoadFromODBC() override;
  HRESULT Check(std::u16string& msg) override;
};

}  // namespace lode::engine
