// The import base (TImport) of the CSV and ODBC importers: the links with import meaning
// (table side lower-cased, file side trimmed, a column linked again takes the new source
// rather than being refused, one source may feed several columns), the autoincrement,
// default and code columns, the on-error mode, and the importer's private staging
// database, SQLite in memory, whose transaction opens with the importer and is never
// committed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lode/db/sqlite_connection.h"
#include "core/iface/system.h"
#include "exchange/csv_settings.h"

namespace lode::engine {

class TImport : public TCSVSettings {
 public:
  // The table the load stages the source rows in, every column TEXT.
  static constexpr char kStagingTable[] = "tblMEMORY";
  // A staging column beside the linked ones: why a record failed to read, NULL for a sound
  // one. No table column has a blank in its name.
  static constexpr std::u16string_view kRecordFaultColumn = u"lode record fault";

  TGeoArrayWidestring TableHeader;
  int32_t RowCount = -1;
  uint8_t OnError = 1;

  void AddImportLink(std::u16string_view source, std::u16string_view tableColumn);
  // The table column of link as the caller wrote it, before lower-casing; empty for none.
  std::u16string_view WrittenColumn(size_t link) const;
  void SetAutoincrement(std::u16string_view column);
  void AddDefaultColumn(std::u16string_view column);
  void AddImportCodeColumn(std::u16string_view column, bool value);
  // Links source to the column and supplies its default value; refused for a column
  // already linked.
  void AddLinkWithDefault(std::u16string_view source, std::u16string_view tableColumn, std::u16string_view value);
  HRESULT AutoincrementOut(std::u16string& name) const;
  HRESULT IsDefaultColumn(std::u16string_view column) const;

  // The staging database; null when it failed to open at creation.
  const std::shared_ptr<db::SqliteConnection>& Staging() const { return staging_; }
  // The cursor over the staged rows, started again before the first row; null before a
  // load.
  db::SqliteStatement* StagedRows();

 protected:
  explicit TImport(ComObject* owner = nullptr);
  ~TImport() override;

  // The cursor over the staging table, prepared by a successful load.
  std::unique_ptr<db::SqliteStatement> rows_;

 private:
  void ConnectToSQLite();

  std::shared_ptr<db::SqliteConnection> staging_;
  TGeoArrayWidestring writtenColumns_;  // parallel to TableColumns
};

// Trimmed of leading and trailing characters up to the blank (controls included).
std::u16string_view TrimText(std::u16string_view text);

// The slots TImport answers on both importer interfaces. Impl is GeoCommonImpl (or
// CSVSettingsSlots over it) with a Core derived from TImport.
template <class Impl>
class ImportSlots : public Impl {
 public:
  using Impl::Impl;

  void SetColumnsName(const char16_t* sourceColumn, const char16_t* tableColumn) override {
    GuardVoid(this, "TImport.SetColumnsName", [&] { this->AddImportLink(View(sourceColumn), View(tableColumn)); });
  }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    GuardVoid(this, "TImport.SetColumnIsCode", [&] { this->AddImportCodeColumn(View(column), value); });
  }
  void SetLocalXYZ(bool value) override {
    GuardVoid(this, "TImport.SetLocalXYZ", [&] { this->SetLocalXYZValue(value); });
  }
  int32_t GetRowCount() override { return this->RowCount; }
  void SetColumnAutoincrement(const char16_t* column) override {
    GuardVoid(this, "TImport.SetColumnAutoincrement", [&] { this->SetAutoincrement(View(column)); });
  }
  void SetColumnDefaultValue(const char16_t* column) override {
    GuardVoid(this, "TImport.SetColumnDefaultValue", [&] { this->AddDefaultColumn(View(column)); });
  }
  void SetOnError(uint8_t mode) override { this->OnError = mode; }
  db::SqliteStatement* GetDataSet() override { return this->StagedRows(); }
  char GetDecimalSeparator() override { return this->DecimalSeparator; }
  const TGeoArrayWidestring& GetSource() override { return this->SourceColumns; }
  const TGeoArrayWidestring& GetColumns() override { return this->TableColumns; }
  const TGeoArrayWidestring& GetDefaultColumns() override { return this->DefaultColumns; }
  HRESULT GetColumnAutoincrement(std::u16string& name) override {
    name.clear();
    return GuardHr(this, "TImport.GetColumnAutoincrement", [&] { return this->AutoincrementOut(name); });
  }
  HRESULT IsColumnDefaultValue(std::u16string_view column) override {
    return GuardHr(this, "TImport.IsColumnDefaultValue", [&] { return this->IsDefaultColumn(column); });
  }
  uint8_t GetOnError() override { return this->OnError; }
  const TGeoArrayWidestring& GetTableHeader() override { return this->TableHeader; }
  void SetColumnsNameDefaultValue(std::u16string_view sourceColumn, std::u16string_view tableColumn,
                                  std::u16string_view tableColumnValue) override {
    GuardVoid(this, "TImport.SetColumnsNameDefaultValue",
              [&] { this->AddLinkWithDefault(sourceColumn, tableColumn, tableColumnValue); });
  }
  const TGeoArrayWidestring& GetCodeColumns() override { return this->CodeColumns; }
  const TGeoArrayBoolean& GetCodeFlags() override { return this->CodeFlags; }
  bool GetLocalXYZ() override { return this->LocalXYZ; }
};

}  // namespace lode::engine
