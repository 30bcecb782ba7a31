#include "exchange/csv_import.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "lode/large_buffer.h"

namespace lode::engine {

namespace {

int32_t IndexIn(const TGeoArrayWidestring& list, std::u16string_view text) {
  auto it = std::find(list.begin(), list.end(), text);
  return it == list.end() ? -1 : static_cast<int32_t>(it - list.begin());
}

// A column name for SQLite: in double quotes, inner ones doubled.
std::string QuotedName(std::u16string_view name) {
  std::string out = "\"";
  for (char c : Utf8(name)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// A DEFAULT value for SQLite: NULL bare, anything else a literal, inner quotes doubled.
std::string Literal(std::u16string_view value) {
  if (value == u"NULL") return "NULL";
  std::string out = "'";
  for (char c : Utf8(value)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + '\'';
}

// Writes a preview as its records arrive, in the engine's spaced JSON style: each record
// goes out once, never as a document of its own, so that the text is made in one pass and
// its memory is the text's.
class PreviewWriter {
 public:
  PreviewWriter(size_t columns, bool header) : columns_(columns), header_(header) {}

  // Row i's cells padded with "-" to the preview's width; a "-" of the header row is
  // "ОШИБКА" followed by its count from the left.
  void Cell(size_t row, const CsvCells& cells, size_t j) {
    const std::u16string_view cell = j < cells.size() ? cells[j] : std::u16string_view(u"-");
    if (row == 0 && header_ && cell == u"-") {
      String("ОШИБКА" + IntToStr(++errors_));
      return;
    }
    scratch_.clear();
    AppendUtf8Lossy(scratch_, cell);
    String(scratch_);
  }
  void Row(size_t row, const CsvCells& cells, bool asObject) {
    if (columns_ == 0) {
      out_ += asObject ? "{}" : "[]";
      return;
    }
    out_ += asObject ? "{ " : "[";
    for (size_t j = 0; j < columns_; ++j) {
      if (j) out_ += ", ";
      if (asObject) Member("col" + IntToStr(static_cast<int64_t>(j)));
      Cell(row, cells, j);
    }
    out_ += asObject ? " }" : "]";
  }
  void Member(const std::string& name) {
    String(name);
    out_ += " : ";
  }
  void String(std::string_view utf8) { AppendJsonString(out_, utf8, JsonStyle::Spaced); }
  std::string& out() { return out_; }

 private:
  size_t columns_;
  bool header_;
  int64_t errors_ = 0;
  std::string out_, scratch_;
};

// The bytes of each ASCII character inside a JSON string of the spaced style: a quote, a
// backslash and the controls with a short escape take two, the other controls six (\u00XX).
constexpr std::array<uint8_t, 128> kJsonAsciiBytes = [] {
  std::array<uint8_t, 128> bytes{};
  for (size_t c = 0; c < bytes.size(); ++c) bytes[c] = c < 0x20 ? 6 : 1;
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) bytes[static_cast<size_t>(c)] = 2;
  return bytes;
}();

// The bytes a cell's text takes between its quotes in a preview: UTF-8 (a lone surrogate as
// U+FFFD) with the escapes of kJsonAsciiBytes.
size_t JsonTextBytes(std::u16string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      n += kJsonAsciiBytes[c];
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

size_t Digits(size_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// The digits of 1, 2, ..., n together.
size_t DigitsUpTo(size_t n) {
  size_t total = 0;
  for (size_t low = 1, d = 1; low <= n; low *= 10, ++d) total += (std::min(n, low * 10 - 1) - low + 1) * d;
  return total;
}

// What the first pass keeps of a record: its room for the second pass and its share of the
// preview's size.
struct RecordShape {
  size_t cells = 0;
  size_t chars = 0;  // UTF-16 units of all cells
  size_t textBytes = 0;  // of all cells between their quotes
  size_t dashes = 0;  // cells that are "-", which the header row numbers
};

// The exact size of the preview text WritePreview writes for records of these shapes (the
// header first where there is one) at this width.
size_t PreviewBytes(int32_t format, const std::vector<RecordShape>& records, size_t columns, bool header) {
  const size_t rows = records.size();
  constexpr size_t kNumbered = 2 + 12;  // "ОШИБКА" and its quotes, before the number
  // A row's cells with their quotes, padded to the width with "-".
  auto cells = [&](size_t i) {
    const RecordShape& r = records[i];
    if (i == 0 && header) {
      const size_t numbered = r.dashes + (columns - r.cells);
      return r.textBytes - r.dashes + 2 * (r.cells - r.dashes) + numbered * kNumbered + DigitsUpTo(numbered);
    }
    return r.textBytes + 2 * r.cells + 3 * (columns - r.cells);
  };
  const size_t between = columns ? 2 * (columns - 1) : 0;  // the ", " between a row's cells
  size_t data = 0;
  if (format == 0) {
    // { "col1" : [cells of rows], ... }
    data = columns == 0 ? 2 : 4 + between + columns * (10 + (rows ? 2 * (rows - 1) : 0)) + DigitsUpTo(columns);
    for (size_t i = 0; i < rows; ++i) data += cells(i);
  } else if (rows == 0) {
    data = 2;
  } else {
    const bool objects = format == 2 || format == 4;
    // A row: [cells] or { "col0" : cell, ... }, the names counted from 0.
    const size_t row = columns == 0 ? 2
                       : objects    ? 4 + between + 8 * columns + 1 + DigitsUpTo(columns - 1)
                                    : 2 + between;
    data = (format >= 3 ? 2 : 4) + 2 * (rows - 1) + rows * row;
    for (size_t i = 0; i < rows; ++i) {
      data += cells(i);
      if (format == 1) data += 8 + Digits(i + 1);  // "rowN" :
      if (format == 2) data += 5 + Digits(i);  // "N" :
    }
  }
  // { "RowCount" : N, "Data" : ... }
  return 28 + Digits(format == 0 ? columns : rows) + data;
}

}  // namespace

std::string TCSVImportCore::WritePreview(int32_t rows, int32_t format) {
  const int32_t n = std::max(0, rows) + (HasHeader ? 1 : 0);
  // First pass: the widest of the first n records (past the end each counts one cell) and
  // the shapes of those the second pass reads, from which the text's size is known exactly:
  // a preview past the bound is refused before any of it is written, and the text is
  // allocated once (a large text grown step by step is copied and its fresh pages touched
  // about twice).
  size_t columns = 0;
  std::vector<RecordShape> shapes;
  CsvRecord record;
  {
    DecodedFile file(FileName, Encoding);
    const CsvFormat format = Format();
    CsvRecordReader reader(file, format);
    // No record is longer than the file or the bound: room for that (up to the default bound)
    // is taken once and only touched as far as the widest record fills it, where growing step
    // by step would copy a wide record and touch its fresh pages about twice. Only a hint:
    // room the system refuses is grown into as it comes.
    std::error_code error;
    const size_t room = std::min({static_cast<size_t>(std::filesystem::file_size(FileName, error)), format.maxRecord,
                                  static_cast<size_t>(kDefaultCsvLineLimit)});
    try {
      if (!error) record.cells.Reserve(room / 2 + 1, room);
    } catch (const std::bad_alloc&) {}
    bool ended = false;
    for (int32_t i = 0; i < n; ++i) {
      if (!ended && reader.Next(record)) {
        RecordShape shape{record.cells.size(), record.cells.chars()};
        for (const std::u16string_view cell : record.cells) {
          shape.textBytes += JsonTextBytes(cell);
          if (cell == u"-") ++shape.dashes;
        }
        columns = std::max(columns, shape.cells);
        shapes.push_back(shape);
        ended = record.unclosedQuote;  // the rest of the file belongs to the open quote
      } else {
        ended = true;
        columns = std::max<size_t>(columns, 1);
      }
    }
  }
  const size_t bytes = PreviewBytes(format, shapes, columns, HasHeader);
  if (const auto bound = static_cast<size_t>(CsvPreviewLimitOf(std::getenv(kCsvPreviewLimitVariable))); bytes > bound)
    throw std::length_error("the preview is longer than " + IntToStr(static_cast<int64_t>(bound)) + " bytes");

  DecodedFile file(FileName, Encoding);
  CsvRecordReader reader(file, Format());
  PreviewWriter w(columns, HasHeader);
  std::string& out = w.out();
  ReserveLarge(out, bytes);
  out += "{ ";
  w.Member("RowCount");
  const size_t count = shapes.size();
  out += IntToStr(static_cast<int64_t>(format == 0 ? columns : count));
  out += ", ";
  w.Member("Data");
  if (format == 0) {
    // By column: every column runs over all rows, so the rows are kept first.
    // The first row fills the record's room of the first pass; each later one gets room of
    // its own size at once.
    std::vector<CsvCells> grid(count);
    for (size_t i = 0; i < count; ++i) {
      record.cells.Reserve(shapes[i].cells, shapes[i].chars);
      reader.Next(record);
      std::swap(grid[i], record.cells);
    }
    if (columns == 0) out += "{}";
    for (size_t c = 0; c < columns; ++c) {
      out += c ? ", " : "{ ";
      w.Member("col" + IntToStr(static_cast<int64_t>(c + 1)));
      out += "[";
      for (size_t i = 0; i < grid.size(); ++i) {
        if (i) out += ", ";
        w.Cell(i, grid[i], c);
      }
      out += "]";
    }
    if (columns) out += " }";
  } else {
    const bool array = format >= 3, objects = format == 2 || format == 4;
    if (count == 0) out += array ? "[]" : "{}";
    for (size_t i = 0; i < count; ++i) {
      reader.Next(record);
      out += i ? ", " : array ? "[" : "{ ";
      if (format == 1) w.Member("row" + IntToStr(static_cast<int64_t>(i + 1)));
      if (format == 2) w.Member(IntToStr(static_cast<int64_t>(i)));
      w.Row(i, record.cells, objects);
    }
    if (count) out += array ? "]" : " }";
  }
  out += " }";
  return std::move(out);
}

std::string TCSVImportCore::PreviewText(int32_t rows, int32_t format) {
  if (format < 0 || format > 4) return "{}";
  try {
    return WritePreview(rows, format);
  } catch (const std::exception& e) {
    ReportException("TCSVImport.Preview", e.what());
    return "{}";
  }
}

CsvFormat TCSVImportCore::Format() const {
  return {OpenQuote, CloseQuote, Delimiter, static_cast<size_t>(CsvLineLimitOf(std::getenv(kCsvLineLimitVariable)))};
}

HRESULT TCSVImportCore::CheckSettings(std::u16string& msg) {
  msg.clear();
  if (FileName.empty()) {
    msg = u"file name is missing";
    Refuse(lode::engine::Format("TCSVImport.Check: %s. S_FALSE", {msg}));
    return S_FALSE;
  }
  if (!TableColumns.empty() && TableColumns.size() == SourceColumns.size()) return S_OK;
  msg = Utf16(lode::engine::Format("Items count of GetColumns (%d) <> GetSource(%d)",
                                   {TableColumns.size(), SourceColumns.size()}));
  Refuse(lode::engine::Format("TCSVImport.Check: %s. E_SEQUENCE_OPERATIONS", {msg}));
  return E_SEQUENCE_OPERATIONS;
}

std::vector<int32_t> TCSVImportCore::LinkHeader(const std::vector<std::u16string>& header, int32_t line) {
  std::vector<int32_t> cellOf(SourceColumns.size(), -1);
  for (size_t k = 0; k < SourceColumns.size(); ++k) {
    const std::u16string& source = SourceColumns[k];
    const std::u16string lower = UnicodeLower(source);
    int32_t exact = -1, folded = -1, exactCount = 0, foldedCount = 0;
    for (size_t c = 0; c < header.size(); ++c) {
      if (header[c] == source) {
        exact = static_cast<int32_t>(c);
        ++exactCount;
      } else if (UnicodeLower(header[c]) == lower) {
        folded = static_cast<int32_t>(c);
        ++foldedCount;
      }
    }
    // Two cells that may both be meant: which one the rows should take is not known.
    if (exactCount > 1 || (exactCount == 0 && foldedCount > 1)) {
      fileFault_ = lode::engine::Format("Строка файла %d: столбец «%s» встречается в заголовке больше одного раза",
                                        {line, source});
      Refuse("TCSVImport.LoadFromFile: " + fileFault_);
      return {};
    }
    cellOf[k] = exactCount == 1 ? exact : folded;
  }
  return cellOf;
}

std::vector<std::u16string> TCSVImportCore::CreateStagingTable(const std::vector<std::u16string>& header,
                                                               const std::vector<int32_t>& linkCell,
                                                               std::vector<int32_t>& cellOf, HRESULT& result) {
  result = S_OK;
  while (DefaultValues.size() < DefaultColumns.size()) DefaultValues.emplace_back(u"NULL");
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (size_t k = 0; k < DefaultColumns.size(); ++k) pairs.emplace_back(DefaultColumns[k], DefaultValues[k]);

  std::vector<std::string> definitions;
  std::vector<int32_t> cellOfHeader;  // per TableHeader entry
  for (size_t c = 0; c < header.size(); ++c) {
    for (size_t link = 0; link < linkCell.size(); ++link) {
      if (linkCell[link] != static_cast<int32_t>(c)) continue;  // a file column nobody imports
      const std::u16string& t = TableColumns[link];
      TableHeader.push_back(t);
      cellOfHeader.push_back(static_cast<int32_t>(c));
      std::string definition = QuotedName(t) + " TEXT";
      if (t == AutoincrementColumn) {
        definition += " DEFAULT NULL";
      } else if (int32_t p = IndexIn(DefaultColumns, t); p >= 0) {
        definition += " DEFAULT " + Literal(DefaultValues[p]);
        const std::u16string lower = UnicodeLower(t);
        auto it =
            std::find_if(pairs.begin(), pairs.end(), [&](const auto& m) { return UnicodeLower(m.first) == lower; });
        if (it != pairs.end()) pairs.erase(it);
      }
      definitions.push_back(std::move(definition));
    }
  }
  if (definitions.empty()) {
    Refuse("TCSVImport.LoadFromFile: empty column list for temporary table. E_EMPTY_LIST");
    result = E_EMPTY_LIST;
    return {};
  }
  // Default columns without a cell of their own: staged as their default.
  for (const auto& [name, value] : pairs) {
    const std::u16string trimmed(TrimText(name));
    TableHeader.push_back(trimmed);
    cellOfHeader.push_back(-1);
    const bool pid = UnicodeLower(trimmed) == u"pid";
    definitions.push_back(QuotedName(trimmed) + " TEXT DEFAULT " + (pid ? std::string("NULL") : Literal(value)));
  }
  std::vector<std::u16string> insert;
  cellOf.clear();
  for (size_t h = 0; h < TableHeader.size(); ++h) {
    const std::u16string& t = TableHeader[h];
    if (t == AutoincrementColumn && IndexIn(DefaultColumns, t) >= 0) continue;
    insert.push_back(t);
    cellOf.push_back(cellOfHeader[h]);
  }
  if (insert.empty()) {
    Refuse("TCSVImport.LoadFromFile: no columns with non-default values. E_EMPTY_LIST");
    result = E_EMPTY_LIST;
    return {};
  }
  definitions.push_back(QuotedName(kRecordFaultColumn) + " TEXT DEFAULT NULL");
  std::string create = std::string("CREATE TABLE ") + kStagingTable + "(";
  for (size_t i = 0; i < definitions.size(); ++i) create += (i ? "," : "") + definitions[i];
  create += ")";
  LogSQL("TCSVImport.LoadFromFile: " + create);
  db::Query query(Staging());
  query.SetSingleStatement(true);
  query.SetSQL(create);
  query.Execute();
  RowCount = 0;
  return insert;
}

HRESULT TCSVImportCore::Load() {
  std::u16string msg;
  fileFault_.clear();
  if (HRESULT r = CheckSettings(msg); r != S_OK) {
    Refuse(lode::engine::Format("TCSVImport.LoadFromFile: %s", {msg}));
    return r;
  }
  TableHeader.clear();
  unclosedQuoteLine_ = 0;
  LogInfo("TCSVImport.LoadFromFile: " + FileName);
  if (!Staging()) throw std::runtime_error("the staging database is not open");
  auto refuse = [&](std::string fault) {
    fileFault_ = std::move(fault);
    Refuse("TCSVImport.LoadFromFile: " + fileFault_);
    return S_FALSE;
  };
  // The reader needs four bytes for its byte-order check; a shorter file holds no header
  // and rows anyway.
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(FileName, ec); !ec && size < 4)
    return refuse("Строка файла 1: файл короче четырёх байт, в нём нет заголовка и строк данных");

  DecodedFile file(FileName, Encoding);
  CsvRecordReader reader(file, Format());
  CsvRecord record;
  std::vector<std::u16string> header;
  bool headerRead = false;
  std::vector<std::u16string> insert;
  std::vector<int32_t> cellOf;  // per insert column, the header position of its source
  std::unique_ptr<db::SqliteStatement> insertRow;
  while (reader.Next(record)) {
    if (record.unclosedQuote) {
      unclosedQuoteLine_ = record.quoteLine;
      LogError(lode::engine::Format("TCSVImport.LoadFromFile: a quote opened on line %d is never closed",
                                    {record.quoteLine}));
      break;
    }
    if (record.Blank()) continue;
    bool data = headerRead;
    if (!headerRead) {
      headerRead = true;
      if (HasHeader) {
        for (const std::u16string_view cell : record.cells) header.emplace_back(TrimText(cell));
      } else {
        // The file has no header line: its columns are col0, col1, ... of the first record.
        for (size_t k = 0; k < record.cells.size(); ++k) header.push_back(u"col" + Utf16(IntToStr(int64_t(k))));
        data = true;
      }
      const std::vector<int32_t> linkCell = LinkHeader(header, record.line);
      if (!fileFault_.empty()) return S_FALSE;
      HRESULT r = S_OK;
      insert = CreateStagingTable(header, linkCell, cellOf, r);
      if (r != S_OK) return r;
      std::string names, values;
      for (size_t i = 0; i < insert.size(); ++i) {
        names += QuotedName(insert[i]) + ",";
        values += "?,";
      }
      insertRow =
          db::SqliteConnection::Prepare(Staging(), std::string("INSERT INTO ") + kStagingTable + "(" + names +
                                                       QuotedName(kRecordFaultColumn) + ") VALUES (" + values + "?)");
    }
    if (!data) continue;
    for (size_t i = 0; i < insert.size(); ++i) {
      const int32_t at = cellOf[i];
      if (at >= 0 && static_cast<size_t>(at) < record.cells.size())
        insertRow->BindText(static_cast<int>(i), Utf8(record.cells[at]));
      else
        insertRow->BindText(static_cast<int>(i), "");
    }
    // A record wider than the header is staged as a failed row: which cell belongs where
    // is not known.
    const int fault = static_cast<int>(insert.size());
    if (record.cells.size() > header.size())
      insertRow->BindText(
          fault, lode::engine::Format("в записи больше ячеек, чем в заголовке (строка файла %d)", {record.line}));
    else
      insertRow->BindNull(fault);
    insertRow->Execute();
    ++RowCount;
  }
  if (!headerRead) return refuse("В файле нет строки заголовка");
  rows_ = db::SqliteConnection::Prepare(Staging(), std::string("SELECT * FROM ") + kStagingTable);
  return S_OK;
}

void TCSVImport::Preview(int32_t rows, int32_t format, LbStr* text) {
  if (text) *text = nullptr;
  GuardVoid(this, "TCSVImport.Preview", [&] { SetOutUtf8(text, PreviewText(rows, format)); });
}

HRESULT TCSVImport::LoadFromFile() {
  return GuardHr(this, "TCSVImport.LoadFromFile", [&] { return Load(); });
}

HRESULT TCSVImport::Check(std::u16string& msg) {
  msg.clear();
  return GuardHr(this, "TCSVImport.Check", [&] { return CheckSettings(msg); });
}

HRESULT CreateCSVImport(ICSVImport** import) {
  if (!import) return S_FALSE;
  *import = nullptr;
  ComPtr<TCSVImport> object = MakeObject<TCSVImport>();
  ComPtr<ICSVImport> i(static_cast<ISystemCSVImport*>(object.get()));
  *import = i.Detach();
  return S_OK;
}

}  // namespace lode::engine
