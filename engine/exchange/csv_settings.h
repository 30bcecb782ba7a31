// The CSV settings (TCSVSettings): how a delimited text file is read or written, and the
// column links between the file and an engine table. The common base of the importers and
// the exporter; the slots are a template over the object's interface branches, so each
// class that adds branches takes them whole (see core/object/com_object.h).
#pragma once

#include <string>
#include <string_view>

#include "core/object/geo_object.h"
#include "lodebase/exchange.h"

namespace lode::engine {

class TCSVSettings : public TGeoCommonInterface {
 public:
  // Encoding codes, the same for reading and writing.
  static constexpr int32_t kUtf8 = 1;
  static constexpr int32_t kUtf16Le = 2;
  static constexpr int32_t kAnsi = 3;

  char DecimalSeparator = '.';
  std::string FileName;
  char Delimiter = ';';
  bool HasHeader = true;
  int32_t Encoding = kUtf8;
  char16_t OpenQuote = u'"';
  char16_t CloseQuote = u'"';
  TGeoArrayWidestring SourceColumns;
  TGeoArrayWidestring ReceiverColumns;
  TGeoArrayWidestring TableColumns;
  TGeoArrayWidestring DefaultColumns;
  TGeoArrayWidestring DefaultValues;
  TGeoArrayWidestring CodeColumns;
  TGeoArrayBoolean CodeFlags;
  std::u16string AutoincrementColumn;
  bool LocalXYZ = false;

  void SetFileNameText(std::u16string_view name);
  void SetEncodingCode(uint8_t code) { Encoding = code >= kUtf8 && code <= kAnsi ? code : kUtf8; }
  // "" gives '"' for both; one or two characters the first for both; more the first to
  // open and the third to close.
  void SetQuotesText(std::u16string_view quotes);
  void SetLocalXYZValue(bool value);
  // The exporter's link: refused (the last error says why) when either name already
  // stands on either side of a link.
  void AddSettingsLink(std::u16string_view source, std::u16string_view receiver);
  // The first flag given for a column stays; a second one is refused.
  void AddSettingsCodeColumn(std::u16string_view column, bool value);

  // Logs at the error kind and keeps the text as the last error.
  void Refuse(const std::string& text);

 protected:
  explicit TCSVSettings(ComObject* owner = nullptr) : TGeoCommonInterface(owner) {}
};

// Slots 4 to 12 of ICSVSettings. Impl is GeoCommonImpl<Core, Branches...> with a Core
// derived from TCSVSettings.
template <class Impl>
class CSVSettingsSlots : public Impl {
 public:
  using Impl::Impl;

  void CSVFile(const char16_t* fileName) override {
    GuardVoid(this, "TCSVSettings.CSVFile", [&] { this->SetFileNameText(View(fileName)); });
  }
  void SetDelimiter(char delimiter) override { this->Delimiter = delimiter; }
  void SetHasHeader(bool value) override { this->HasHeader = value; }
  void SetDecimalSeparator(char separator) override { this->DecimalSeparator = separator; }
  void SetEncoding(uint8_t code) override { this->SetEncodingCode(code); }
  void SetQuotes(const char16_t* quotes) override {
    GuardVoid(this, "TCSVSettings.SetQuotes", [&] { this->SetQuotesText(View(quotes)); });
  }
  void SetColumnsName(const char16_t* sourceColumn, const char16_t* receiverColumn) override {
    GuardVoid(this, "TCSVSettings.SetColumnsName",
              [&] { this->AddSettingsLink(View(sourceColumn), View(receiverColumn)); });
  }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    GuardVoid(this, "TCSVSettings.SetColumnIsCode", [&] { this->AddSettingsCodeColumn(View(column), value); });
  }
  void SetLocalXYZ(bool value) override {
    GuardVoid(this, "TCSVSettings.SetLocalXYZ", [&] { this->SetLocalXYZValue(value); });
  }
};

}  // namespace lode::engine
