// The CSV importer: every setter journaled with its arguments ("SetDelimiter(59)"); Preview
// reads the file's first lines as UTF-8 and splits them at the delimiter (quotes kept
// together, doubled quotes one quote) into the engine's five layouts, or answers a script's
// message as its text.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "catalogue.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

std::vector<std::string> SplitCells(const std::string& line, char delimiter, char quote) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0 && c == quote) {
      if (quoted && i + 1 < line.size() && line[i + 1] == quote) {
        cells.back() += quote;
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && delimiter != 0 && c == delimiter) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// The first of the first lines of a file longer than the engine's bound (characters, as
// kCsvLineLimitVariable sets it); 0 when none is.
int32_t LongLine(const std::string& file, size_t lines) {
  const auto bound = static_cast<size_t>(CsvLineLimitOf(std::getenv(kCsvLineLimitVariable)));
  std::ifstream in(file, std::ios::binary);
  std::string line;
  for (size_t i = 1; i <= lines && std::getline(in, line); ++i) {
    const auto characters = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<size_t>(characters) > bound) return static_cast<int32_t>(i);
  }
  return 0;
}

// The engine's preview text style: "{ ", " : ", ", ", " }", arrays "[", ", ", "]".
void AppendSpaced(std::string& out, const Json& value) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      out += first ? "" : ", ";
      first = false;
      AppendSpaced(out, Json(key));
      out += " : ";
      AppendSpaced(out, member);
    }
    out += " }";
  } else if (value.is_array()) {
    out += "[";
    for (size_t i = 0; i < value.size(); ++i) {
      out += i == 0 ? "" : ", ";
      AppendSpaced(out, value[i]);
    }
    out += "]";
  } else if (value.is_string()) {
    out += '"';
    for (const char c : value.get<std::string>()) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 32) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
          } else {
            out += c;
          }
      }
    }
    out += '"';
  } else {
    out += value.dump();
  }
}

Json CellObject(const std::vector<std::string>& row) {
  Json o = Json::object();
  for (size_t j = 0; j < row.size(); ++j) o["col" + std::to_string(j)] = row[j];
  return o;
}

// The five layouts of a preview of records (the header first).
std::string PreviewText(std::vector<std::vector<std::string>> grid, int32_t format) {
  if (format < 0 || format > 4) return "{}";
  size_t columns = 0;
  for (const auto& row : grid) columns = std::max(columns, row.size());
  for (auto& row : grid) row.resize(columns, "-");
  if (!grid.empty()) {
    int k = 0;
    for (std::string& cell : grid[0])
      if (cell == "-") cell = "ОШИБКА" + std::to_string(++k);
  }
  Json preview = Json::object();
  preview["RowCount"] = format == 0 ? columns : grid.size();
  Json data = format >= 3 ? Json::array() : Json::object();
  for (size_t i = 0; i < grid.size(); ++i) {
    switch (format) {
      case 1: data["row" + std::to_string(i + 1)] = grid[i]; break;
      case 2: data[std::to_string(i)] = CellObject(grid[i]); break;
      case 3: data.push_back(grid[i]); break;
      case 4: data.push_back(CellObject(grid[i])); break;
      default: break;
    }
  }
  if (format == 0)
    for (size_t c = 0; c < columns; ++c) {
      Json column = Json::array();
      for (const auto& row : grid) column.push_back(row[c]);
      data["col" + std::to_string(c + 1)] = std::move(column);
    }
  preview["Data"] = std::move(data);
  std::string out;
  AppendSpaced(out, preview);
  return out;
}

class FakeCsvImport final : public Object<ICSVImport> {
 public:
  void CSVFile(const char16_t* name) override {
    file_ = U8(name);
    Record("CSVFile(" + file_ + ")");
  }
  void SetDelimiter(char delimiter) override {
    delimiter_ = delimiter;
    Record("SetDelimiter(" + std::to_string(static_cast<unsigned char>(delimiter)) + ")");
  }
  void SetHasHeader(bool value) override { Record(std::string("SetHasHeader(") + (value ? "true" : "false") + ")"); }
  void SetDecimalSeparator(char separator) override {
    Record("SetDecimalSeparator(" + std::to_string(static_cast<unsigned char>(separator)) + ")");
  }
  void SetEncoding(uint8_t code) override { Record("SetEncoding(" + std::to_string(code) + ")"); }
  void SetQuotes(const char16_t* quotes) override {
    const std::string text = U8(quotes);
    quote_ = text.empty() ? '"' : text.front();
    Record("SetQuotes(" + text + ")");
  }
  void SetColumnsName(const char16_t* source, const char16_t* receiver) override {
    Record("SetColumnsName(" + U8(source) + "," + U8(receiver) + ")");
    std::lock_guard lock(mutex_);
    links_.emplace_back(U8(source), U8(receiver));
  }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    Record("SetColumnIsCode(" + U8(column) + "," + (value ? "true" : "false") + ")");
  }
  void SetLocalXYZ(bool value) override { Record(std::string("SetLocalXYZ(") + (value ? "true" : "false") + ")"); }
  int32_t GetRowCount() override {
    Unused("GetRowCount");
    return 0;
  }
  // The header line and rows records in the layout, written as the engine writes a
  // preview: the grid as wide as the widest record, "-" where a record is shorter
  // ("ОШИБКА<k>" in the header), "{}" for another layout; "{}" with the engine's last error
  // for a file of fewer than four bytes, a line or a text past the engine's bounds.
  void Preview(int32_t rows, int32_t format, LbStr* text) override {
    *text = nullptr;
    Call call("Preview(" + std::to_string(rows) + "," + std::to_string(format) + ")");
    if (call.answer()) {  // a text, or none with a last error as a failure inside the engine gives
      if (!call.answer()->error.empty()) SetLastError(call.answer()->error);
      *text = call.answer()->message.empty() ? nullptr : NewString(call.answer()->message);
      return;
    }
    const CsvImportSettings read = settings();
    std::ifstream in(read.file, std::ios::binary | std::ios::ate);
    if (!in) {  // the engine's preview fails inside
      *text = NewString("{}");
      return;
    }
    if (in.tellg() < 4) {  // no room for the byte-order check
      SetLastError(std::string(kCsvFileTooShort) + ": " + read.file);
      *text = NewString("{}");
      return;
    }
    const size_t records = static_cast<size_t>(std::max(0, rows)) + 1;
    // A line longer than the engine's bound fails the preview as the engine's does.
    if (const int32_t line = LongLine(read.file, records)) {
      SetLastError(kCsvLineTooLong + std::to_string(line) + " is longer than the bound");
      *text = NewString("{}");
      return;
    }
    const std::string preview = PreviewText(ReadCsvRecords(read, records), format);
    // So does a text past the engine's preview bound.
    if (const int64_t bound = CsvPreviewLimitOf(std::getenv(kCsvPreviewLimitVariable));
        static_cast<int64_t>(preview.size()) > bound) {
      SetLastError(kCsvPreviewTooLong + std::to_string(bound) + " bytes");
      *text = NewString("{}");
      return;
    }
    *text = NewString(preview);
  }
  void SetColumnAutoincrement(const char16_t* column) override { Record("SetColumnAutoincrement(" + U8(column) + ")"); }
  void SetColumnDefaultValue(const char16_t* column) override { Record("SetColumnDefaultValue(" + U8(column) + ")"); }
  void SetOnError(uint8_t mode) override {
    Record("SetOnError(" + std::to_string(mode) + ")");
    std::lock_guard lock(mutex_);
    onError_ = mode;
  }

  CsvImportSettings settings() const {
    std::lock_guard lock(mutex_);
    return {file_, delimiter_, quote_, links_, onError_};
  }

 private:
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TCSVImport"; }
  mutable std::mutex mutex_;
  std::string file_;
  char delimiter_ = ';';
  char quote_ = '"';
  std::vector<std::pair<std::string, std::string>> links_;
  int32_t onError_ = 0;
};

}  // namespace

lode::Ref<ICSVImport> NewCsvImportObject() { return lode::Ref<ICSVImport>::Adopt(new FakeCsvImport()); }

std::optional<CsvImportSettings> CsvImportOf(ICSVImport* importer) {
  if (const auto* fake = dynamic_cast<const FakeCsvImport*>(importer)) return fake->settings();
  return std::nullopt;
}

std::vector<std::vector<std::string>> ReadCsvRecords(const CsvImportSettings& settings, size_t records) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(settings.file, std::ios::binary);
  std::string line;
  while (out.size() < records && std::getline(in, line)) {
    if (out.empty() && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(SplitCells(line, settings.delimiter, settings.quote));
  }
  return out;
}

}  // namespace fake
