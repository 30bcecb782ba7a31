/*
 * Holds the CSV exporter object's accessors and factory, the text forms of numbers, dates and
 * encodings, and the export of a table to a CSV file. ExportTableToCsv gets the ISystemCSVExport
 * settings from the exporter and hands them with the table to a Writer. Writer::Run reads the
 * project grid and every setting, resolves each receiver column to its editor and value array, and
 * then creates a temporary file beside the target. Rows arrive a page at a time through
 * SelectInPages; AppendCell formats each cell into a UTF-8 line, which AddLine encodes and
 * buffers. Only after all pages and the last buffer are written is the temporary file renamed over
 * the target, so an earlier failure leaves the target as it was.
 */
#include "exchange/csv_export.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/detail.h"
#include "core/geoarray/geoarray.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "lodebase/ref.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"

namespace lode::engine {

// ---- the exporter ----

void TCSVExport::GetCSVFile(LbStr* name) {
  // The file name goes out as UTF-8; the lambda runs inside GuardVoid under the method's name.
  GuardVoid(this, "TCSVExport.GetCSVFile", [&] { SetOutUtf8(name, FileName); });
}

// Finds the first CodeColumns entry equal to column, case included, and reports its flag inverted:
// flag 0 gives asName true, any other flag gives false. An unknown column gives S_FALSE and leaves
// *asName unchanged, as does a CodeFlags list shorter than CodeColumns, even for a matched column.
HRESULT TCSVExport::GetColumnIsCode(const char16_t* column, bool* asName) {
  return GuardHr(this, "TCSVExport.GetColumnIsCode", [&] {
    const std::u16string_view wanted = View(column);
    for (size_t i = 0; i < CodeColumns.size(); ++i) {
      if (CodeColumns[i] != wanted) continue;
      if (CodeFlags.size() < CodeColumns.size()) return S_FALSE;
      if (asName) *asName = CodeFlags[i] == 0;
      return S_OK;
    }
    return S_FALSE;
  });
}

// Packs the quote pair as three units (open, space, close); Writer::Run reads them back from
// positions 0 and 2.
void TCSVExport::GetQuotes(LbStr* text) {
  GuardVoid(this, "TCSVExport.GetQuotes", [&] { SetOut(text, std::u16string{OpenQuote, u' ', CloseQuote}); });
}

// S_FALSE only for a null out pointer; otherwise the new object's ICSVExport reference, reached
// through ISystemCSVExport, is detached into *exporter.
HRESULT CreateCSVExport(ICSVExport** exporter) {
  if (!exporter) return S_FALSE;
  *exporter = nullptr;
  ComPtr<TCSVExport> object = MakeObject<TCSVExport>();
  ComPtr<ICSVExport> e(static_cast<ISystemCSVExport*>(object.get()));
  *exporter = e.Detach();
  return S_OK;
}

// ---- value texts and encodings ----

void AppendExportNumber(double value, char sep, std::string& out) {
  // Non-finite values get words instead of digits: a NaN keeps its sign bit as "-NAN", and
  // infinities become "INF" or "-INF".
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? (std::signbit(value) ? "-NAN" : "NAN") : (value < 0 ? "-INF" : "INF");
    return;
  }
  // 15 significant digits in the shortest of fixed and scientific form, as "%.15G".
  char buf[48];
  // General form at precision 15 picks fixed or scientific and drops trailing zeros: 1e20 gives
  // "1e+20", 0.00001 gives "1e-05", 0.1 gives "0.1".
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  const size_t at = out.size();
  out += mantissa;
  // Only the first point is replaced, at its offset from where the mantissa was appended, so
  // earlier text in out is untouched; with sep ',' 1.5 becomes "1,5".
  if (sep != '.')
    if (const size_t point = mantissa.find('.'); point != std::string_view::npos) out[at + point] = sep;
  if (e == std::string_view::npos) return;
  // The exponent without "+" and leading zeros.
  std::string_view exponent = text.substr(e + 1);
  // Upper-case E, with a sign only when negative: "1e+20" becomes "1E20" and "1e-05" becomes
  // "1E-5"; the loop keeps at least one digit.
  out += 'E';
  if (exponent.front() == '-') out += '-';
  if (exponent.front() == '+' || exponent.front() == '-') exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

std::string ExportNumber(double value, char sep) {
  std::string text;
  AppendExportNumber(value, sep, text);
  return text;
}

// A std::exception from the OLE date conversion becomes an empty cell, not a failed export.
std::string ExportDateTime(double oleDate) {
  std::string iso;
  try {
    iso = db::detail::FormatOleDate(oleDate);  // YYYY-MM-DD HH:MM:SS.mmm
  } catch (const std::exception&) {
    return {};
  }
  // Day, month and year are cut from fixed positions of YYYY-MM-DD HH:MM:SS.mmm to give
  // DD.MM.YYYY; the time is added to the second unless it is exactly 00:00:00, and milliseconds
  // are always dropped.
  std::string text = iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
  if (iso.compare(11, 8, "00:00:00") != 0) text += " " + iso.substr(11, 8);
  return text;
}

namespace {

std::string AnsiCharset() {
  // An unset or empty variable falls back to CP1251; the name goes to iconv_open as given.
  const char* env = std::getenv("LODEBASE_ANSI_CHARSET");
  return env && *env ? env : "CP1251";
}

// Length of the UTF-8 sequence a lead byte starts: 0xC3 gives 2, 0xE2 gives 3; continuation bytes
// and invalid leads count 1, so a skip always moves forward.
size_t Utf8SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Owns one iconv descriptor from UTF-8 to the ANSI code page; copying is deleted because the
// destructor closes the descriptor.
class AnsiEncoder {
 public:
  AnsiEncoder() : cd_(iconv_open(AnsiCharset().c_str(), "UTF-8")) {
    // In Writer::Run this throws before any file is created.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown ANSI character set " + AnsiCharset());
  }
  ~AnsiEncoder() { iconv_close(cd_); }
  AnsiEncoder(const AnsiEncoder&) = delete;
  AnsiEncoder& operator=(const AnsiEncoder&) = delete;

  void Append(std::string_view utf8, std::string& out) {
    // iconv takes a non-const pointer but only advances it over the input.
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char buf[4096];
    while (inLeft > 0) {
      char* outPtr = buf;
      size_t outLeft = sizeof buf;
      const size_t r = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
      // Whatever iconv produced before stopping is kept, whether it finished, filled the buffer or
      // hit a bad character.
      out.append(buf, static_cast<size_t>(outPtr - buf));
      if (r != static_cast<size_t>(-1)) continue;
      // E2BIG only means the 4096-byte buffer filled; its bytes were appended above, so the loop
      // resumes with an empty buffer.
      if (errno == E2BIG) continue;
      // A character the code page lacks (or a broken sequence): one "?" in its place.
      const size_t skip = std::min(inLeft, Utf8SequenceLength(static_cast<unsigned char>(*in)));
      in += skip;
      inLeft -= skip;
      out.push_back('?');
      // Resets the conversion state after the skipped sequence, so the next call starts afresh.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

// Each UTF-16 code unit goes out low byte first, a surrogate pair as its two units; no byte-order
// mark is added here.
void AppendUtf16Le(std::string_view utf8, std::string& out) {
  for (char16_t u : Utf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

}  // namespace

// kUtf16Le and kAnsi choose their encoders, and any other value copies the UTF-8 unchanged; each
// ANSI call opens and closes its own descriptor.
std::string EncodeExportText(std::string_view utf8, int32_t encoding) {
  std::string out;
  if (encoding == TCSVSettings::kUtf16Le) {
    AppendUtf16Le(utf8, out);
  } else if (encoding == TCSVSettings::kAnsi) {
    AnsiEncoder encoder;
    encoder.Append(utf8, out);
  } else {
    out.assign(utf8);
  }
  return out;
}

// ---- the table's export ----

namespace {

constexpr char kExport[] = "TGeoTableEditor.Export";
// Rows read and written per page.
constexpr int32_t kPageRows = 10000;

// Logs the start on construction and the end on destruction, so the end is logged on every return
// path of ExportTableToCsv.
struct ProcLog {
  ProcLog() { LogProcStart(kExport); }
  ~ProcLog() { LogProcEnd(kExport); }
};

// Filled by the export running on this thread: a few clock reads per export and per
// written buffer, none per row.
thread_local CsvExportPhases lastPhases;

// The new file beside the target: removed unless it was renamed over the target.
class TargetFile {
 public:
  explicit TargetFile(std::string target) : target_(std::move(target)) {}
  // Closes the stream if still open and removes the temporary file unless Commit renamed it, so an
  // early return leaves no extra file.
  ~TargetFile() {
    if (file_) std::fclose(file_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool Create() {
    // An empty target or one ending in '/' names no file.
    if (target_.empty() || target_.back() == '/') return false;
    // mkstemp fills in the six X's in place; placing the file beside the target keeps the later
    // rename within one directory.
    std::string name = target_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    temp_ = name;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      return false;
    }
    return true;
  }
  bool Write(std::string_view bytes) {
    const auto start = std::chrono::steady_clock::now();
    // A short write counts as failure; its time goes to the write phase either way.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    lastPhases.write += std::chrono::steady_clock::now() - start;
    return written;
  }
  // Closes the new file and puts it in the target's place.
  bool Commit() {
    const auto start = std::chrono::steady_clock::now();
    // fclose flushes the stream; if that fails, no rename follows and the destructor removes the
    // temporary file.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    const bool renamed = closed == 0 && ::rename(temp_.c_str(), target_.c_str()) == 0;
    lastPhases.write += std::chrono::steady_clock::now() - start;
    if (!renamed) return false;
    // Clearing temp_ keeps the destructor from unlinking the renamed file.
    temp_.clear();
    return true;
  }

 private:
  std::string target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
};

// The names, or codes, of a book's rows by row ID, read once.
struct BookTexts {
  // False when the book could not be opened or selected; byId is then empty and every lookup
  // writes an empty cell.
  bool read = false;
  std::map<int32_t, std::u16string> byId;
};

// Reads the column's associated book once per export, names or codes by byName, so formatting a
// row needs only a map lookup.
BookTexts ReadBook(ISystemColumnEditor* column, bool byName) {
  BookTexts texts;
  ComPtr<IGeoBook> book;
  if (column->GetAssociatedTable(book.out()) != S_OK || !book || book->DBSelect() != S_OK) return texts;
  texts.read = true;
  const int32_t count = book->GetRowCount();
  for (int32_t row = 0; row < count; ++row) {
    const int32_t id = book->GetRowID(row);
    if (texts.byId.count(id)) continue;  // the first row of an ID, as a lookup finds it
    lode::BStr text;
    if (byName)
      book->ColName(row, text.out());
    else
      book->ColCode(row, text.out());
    texts.byId.emplace(id, std::u16string(text.view()));
  }
  return texts;
}

struct ExportColumn {
  std::u16string name;  // the DB name
  ComPtr<ISystemColumnEditor> editor;
  const TGeoArray* values = nullptr;
  // List, formula and book groups get their own formatting in AppendCell; any other group goes by
  // the array's kind.
  int32_t group = ggColumn;
  bool asName = false;
  bool coordinate = false;  // written from the row's point
  BookTexts book;
};

// Integers are read directly, with kNullInteger and rows past the array counted as missing; other
// kinds go through GeoArrayAsFloat and are truncated toward zero, so 2.9 gives 2 and -2.9 gives
// -2.
bool IntegerAt(const TGeoArray& a, int32_t row, int32_t& v) {
  const auto r = static_cast<size_t>(row);
  if (a.Kind == gtdInteger) {
    if (r >= a.Integers.size() || a.Integers[r] == kNullInteger) return false;
    v = a.Integers[r];
    return true;
  }
  const double d = GeoArrayAsFloat(a, row);
  if (d == kNullDouble || !std::isfinite(d)) return false;
  v = static_cast<int32_t>(d);
  return true;
}

// Doubles and converted kinds are checked for the null value and finiteness only at the end;
// integers widen exactly.
bool DoubleAt(const TGeoArray& a, int32_t row, double& v) {
  const auto r = static_cast<size_t>(row);
  if (a.Kind == gtdDouble) {
    if (r >= a.Doubles.size()) return false;
    v = a.Doubles[r];
  } else if (a.Kind == gtdInteger) {
    if (r >= a.Integers.size() || a.Integers[r] == kNullInteger) return false;
    v = a.Integers[r];
  } else {
    v = GeoArrayAsFloat(a, row);
  }
  return v != kNullDouble && std::isfinite(v);
}

class Writer {
 public:
  Writer(TTableCore& table, ISystemCSVExport* settings) : table_(table), settings_(settings) {}

  HRESULT Run();

 private:
  // Logs the text, stores it as the table's last error and returns the code for the caller to pass
  // on.
  HRESULT Fail(HRESULT code, const std::string& text) {
    LogError(text);
    table_.SetLastError(text);
    return code;
  }
  std::string Quote(std::u16string_view text) const { return QuoteStr(text, open_, close_); }
  void AppendCell(ExportColumn& c, int32_t row, std::string& line);
  // The coordinate the column holds in the row, in the frame the export asks for.
  bool CoordinateAt(const ExportColumn& c, int32_t row, double& v);
  // Adds the line and its line break in the target encoding, writing out full buffers.
  bool AddLine(std::string_view utf8);

  TTableCore& table_;
  ISystemCSVExport* settings_;
  TCoordParams grid_;
  bool local_ = false;
  bool heldLocal_ = false;  // the table's own selection turned the coordinates local
  char16_t open_ = u'"', close_ = u'"';
  std::string delimiter_;
  char sep_ = '.';
  int32_t encoding_ = TCSVSettings::kUtf8;
  // Created only for the ANSI encoding, before columns are resolved.
  std::unique_ptr<AnsiEncoder> ansi_;
  std::unique_ptr<TargetFile> file_;
  // Encoded bytes waiting to be written; flushed at 1 MiB and once more at the end.
  std::string buffer_;
};

bool Writer::AddLine(std::string_view utf8) {
  if (encoding_ == TCSVSettings::kUtf16Le) {
    AppendUtf16Le(utf8, buffer_);
    AppendUtf16Le("\r\n", buffer_);
  } else if (encoding_ == TCSVSettings::kAnsi) {
    ansi_->Append(utf8, buffer_);
    buffer_ += "\r\n";
  } else {
    buffer_.append(utf8);
    buffer_ += "\r\n";
  }
  // Below 1 << 20 bytes the line stays buffered; otherwise the whole buffer is written and
  // cleared, so it holds at most about 1 MiB plus one line.
  if (buffer_.size() < (1u << 20)) return true;
  const bool written = file_->Write(buffer_);
  buffer_.clear();
  return written;
}

bool Writer::CoordinateAt(const ExportColumn& c, int32_t row, double& v) {
  TGeoPoint held;
  // A row whose coordinates cannot be read gets an empty cell.
  if (table_.GetRowCoords(c.name, row, held) != S_OK) return false;
  TGeoPoint mask;
  table_.CoordMask(mask, c.name);
  // A zero Z in the mask marks a planar column, whose value is built from X and Y; otherwise the
  // held Z is written as it is.
  const bool planar = mask.Z == 0;
  if (!planar) {
    v = held.Z;
    return v != kNullDouble && std::isfinite(v);
  }
  // A planar component is made of both held ones. With a NULL in either the held values
  // are world coordinates (the selection leaves such rows alone): the NULL is written empty,
  // and so is the other component when the local grid is asked for.
  if (held.X == kNullDouble || held.Y == kNullDouble || !std::isfinite(held.X) || !std::isfinite(held.Y)) {
    if (local_) return false;
    v = table_.CoordOfPoint(c.name, held);
    return v != kNullDouble && std::isfinite(v);
  }
  // Held values already in the requested frame go straight to CoordOfPoint; otherwise the point is
  // converted with the project grid, world to local or local to world, first.
  if (local_ == heldLocal_) {
    v = table_.CoordOfPoint(c.name, held);
  } else if (local_) {
    v = table_.CoordOfPoint(c.name, WorldToLocal(grid_, held.X, held.Y, held.Z));
  } else {
    v = table_.CoordOfPoint(c.name, LocalToWorld(grid_, held.X, held.Y, held.Z));
  }
  return std::isfinite(v);
}

// Appends one cell's text, or nothing for a missing value; list and book cells write an empty
// quoted pair instead.
void Writer::AppendCell(ExportColumn& c, int32_t row, std::string& line) {
  const TGeoArray& a = *c.values;
  if (c.coordinate) {
    double v = 0;
    if (CoordinateAt(c, row, v)) AppendExportNumber(v, sep_, line);
    return;
  }
  int32_t n = 0;
  double d = 0;
  switch (c.group) {
    // List cells store item numbers: with asName the item's name is looked up in the column
    // editor, otherwise the number is written; both are quoted, and a missing number or unknown
    // item gives an empty quoted text.
    case ggColListValue: {
      std::u16string text;
      if (IntegerAt(a, row, n)) {
        if (c.asName) {
          ComPtr<IGeoColumnItem> item;
          if (c.editor->ItemsByNum(n, item.out()) == S_OK && item) {
            lode::BStr name;
            item->GetItemName(name.out());
            text = name.view();
          }
        } else {
          text = Utf16(IntToStr(n));
        }
      }
      line += Quote(text);
      return;
    }
    case ggColListFormuls:
      if (DoubleAt(a, row, d)) AppendExportNumber(d, sep_, line);
      return;
    case ggColBookValues: {
      std::u16string text;
      // The stored row ID is mapped through the book texts read in Run; an unknown ID writes an
      // empty quoted text.
      if (IntegerAt(a, row, n))
        if (auto it = c.book.byId.find(n); it != c.book.byId.end()) text = it->second;
      line += Quote(text);
      return;
    }
    default: break;
  }
  const auto r = static_cast<size_t>(row);
  switch (a.Kind) {
    case gtdInteger:
      if (r < a.Integers.size() && a.Integers[r] != kNullInteger) line += IntToStr(a.Integers[r]);
      return;
    case gtdDouble:
      if (DoubleAt(a, row, d)) AppendExportNumber(d, sep_, line);
      return;
    // A row past the boolean array writes "0", not an empty cell.
    case gtdBool: line += r < a.Booleans.size() && a.Booleans[r] ? "1" : "0"; return;
    case gtdString:
      // Besides the null marker, the literal text "null" also leaves the cell empty.
      if (r < a.Strings.size() && a.Strings[r] != kNullString && a.Strings[r] != u"null") line += Quote(a.Strings[r]);
      return;
    case gtdDatetime:
      if (r < a.DateTimes.size() && a.DateTimes[r] != kNullDateTime && std::isfinite(a.DateTimes[r]))
        line += ExportDateTime(a.DateTimes[r]);
      return;
    default: return;
  }
}

HRESULT Writer::Run() {
  std::u16string missing;
  // Any project parameter listed in missing stops the export before the file is created.
  if (table_.GetProjectCoordParams(grid_, missing) != S_OK || !missing.empty()) {
    // The reply keeps its fixed text; the log says which project parameters to set.
    if (!missing.empty()) LogError(Format("TGeoTableEditor.Export: project parameters not set: %s", {Utf8(missing)}));
    return Fail(E_SEQUENCE_OPERATIONS, "TGeoTableEditor.Export: techParams not set. E_SEQUENCE_OPERATIONS");
  }

  const bool hasCoords = table_.HasCoordColumns();
  local_ = settings_->GetLocalXYZ();
  // Held coordinates count as local when the table recalculates them and has coordinate columns;
  // CoordinateAt converts only when this differs from local_.
  heldLocal_ = table_.RecalcCoords() && hasCoords;
  {
    lode::BStr quotes;
    settings_->GetQuotes(quotes.out());
    const std::u16string_view q = quotes.view();
    // An empty setting keeps the default double quotes; one or two units use the first unit for
    // both sides.
    if (!q.empty()) {
      open_ = q[0];
      close_ = q.size() < 3 ? q[0] : q[2];
    }
  }
  // The delimiter byte becomes a code point from 0 to 255 written in UTF-8: ';' stays one byte,
  // 0xA7 becomes two.
  delimiter_ = Utf8(std::u16string(1, static_cast<unsigned char>(settings_->GetDelimiter())));
  sep_ = settings_->GetDecimalSeparator();
  lode::BStr fileName;
  settings_->GetCSVFile(fileName.out());
  const std::string target = Utf8(fileName.view());
  LogInfo(Format("TGeoTableEditor.Export: export to file: %s", {target}));
  LogInfo(Format("TGeoTableEditor.Export: isLocal: %s", {local_ ? "True" : "False"}));
  const uint8_t code = settings_->GetEncoding();
  // Any code other than UTF-16 LE or ANSI is written as UTF-8.
  encoding_ = code == TCSVSettings::kUtf16Le || code == TCSVSettings::kAnsi ? code : TCSVSettings::kUtf8;
  if (encoding_ == TCSVSettings::kAnsi) ansi_ = std::make_unique<AnsiEncoder>();

  std::vector<ExportColumn> columns;
  std::u16string names;
  IGeoColumns* list = table_.Interface<IGeoColumns>();
  // Each receiver column must exist and expose ISystemColumnEditor; the first that does not ends
  // the export before the file is created.
  for (const std::u16string& name : settings_->GetReceiverColumns()) {
    const lode::BStr arg(name);
    ComPtr<IGeoColumn> column;
    if (list->ColumnByName(arg.get(), column.out()) != S_OK || !column)
      return Fail(E_SEQUENCE_OPERATIONS,
                  Format("TGeoTableEditor.Export: column does not exist: %s. E_SEQUENCE_OPERATIONS", {name}));
    ExportColumn c;
    ISystemColumnEditor* editor = nullptr;
    if (const HRESULT q = column->QueryInterface(ISystemColumnEditor::kIid, reinterpret_cast<void**>(&editor));
        q != S_OK || !editor)
      return Fail(q != S_OK ? q : E_NOINTERFACE, "TGeoTableEditor.Export: unable to get ISystemColumnEditor");
    // Adopt takes over the reference QueryInterface added instead of adding another.
    c.editor = ComPtr<ISystemColumnEditor>::Adopt(editor);
    c.name = c.editor->GetColumnData().DBName;
    c.group = c.editor->GetColumnData().Group;
    c.values = &c.editor->GetValues();
    bool asName = false;
    c.asName = settings_->GetColumnIsCode(arg.get(), &asName) == S_OK && asName;
    // Coordinate columns go through CoordinateAt only when local output is asked for or the held
    // values are local; otherwise their stored values are written as they are.
    c.coordinate = hasCoords && (local_ || heldLocal_) && table_.IsCoordColumn(c.name);
    if (c.group == ggColBookValues) c.book = ReadBook(c.editor.get(), c.asName);
    columns.push_back(std::move(c));
    names += (names.empty() ? u"" : u",") + name;
  }
  LogInfo(Format("TGeoTableEditor.Export: export columns: %s", {names}));

  file_ = std::make_unique<TargetFile>(target);
  const std::string cannotCreate =
      Format("TGeoTableEditor.Export: unable to create file: %s. E_SEQUENCE_OPERATIONS", {target});
  const auto creating = std::chrono::steady_clock::now();
  const bool created = file_->Create();
  lastPhases.write += std::chrono::steady_clock::now() - creating;
  if (!created) return Fail(E_SEQUENCE_OPERATIONS, cannotCreate);
  // With no receiver columns nothing is written, but the empty file still replaces the target.
  if (!columns.empty()) {
    // The byte-order mark FF FE starts the buffer, ahead of the header.
    if (encoding_ == TCSVSettings::kUtf16Le) buffer_ = "\xFF\xFE";
    const std::string& delimiter = delimiter_;
    if (settings_->GetHasHeader()) {
      std::string header;
      for (const std::u16string& name : settings_->GetReceiverColumns())
        header += (header.empty() ? "" : delimiter) + Quote(name);
      if (!AddLine(header)) return Fail(E_SEQUENCE_OPERATIONS, cannotCreate);
    }
    // The rows a page at a time, each written out before the next is read, so that memory
    // stays the same whatever the number of rows.
    std::string line;
    const auto selecting = std::chrono::steady_clock::now();
    const auto writtenBeforeRows = lastPhases.write;
    std::chrono::steady_clock::duration formatting{};
    bool written = true;
    // Row indexes run from 0 within each page, as the columns' value arrays hold only the current
    // page.
    const HRESULT selected = table_.SelectInPages(kPageRows, [&](int32_t rows) {
      const auto start = std::chrono::steady_clock::now();
      const auto writtenBefore = lastPhases.write;
      for (int32_t row = 0; row < rows && written; ++row) {
        line.clear();
        for (size_t i = 0; i < columns.size(); ++i) {
          if (i) line += delimiter;
          AppendCell(columns[i], row, line);
        }
        written = AddLine(line);
      }
      // The full buffers written on the way belong to the writing.
      formatting += std::chrono::steady_clock::now() - start - (lastPhases.write - writtenBefore);
      return written ? S_OK : E_SEQUENCE_OPERATIONS;
    });
    // A write failure is reported as the file error, ahead of the selection result.
    if (!written) return Fail(E_SEQUENCE_OPERATIONS, cannotCreate);
    lastPhases.format = formatting;
    // Selection time is the whole paging time less formatting and less the buffer writes made
    // during it.
    lastPhases.select =
        std::chrono::steady_clock::now() - selecting - formatting - (lastPhases.write - writtenBeforeRows);
    if (selected != S_OK) {
      LogError("TGeoTableEditor.Export: the rows could not be selected");
      return selected;
    }
    // Writes the last partial buffer.
    if (!file_->Write(buffer_)) return Fail(E_SEQUENCE_OPERATIONS, cannotCreate);
  }
  // Every return before this leaves the temporary file to TargetFile's destructor, so the target
  // stays as it was.
  if (!file_->Commit()) return Fail(E_SEQUENCE_OPERATIONS, cannotCreate);
  return S_OK;
}

}  // namespace

// This thread's record; the next export on the same thread overwrites it.
const CsvExportPhases& LastCsvExportPhases() { return lastPhases; }

HRESULT ExportTableToCsv(TTableCore& table, ICSVExport* exporter) {
  ProcLog proc;
  // Reset at each start, so a phase the export does not reach reads zero.
  lastPhases = {};
  ISystemCSVExport* system = nullptr;
  const HRESULT q =
      exporter ? exporter->QueryInterface(ISystemCSVExport::kIid, reinterpret_cast<void**>(&system)) : E_NOINTERFACE;
  if (q != S_OK || !system) {
    const std::string text = "TGeoTableEditor.Export: unable to get ISystemCSVExport";
    LogError(text);
    table.SetLastError(text);
    // A null exporter counts as E_NOINTERFACE, as does a successful query that yields null.
    return q != S_OK ? q : E_NOINTERFACE;
  }
  // Adopt takes the reference QueryInterface added; it is released when the function returns after
  // Run.
  ComPtr<ISystemCSVExport> settings = ComPtr<ISystemCSVExport>::Adopt(system);
  Writer writer(table, settings.get());
  return writer.Run();
}

}  // namespace lode::engine
