// Reading a delimited text file: the file is decoded while it is read, in chunks (UTF-8,
// UTF-16 little-endian or the ANSI code page), and cut into records of cells. A quoted
// cell may hold delimiters and line breaks, so a record may span several lines of the file.
// Nothing is copied to disk and no state is shared between readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lode/large_buffer.h"

namespace lode::engine {

// The characters of a file, decoded. A UTF-8 byte-order mark wins over the encoding
// code (the mark is dropped); otherwise code 2 is UTF-16 little-endian (an odd last byte
// ignored, a leading U+FEFF dropped, a lone surrogate U+FFFD), code 3 the ANSI code page
// (CP1251 unless LODEBASE_ANSI_CHARSET names another; an undefined byte U+FFFD), anything
// else UTF-8 (an invalid byte U+FFFD).
class DecodedFile {
 public:
  // Throws std::runtime_error when the file cannot be opened or holds fewer than four
  // bytes (too short for the byte-order check).
  DecodedFile(const std::string& path, int32_t encoding);
  ~DecodedFile();
  DecodedFile(const DecodedFile&) = delete;
  DecodedFile& operator=(const DecodedFile&) = delete;

  // The next character (a UTF-16 code unit), or -1 at the end.
  int32_t Get() {
    if (pos_ == text_.size() && !Refill()) return -1;
    return text_[pos_++];
  }
  int32_t Peek() {
    if (pos_ == text_.size() && !Refill()) return -1;
    return text_[pos_];
  }

 private:
  enum class Kind { Utf8, Utf16Le, Ansi };
  bool Refill();
  // Decodes bytes into text_, keeping back an incomplete last sequence unless final.
  void Decode(std::string& bytes, bool final);

  std::FILE* file_ = nullptr;
  Kind kind_ = Kind::Utf8;
  std::string pending_;  // bytes read but not yet decoded
  std::u16string text_;
  size_t pos_ = 0;
  bool atStart_ = true;  // a UTF-16 mark is dropped only at the start
  bool eof_ = false;
  struct Iconv;
  std::unique_ptr<Iconv> iconv_;
};

// The cells of a record in one text: a cell is a view into it, so a record of many small
// cells takes little more memory than its characters.
class CsvCells {
 public:
  class Iterator {
   public:
    using value_type = std::u16string_view;
    using difference_type = std::ptrdiff_t;
    Iterator(const CsvCells* cells, size_t i) : cells_(cells), i_(i) {}
    std::u16string_view operator*() const { return (*cells_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const CsvCells* cells_;
    size_t i_;
  };

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The characters of all cells together.
  size_t chars() const { return text_.size(); }
  std::u16string_view operator[](size_t i) const {
    const size_t begin = i ? ends_[i - 1] : 0;
    return std::u16string_view(text_).substr(begin, ends_[i] - begin);
  }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ends_.size()}; }
  void clear() {
    text_.clear();
    ends_.clear();
  }

  // Room for a record of this many cells and characters, taken at once: a wide record grown
  // cell by cell is copied and its fresh pages touched about twice.
  void Reserve(size_t cells, size_t chars) {
    lode::ReserveLarge(ends_, cells);
    lode::ReserveLarge(text_, chars);
  }

  // The text the cells were read from while none was quoted: each closed cell followed by the
  // delimiter, then what the open cell holds.
  void AppendSource(std::u16string& out, char16_t delimiter) const {
    size_t begin = 0;
    for (const uint32_t end : ends_) {
      out.append(text_, begin, end - begin);
      out.push_back(delimiter);
      begin = end;
    }
    out.append(text_, begin);
  }

  // Building: characters go to the open cell, which EndCell closes.
  void Append(char16_t c) { text_.push_back(c); }
  // Drops what the open cell holds.
  void ClearOpenCell() { text_.resize(ends_.empty() ? 0 : ends_.back()); }
  void EndCell() {
    // A record is bounded far below this (kMaxCsvLineLimit); a text past it would wrap.
    if (text_.size() > UINT32_MAX) throw std::length_error("a CSV record of more than 4 Gi characters");
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }

 private:
  std::u16string text_;
  std::vector<uint32_t> ends_;  // half the memory of size_t for a record of many short cells
};

// One record of a file.
struct CsvRecord {
  CsvCells cells;
  int32_t line = 0;  // the file line (from 1) the record starts on
  // A quoted cell was still open at the end of the file: cells then hold the record's
  // first line read with the quote as an ordinary character.
  bool unclosedQuote = false;
  int32_t quoteLine = 0;  // where that quote opened
  // One unquoted cell that is empty after trimming.
  bool Blank() const;
};

// A record of more characters than the reader's bound (line breaks inside quotes count).
class CsvLineTooLong : public std::runtime_error {
 public:
  CsvLineTooLong(int32_t line, size_t limit);
  int32_t line() const { return line_; }

 private:
  int32_t line_;
};

struct CsvFormat {
  char16_t openQuote = u'"';
  char16_t closeQuote = u'"';
  char delimiter = ';';  // 0 never splits
  // The most characters a record may hold; a longer one throws CsvLineTooLong.
  size_t maxRecord = SIZE_MAX;
};

// Cuts decoded text into records (RFC 4180, with the file's own quote characters):
//  - a cell whose first character other than blanks is the opening quote is quoted (the
//    blanks are dropped); inside, delimiters and line breaks belong to the cell, the
//    closing quote twice is one closing quote and, when the quotes differ, the opening
//    quote twice is one opening quote; characters after the closing quote are appended;
//  - a quote anywhere else is an ordinary character;
//  - a trailing delimiter adds no cell; an empty record is one empty cell;
//  - a record ends at CR, LF or CR LF outside quotes.
template <class Source>
class CsvRecordReader {
 public:
  CsvRecordReader(Source& source, CsvFormat format) : source_(source), format_(format) {}

  bool AtEnd() { return source_.Peek() < 0; }
  // Reads the next record; false at the end of the text.
  bool Next(CsvRecord& record);

 private:
  bool IsLineBreak(int32_t c) const { return c == u'\r' || c == u'\n'; }
  // Consumes the rest of a line break whose first character c was read.
  void TakeLineBreak(int32_t c);

  Source& source_;
  CsvFormat format_;
  int32_t line_ = 1;
  std::u16string firstLine_;
};

// Splits one line (no line breaks) at every delimiter into cells, replacing what they held:
// quotes are ordinary characters.
void SplitPlain(std::u16string_view line, char delimiter, CsvCells& cells);

// A decoded text held in memory, as a source for CsvRecordReader.
class TextSource {
 public:
  explicit TextSource(std::u16string_view text) : text_(text) {}
  int32_t Get() { return pos_ < text_.size() ? text_[pos_++] : -1; }
  int32_t Peek() const { return pos_ < text_.size() ? text_[pos_] : -1; }

 private:
  std::u16string_view text_;
  size_t pos_ = 0;
};

template <class Source>
void CsvRecordReader<Source>::TakeLineBreak(int32_t c) {
  if (c == u'\r' && source_.Peek() == u'\n') source_.Get();
  ++line_;
}

template <class Source>
bool CsvRecordReader<Source>::Next(CsvRecord& record) {
  record.cells.clear();
  record.unclosedQuote = false;
  record.quoteLine = 0;
  if (source_.Peek() < 0) return false;
  record.line = line_;
  const char16_t delimiter = static_cast<unsigned char>(format_.delimiter);
  const bool splits = format_.delimiter != 0;
  CsvCells& cells = record.cells;
  // The record's first line as it stands, for a quote that stays open. Until a quote opens it
  // is the cells joined by the delimiter, so it is copied only from there on: a wide record
  // is not held twice.
  firstLine_.clear();
  bool inFirstLine = true, copying = false;
  size_t count = 0;  // characters of the record so far
  auto get = [&]() {
    const int32_t c = source_.Get();
    if (c >= 0 && ++count > format_.maxRecord) throw CsvLineTooLong(record.line, format_.maxRecord);
    return c;
  };
  auto take = [&]() {
    const int32_t c = get();
    if (copying && inFirstLine && c >= 0 && !IsLineBreak(c)) firstLine_.push_back(static_cast<char16_t>(c));
    return c;
  };
  auto blank = [&](int32_t b) { return (b == u' ' || b == u'\t') && !(splits && b == delimiter); };
  while (true) {
    // Leading blanks, kept unless a quote follows; a blank that is the delimiter ends the cell.
    while (blank(source_.Peek())) cells.Append(static_cast<char16_t>(take()));
    int32_t c = source_.Peek();
    if (c == format_.openQuote && c >= 0) {
      if (!copying) {  // only the first line holds unquoted cells before the first quote
        cells.AppendSource(firstLine_, delimiter);
        copying = true;
      }
      cells.ClearOpenCell();
      take();
      const int32_t openLine = line_;
      bool closed = false;
      while (true) {
        c = get();
        if (c < 0) break;
        if (IsLineBreak(c)) {
          inFirstLine = false;
          cells.Append(static_cast<char16_t>(c));
          if (c == u'\r' && source_.Peek() == u'\n') cells.Append(static_cast<char16_t>(get()));
          ++line_;
          continue;
        }
        if (inFirstLine) firstLine_.push_back(static_cast<char16_t>(c));
        if (c == format_.closeQuote) {
          if (source_.Peek() == format_.closeQuote) {
            cells.Append(static_cast<char16_t>(take()));
            continue;
          }
          closed = true;
          break;
        }
        if (c == format_.openQuote && format_.openQuote != format_.closeQuote && source_.Peek() == format_.openQuote) {
          cells.Append(static_cast<char16_t>(take()));
          continue;
        }
        cells.Append(static_cast<char16_t>(c));
      }
      if (!closed) {
        record.unclosedQuote = true;
        record.quoteLine = openLine;
        SplitPlain(firstLine_, format_.delimiter, cells);
        return true;
      }
    }
    // The rest of the cell, up to a delimiter or the end of the record.
    while (true) {
      c = source_.Peek();
      if (c < 0 || IsLineBreak(c)) break;
      take();
      if (splits && c == delimiter) break;
      cells.Append(static_cast<char16_t>(c));
    }
    cells.EndCell();
    c = source_.Peek();
    if (c < 0 || IsLineBreak(c)) {  // after a trailing delimiter no further cell
      if (c >= 0) {
        source_.Get();
        TakeLineBreak(c);
      }
      break;
    }
  }
  return true;
}

}  // namespace lode::engine
