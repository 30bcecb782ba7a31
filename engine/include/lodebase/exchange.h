// CSV and ODBC import, CSV export and table checks.
#pragma once

#include <cerrno>
#include <cstdlib>

#include "lodebase/arrays.h"
#include "lodebase/base.h"

// The environment variable a host sets, before any import, for the longest record the CSV
// importer reads: whole characters (a record is a line, with the lines a quoted cell goes on
// over), 1 to kMaxCsvLineLimit; unset or anything else, kDefaultCsvLineLimit. A longer record
// fails the read: Preview answers "{}" with a last error that begins with kCsvLineTooLong
// followed by the record's line number, and a load fails.
inline constexpr char kCsvLineLimitVariable[] = "LODEBASE_CSV_LINE_LIMIT";
inline constexpr int64_t kDefaultCsvLineLimit = 16 * 1024 * 1024;
inline constexpr int64_t kMaxCsvLineLimit = int64_t{1} << 30;
inline constexpr char kCsvLineTooLong[] = "TCSVImport.Preview: the record of line ";

// The environment variable a host sets, before any preview, for the longest preview text the
// CSV importer writes: bytes of its UTF-8 text, 1 to kMaxCsvPreviewLimit; unset or anything
// else, kDefaultCsvPreviewLimit. A longer preview fails before any of it is written: Preview
// answers "{}" with a last error that begins with kCsvPreviewTooLong followed by the bound
// and " bytes".
inline constexpr char kCsvPreviewLimitVariable[] = "LODEBASE_CSV_PREVIEW_LIMIT";
inline constexpr int64_t kDefaultCsvPreviewLimit = 64 * 1024 * 1024;
inline constexpr int64_t kMaxCsvPreviewLimit = int64_t{1} << 30;
inline constexpr char kCsvPreviewTooLong[] = "TCSVImport.Preview: the preview is longer than ";

// A file of fewer than four bytes has no room for the byte-order check: Preview answers "{}"
// with a last error that begins with this text.
inline constexpr char kCsvFileTooShort[] = "TCSVImport.Preview: the file holds fewer than four bytes";

// The whole number text stands for when it is one from 1 to most; fallback otherwise (null,
// empty, anything else).
inline int64_t CsvBoundOf(const char* text, int64_t fallback, int64_t most) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno || *end || value < 1 || value > most) return fallback;
  return value;
}

// The bound that the value of kCsvLineLimitVariable (null when unset) stands for.
inline int64_t CsvLineLimitOf(const char* text) { return CsvBoundOf(text, kDefaultCsvLineLimit, kMaxCsvLineLimit); }

// The bound that the value of kCsvPreviewLimitVariable (null when unset) stands for.
inline int64_t CsvPreviewLimitOf(const char* text) {
  return CsvBoundOf(text, kDefaultCsvPreviewLimit, kMaxCsvPreviewLimit);
}

// How a delimited text file is read or written; the base of importers and exporters.
struct ICSVSettings : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("B7E8BC93-E296-40B4-A4CC-7E3600CEC76A");

  /* 4 */ virtual void CSVFile(const char16_t* fileName) = 0;
  /* 5 */ virtual void SetDelimiter(char delimiter) = 0;
  /* 6 */ virtual void SetHasHeader(bool value) = 0;
  /* 7 */ virtual void SetDecimalSeparator(char separator) = 0;
  /* 8 */ virtual void SetEncoding(uint8_t code) = 0;  // 1 UTF-8, 2 UTF-16 LE, 3 ANSI
  /* 9 */ virtual void SetQuotes(const char16_t* quotes) = 0;
  /* 10 */ virtual void SetColumnsName(const char16_t* sourceColumn, const char16_t* receiverColumn) = 0;
  /* 11 */ virtual void SetColumnIsCode(const char16_t* column, bool value) = 0;
  /* 12 */ virtual void SetLocalXYZ(bool value) = 0;

 protected:
  ~ICSVSettings() = default;
};

struct ICSVImport : ICSVSettings {
  using Parent = ICSVSettings;
  static constexpr GUID kIid = lode::MakeGuid("DDD914D8-21C5-433B-BE3A-B41AA3646490");

  /* 13 */ virtual int32_t GetRowCount() = 0;
  /* 14 */ virtual void Preview(int32_t rows, int32_t format, LbStr* text) = 0;
  /* 15 */ virtual void SetColumnAutoincrement(const char16_t* column) = 0;
  /* 16 */ virtual void SetColumnDefaultValue(const char16_t* column) = 0;
  /* 17 */ virtual void SetOnError(uint8_t mode) = 0;  // 1 stop, 2 replace, 3 skip

 protected:
  ~ICSVImport() = default;
};

// Export settings; slots 13..21 are read by the table's export (engine-internal).
struct ICSVExport : ICSVSettings {
  using Parent = ICSVSettings;
  static constexpr GUID kIid = lode::MakeGuid("88B309C0-BE63-4E4D-8CA4-3F09E3D799F1");

  /* 13 */ virtual void GetCSVFile(LbStr* name) = 0;
  /* 14 */ virtual const lode::engine::TGeoArrayWidestring& GetReceiverColumns() = 0;
  /* 15 */ virtual char GetDelimiter() = 0;
  /* 16 */ virtual char GetDecimalSeparator() = 0;
  /* 17 */ virtual uint8_t GetEncoding() = 0;
  /* 18 */ virtual bool GetHasHeader() = 0;
  /* 19 */ virtual bool GetLocalXYZ() = 0;
  /* 20 */ virtual HRESULT GetColumnIsCode(const char16_t* column, bool* asName) = 0;
  /* 21 */ virtual void GetQuotes(LbStr* text) = 0;

 protected:
  ~ICSVExport() = default;
};

// The same method table as ICSVExport under a second, engine-internal identifier.
struct ISystemCSVExport : ICSVExport {
  using Parent = ICSVExport;
  static constexpr GUID kIid = lode::MakeGuid("69802D48-4C56-44AE-A0D5-4378EF9FFB24");

 protected:
  ~ISystemCSVExport() = default;
};

struct IODBCImport : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("DDD914D8-21C5-433B-BE3A-B41AA3646445");

  /* 4 */ virtual int32_t GetRowCount() = 0;
  /* 5 */ virtual void TableName(const char16_t* name) = 0;
  /* 6 */ virtual void SetSQLFilter(const char16_t* text) = 0;
  /* 7 */ virtual void SetColumnsName(const char16_t* sourceColumn, const char16_t* tableColumn) = 0;
  /* 8 */ virtual void SetColumnAutoincrement(const char16_t* column) = 0;
  /* 9 */ virtual void SetColumnDefaultValue(const char16_t* column) = 0;
  /* 10 */ virtual void SetOnError(uint8_t mode) = 0;
  /* 11 */ virtual void SetColumnIsCode(const char16_t* column, bool value) = 0;
  /* 12 */ virtual void SetLocalXYZ(bool value) = 0;

 protected:
  ~IODBCImport() = default;
};

// One of the nine data checks of a table.
struct IGeoTableCheck : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  static constexpr GUID kIid = lode::MakeGuid("802E5984-B791-4391-9DEC-BE3E014CCA1B");

  /* 4 */ virtual void SetCheckDouble(double value) = 0;
  /* 5 */ virtual void SetCheckInteger(int32_t value) = 0;
  /* 6 */ virtual HRESULT SetCheckColumn(const GUID& columnId) = 0;
  /* 7 */ virtual void SetCheckComponent(const GUID& columnId, const GUID& tableId) = 0;
  /* 8 */ virtual HRESULT RunCheck() = 0;
  /* 9 */ virtual HRESULT Reserved() = 0;  // S_FALSE in every check
  /* 10 */ virtual HRESULT GetResult(LbStr* text) = 0;  // compact JSON
  /* 11 */ virtual HRESULT GetResultJson(LbStr* text) = 0;  // formatted JSON

 protected:
  ~IGeoTableCheck() = default;
};
