// The CSV exporter: every setter journaled with its arguments ("SetDelimiter(59)"), the
// settings kept for the table's Export, which writes the selected rows as the engine does:
// the header of the column names, texts and list values quoted (quote characters doubled),
// numbers bare, NULLs empty, lines ended by CR LF, in UTF-8, UTF-16 LE with its byte-order
// mark or CP1251 ("?" for a character it lacks), through a new file renamed over the target.
#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "csv_export.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

// Keeps each setter's value in settings_ for WriteExport to read through ExportSettingsOf and
// journals each setter with its argument; the getters hand those values back.
class FakeCsvExport final : public Object<ISystemCSVExport> {
 public:
  void CSVFile(const char16_t* name) override {
    settings_.file = U8(name);
    Record("CSVFile(" + settings_.file + ")");
  }
  void SetDelimiter(char delimiter) override {
    settings_.delimiter = delimiter;
    // Cast to unsigned char so a byte above 127 journals as 128 to 255, not negative; ';' journals
    // as 59.
    Record("SetDelimiter(" + std::to_string(static_cast<unsigned char>(delimiter)) + ")");
  }
  void SetHasHeader(bool value) override {
    settings_.header = value;
    Record(std::string("SetHasHeader(") + (value ? "true" : "false") + ")");
  }
  void SetDecimalSeparator(char separator) override {
    settings_.separator = separator;
    Record("SetDecimalSeparator(" + std::to_string(static_cast<unsigned char>(separator)) + ")");
  }
  void SetEncoding(uint8_t code) override {
    settings_.encoding = code;
    Record("SetEncoding(" + std::to_string(code) + ")");
  }
  // One character is both quotes; otherwise the first and the third.
  void SetQuotes(const char16_t* quotes) override {
    const std::u16string text(lode::View(quotes));
    if (!text.empty()) {
      settings_.open = text[0];
      // A single quote character gives both quotes, a two-character text uses its first for both;
      // an empty text keeps the old quotes but is still journaled.
      settings_.close = text.size() < 3 ? text[0] : text[2];
    }
    Record("SetQuotes(" + U8(quotes) + ")");
  }
  // A column named twice is taken once, as the engine's settings refuse the second.
  void SetColumnsName(const char16_t* source, const char16_t* receiver) override {
    Record("SetColumnsName(" + U8(source) + "," + U8(receiver) + ")");
    const std::u16string name(lode::View(receiver));
    // This check is exact, while ExportRefusal and WriteExport match names to table columns after
    // Upper.
    for (const std::u16string& known : receivers_)
      if (known == name) return;
    receivers_.push_back(name);
    settings_.columns.push_back(U8(receiver));
  }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    Record("SetColumnIsCode(" + U8(column) + "," + (value ? "true" : "false") + ")");
    // Stored inverted: code false means the list value is written as its item's name, as Cell
    // reads it.
    settings_.asName[U8(column)] = !value;
  }
  void SetLocalXYZ(bool value) override {
    settings_.local = value;
    Record(std::string("SetLocalXYZ(") + (value ? "true" : "false") + ")");
  }
  void GetCSVFile(LbStr* name) override { *name = NewString(settings_.file); }
  const lode::engine::TGeoArrayWidestring& GetReceiverColumns() override { return receivers_; }
  char GetDelimiter() override { return settings_.delimiter; }
  char GetDecimalSeparator() override { return settings_.separator; }
  uint8_t GetEncoding() override { return settings_.encoding; }
  bool GetHasHeader() override { return settings_.header; }
  bool GetLocalXYZ() override { return settings_.local; }
  HRESULT GetColumnIsCode(const char16_t* column, bool* asName) override {
    const auto it = settings_.asName.find(U8(column));
    // A column never set gives S_FALSE and leaves *asName unchanged.
    if (it == settings_.asName.end()) return S_FALSE;
    *asName = it->second;
    return S_OK;
  }
  // Rebuilt as open, space, close, so a single quote character set earlier reads back as three
  // characters.
  void GetQuotes(LbStr* text) override { *text = NewString(U8(std::u16string{settings_.open, u' ', settings_.close})); }

  const ExportSettings& settings() const { return settings_; }

 private:
  // A Call that ends at once: the setter is journaled and counted, and a one-shot script for that
  // op is used up, but its answer is ignored.
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TCSVExport"; }

  ExportSettings settings_;
  lode::engine::TGeoArrayWidestring receivers_;
};

// Works in UTF-16 so a quote outside ASCII compares as one character; with double-quote quotes,
// a"b becomes "a""b".
std::string Quoted(const std::string& text, const ExportSettings& s) {
  std::u16string r(1, s.open);
  for (char16_t c : U16(text)) {
    r.push_back(c);
    if (c == s.open || c == s.close) r.push_back(c);
  }
  r.push_back(s.close);
  return U8(r);
}

// "%.15G" with the exponent bare ("1E20", "1E-5") and the separator for the point.
std::string Number(double value, char separator) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15G", value);
  std::string r;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '.') {
      // 0.5 with separator ',' is written 0,5.
      r += separator;
    } else if (text[i] == 'E') {
      r += 'E';
      size_t j = i + 1;
      // Drops a plus sign, keeps a minus, then skips leading exponent zeros but never the last
      // digit: 1E+20 becomes 1E20, 1E-05 becomes 1E-5.
      if (text[j] == '+') ++j;
      if (text[j] == '-') r += text[j++];
      while (text[j] == '0' && text[j + 1] != '\0') ++j;
      r += text + j;
      break;
    } else {
      r += text[i];
    }
  }
  return r;
}

// Unix seconds as "DD.MM.YYYY HH:MM:SS", the time left out at midnight.
std::string DateTime(int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  // gmtime_r reads the seconds as UTC; a value it cannot convert gives an empty cell.
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  char text[72];  // room for every field at any int: a year past 9999 is written whole
  // 86400 gives 02.01.1970; 90061 gives 02.01.1970 01:01:01.
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  else
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Cell(const Column& c, const Json& value, const ExportSettings& s) {
  const bool null = value.is_null();
  // List values are always quoted: null or non-numeric gives an empty quoted pair; with code false
  // the name of the item with that number, or empty quotes when none has it; otherwise the number
  // itself, so 3 becomes "3".
  if (c.group == ggColListValue) {
    if (null || !value.is_number()) return Quoted("", s);
    const int32_t n = value.get<int32_t>();
    const auto asName = s.asName.find(c.dbName);
    if (asName != s.asName.end() && asName->second) {
      for (const Item& item : c.items)
        if (item.num == n) return Quoted(item.name, s);
      return Quoted("", s);
    }
    return Quoted(std::to_string(n), s);
  }
  // A null is empty for every type except a boolean column, which writes 0.
  if (null) return c.typeData == gtdString ? "" : c.typeData == gtdBool ? "0" : "";
  switch (c.typeData) {
    case gtdInteger: return value.is_number() ? std::to_string(value.get<int64_t>()) : "";
    case gtdDouble:
      // NaN and infinities are written as empty cells.
      return value.is_number() && std::isfinite(value.get<double>()) ? Number(value.get<double>(), s.separator) : "";
    // Anything but a JSON true, a number included, writes 0.
    case gtdBool: return value.is_boolean() && value.get<bool>() ? "1" : "0";
    case gtdDatetime: return value.is_number() ? DateTime(value.get<int64_t>()) : "";
    // A value of the wrong JSON type leaves the cell empty, not quoted.
    default: return value.is_string() ? Quoted(value.get<std::string>(), s) : "";
  }
}

std::string Encoded(const std::string& utf8, uint8_t encoding) {
  // Encoding 2 writes each UTF-16 unit low byte first; WriteExport adds the byte-order mark.
  if (encoding == 2) {
    std::string r;
    for (char16_t c : U16(utf8)) {
      r += static_cast<char>(c & 0xFF);
      r += static_cast<char>(c >> 8);
    }
    return r;
  }
  // Any code other than 2 and 3 leaves the UTF-8 text as it is.
  if (encoding != 3) return utf8;
  iconv_t cd = ::iconv_open("CP1251", "UTF-8");
  std::string r;
  // Each character is converted alone, so one CP1251 lacks becomes a single ? while the rest still
  // convert; if iconv_open failed, every character becomes ?.
  for (char16_t c : U16(utf8)) {
    std::string one = U8(std::u16string(1, c));
    char out[8];
    char* in = one.data();
    size_t inLeft = one.size(), outLeft = sizeof out;
    char* o = out;
    if (cd == reinterpret_cast<iconv_t>(-1) || ::iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1))
      r += '?';
    else
      r.append(out, o);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
  return r;
}

}  // namespace

lode::Ref<ICSVExport> NewCsvExportObject() { return lode::Ref<ICSVExport>::Adopt(new FakeCsvExport()); }

std::optional<ExportSettings> ExportSettingsOf(ICSVExport* exporter) {
  // Only objects made by NewCsvExportObject pass the cast; the settings come back as a copy.
  if (const auto* fake = dynamic_cast<const FakeCsvExport*>(exporter)) return fake->settings();
  return std::nullopt;
}

std::string ExportRefusal(const Table& table, const ExportSettings& settings) {
  // Columns are checked in settings order and the first missing one is reported, names compared
  // after Upper.
  for (const std::string& name : settings.columns) {
    bool found = false;
    for (const Column& c : table.columns) found = found || Upper(c.dbName) == Upper(name);
    if (!found) return "TGeoTableEditor.Export: column does not exist: " + name + ". E_SEQUENCE_OPERATIONS";
  }
  return "";
}

bool WriteExport(const Table& table, const std::vector<Json>& rows, const ExportSettings& s) {
  std::vector<const Column*> columns;
  // Columns follow the order set through SetColumnsName, not the table's order.
  for (const std::string& name : s.columns)
    for (const Column& c : table.columns)
      if (Upper(c.dbName) == Upper(name)) columns.push_back(&c);
  // The delimiter byte is read as unsigned and made one UTF-16 character, so ';' stays ';' and a
  // byte above 127 becomes two UTF-8 bytes.
  const std::string delimiter = U8(std::u16string(1, static_cast<unsigned char>(s.delimiter)));
  std::string text;
  // With no matching column the text stays empty, header included, and that empty file still
  // replaces the target.
  if (!columns.empty()) {
    if (s.header) {
      std::string header;
      // The header writes every set name as given, matched or not.
      for (size_t i = 0; i < s.columns.size(); ++i) header += (i ? delimiter : "") + Quoted(s.columns[i], s);
      text += header + "\r\n";
    }
    for (const Json& row : rows) {
      std::string line;
      for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = *columns[i];
        // A row without the column's key is written as a null.
        line += (i ? delimiter : "") + Cell(c, row.contains(c.dbName) ? row.at(c.dbName) : Json(), s);
      }
      text += line + "\r\n";
    }
  }
  std::string bytes = Encoded(text, s.encoding);
  // The byte-order mark goes only before a non-empty UTF-16 text.
  if (s.encoding == 2 && !columns.empty()) bytes.insert(0, "\xFF\xFE");
  // Writing a side file and renaming it keeps the target whole if writing fails; a failed rename
  // removes the side file and returns false.
  const std::string part = s.file + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << bytes;
    // Returning here, before the rename, leaves the target untouched.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, s.file, ec);
  if (ec) std::filesystem::remove(part, ec);
  return !ec;
}

}  // namespace fake
