// The CSV importer: every setter journaled with its arguments ("SetDelimiter(;)"); Preview
// reads the file's first lines as UTF-8 and splits them at the delimiter (quotes kept
// together, doubled quotes one quote), or answers a script's message as its text.
#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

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
  }
  void SetColumnIsCode(const char16_t* column, bool value) override {
    Record("SetColumnIsCode(" + U8(column) + "," + (value ? "true" : "false") + ")");
  }
  void SetLocalXYZ(bool value) override { Record(std::string("SetLocalXYZ(") + (value ? "true" : "false") + ")"); }
  int32_t GetRowCount() override {
    Unused("GetRowCount");
    return 0;
  }
  // The header line and rows records in the row-keyed layout, as the engine writes it; a
  // file that cannot be read gives "{}".
  void Preview(int32_t rows, int32_t format, LbStr* text) override {
    *text = nullptr;
    Call call("Preview(" + std::to_string(rows) + "," + std::to_string(format) + ")");
    if (call.answer()) {
      *text = NewString(call.answer()->message);
      return;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in || format != 1) {
      *text = NewString("{}");
      return;
    }
    nlohmann::ordered_json preview = nlohmann::ordered_json::object(), data = nlohmann::ordered_json::object();
    std::string line;
    int32_t n = 0;
    for (; n < rows + 1 && std::getline(in, line); ++n) {
      if (n == 0 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      data["row" + std::to_string(n + 1)] = SplitCells(line, delimiter_, quote_);
    }
    preview["RowCount"] = n;
    preview["Data"] = std::move(data);
    *text = NewString(preview.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void SetColumnAutoincrement(const char16_t* column) override { Record("SetColumnAutoincrement(" + U8(column) + ")"); }
  void SetColumnDefaultValue(const char16_t* column) override { Record("SetColumnDefaultValue(" + U8(column) + ")"); }
  void SetOnError(uint8_t mode) override { Record("SetOnError(" + std::to_string(mode) + ")"); }

 private:
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TCSVImport"; }
  std::string file_;
  char delimiter_ = ';';
  char quote_ = '"';
};

}  // namespace

lode::Ref<ICSVImport> NewCsvImportObject() { return lode::Ref<ICSVImport>::Adopt(new FakeCsvImport()); }

}  // namespace fake
