/*
 * Decodes a file chunk by chunk into UTF-16 text for the CSV record reader, and splits plain
 * lines. The constructor reads the first chunk, picks the decoding from a UTF-8 mark or the
 * encoding code, and decodes it. When Get or Peek exhaust text_, Refill reads further chunks into
 * pending_ until some text decodes or the file ends. Decode leaves a sequence cut by a chunk
 * boundary in pending_, so the next call decodes it whole.
 */
#include "exchange/csv_reader.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "exchange/import.h"
#include "lode/utf.h"

namespace lode::engine {

namespace {

// Bytes asked of each fread: 64 KiB.
constexpr size_t kChunk = 64 * 1024;

// The length of the UTF-8 sequence a lead byte starts (1 for anything that is no lead).
size_t SequenceLength(unsigned char b) {
  // C0, C1 and F5 to FF never lead a sequence, so they count as 1 and pass to the converter as
  // they stand.
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0 && b < 0xF0) return 3;
  if (b >= 0xC2 && b < 0xE0) return 2;
  return 1;
}

// How many bytes at the end of bytes begin a UTF-8 sequence that is not complete yet.
size_t IncompleteUtf8Tail(const std::string& bytes) {
  const size_t n = bytes.size();
  // Example: a chunk ending E2 82 gives back=1 a continuation, then back=2 finds E2, whose length
  // 3 exceeds 2, so two bytes wait; ending E2 82 AC gives 0.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return SequenceLength(b) > back ? back : 0;
  }
  return 0;
}

std::string AnsiCharset() {
  const char* env = std::getenv("LODEBASE_ANSI_CHARSET");
  // An empty value counts as unset.
  return env && *env ? env : "CP1251";
}

}  // namespace

struct DecodedFile::Iconv {
  iconv_t cd;
  explicit Iconv(const std::string& charset) : cd(iconv_open("UTF-16LE", charset.c_str())) {
    // iconv_open reports failure as (iconv_t)-1, not null.
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown ANSI character set " + charset);
  }
  ~Iconv() { iconv_close(cd); }
};

DecodedFile::DecodedFile(const std::string& path, int32_t encoding) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) throw std::runtime_error("cannot open the file " + path);
  pending_.resize(kChunk);
  pending_.resize(std::fread(pending_.data(), 1, kChunk, file_));
  // The constructor throws, so the destructor will not run; the handle is closed here.
  if (pending_.size() < 4) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error("the file holds fewer than four bytes: " + path);
  }
  if (pending_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    pending_.erase(0, 3);
    kind_ = Kind::Utf8;
  } else if (encoding == TCSVSettings::kUtf16Le) {
    kind_ = Kind::Utf16Le;
  } else if (encoding == TCSVSettings::kAnsi) {
    kind_ = Kind::Ansi;
    iconv_ = std::make_unique<Iconv>(AnsiCharset());
  }
  // A file of one chunk or less is final from the start, so Decode takes all of it.
  eof_ = std::feof(file_) != 0;
  Decode(pending_, eof_);
}

DecodedFile::~DecodedFile() {
  if (file_) std::fclose(file_);
}

bool DecodedFile::Refill() {
  text_.clear();
  pos_ = 0;
  // A chunk can decode to nothing when all its bytes are held back; another is read until text
  // appears or the file ends.
  while (text_.empty() && !eof_) {
    const size_t kept = pending_.size();
    pending_.resize(kept + kChunk);
    const size_t got = std::fread(pending_.data() + kept, 1, kChunk, file_);
    pending_.resize(kept + got);
    // A short read is the end or an error; ferror tells which.
    if (got < kChunk) {
      if (std::ferror(file_)) throw std::runtime_error("the file could not be read");
      eof_ = true;
    }
    Decode(pending_, eof_);
  }
  return !text_.empty();
}

void DecodedFile::Decode(std::string& bytes, bool final) {
  switch (kind_) {
    case Kind::Utf8: {
      const size_t keep = final ? 0 : IncompleteUtf8Tail(bytes);
      const size_t n = bytes.size() - keep;
      const size_t at = text_.size();
      // Each UTF-8 byte yields at most one UTF-16 unit, so n units suffice before shrinking to the
      // count written.
      text_.resize(at + n);
      text_.resize(at + Utf8ToUtf16LossyInto(std::string_view(bytes.data(), n), text_.data() + at));
      bytes.erase(0, n);
      break;
    }
    case Kind::Utf16Le: {
      size_t n = bytes.size() / 2 * 2;  // an odd last byte waits, or is ignored at the end
      std::u16string units;
      units.reserve(n / 2);
      for (size_t i = 0; i < n; i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
      // A high surrogate at the end of a chunk waits for its partner.
      if (!final && !units.empty() && units.back() >= 0xD800 && units.back() < 0xDC00) {
        units.pop_back();
        n -= 2;
      }
      // atStart_ is cleared once any text decodes, so a later U+FEFF is kept.
      if (atStart_ && !units.empty() && units.front() == 0xFEFF) units.erase(0, 1);
      // Lone surrogates become U+FFFD.
      for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
          text_.push_back(u);
          text_.push_back(units[++i]);
        } else {
          text_.push_back(u >= 0xD800 && u < 0xE000 ? u'\uFFFD' : u);
        }
      }
      // At the end, an odd last byte is discarded with the rest.
      bytes.erase(0, final ? bytes.size() : n);
      break;
    }
    case Kind::Ansi: {
      char* in = bytes.data();
      size_t inLeft = bytes.size();
      std::u16string out(inLeft * 2 + 4, u'\0');
      // On E2BIG, what was written is appended and the loop reuses out for the remaining input.
      while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size() * 2;
        const size_t r = iconv(iconv_->cd, &in, &inLeft, &outPtr, &outLeft);
        const size_t units = (out.size() * 2 - outLeft) / 2;
        text_.append(out.data(), units);
        if (r != static_cast<size_t>(-1)) break;
        // At the end, an incomplete sequence is replaced byte by byte, one U+FFFD for each.
        if (errno == EILSEQ || (errno == EINVAL && final)) {
          text_.push_back(u'\uFFFD');  // a byte the code page does not define
          ++in;
          --inLeft;
        } else if (errno == EINVAL) {
          break;  // an incomplete sequence waits for the next chunk
        } else if (errno != E2BIG) {
          throw std::runtime_error("the ANSI text could not be decoded");
        }
      }
      // Only the converted bytes go; an incomplete tail stays for the next chunk.
      bytes.erase(0, bytes.size() - inLeft);
      break;
    }
  }
  if (!text_.empty()) atStart_ = false;
}

void SplitPlain(std::u16string_view line, char delimiter, CsvCells& cells) {
  cells.clear();
  // Through unsigned char a delimiter byte above 0x7F maps to U+0080 to U+00FF, not a negative
  // value.
  const char16_t d = static_cast<unsigned char>(delimiter);
  for (size_t i = 0; i < line.size(); ++i) {
    if (delimiter != 0 && line[i] == d) {
      cells.EndCell();
      // Example: "a;b;" closes "b" at i=3 and returns with two cells, while "a;;b" keeps an empty
      // middle cell and an empty line gives one empty cell.
      if (i + 1 == line.size()) return;  // a trailing delimiter adds no cell
    } else {
      cells.Append(line[i]);
    }
  }
  cells.EndCell();
}

CsvLineTooLong::CsvLineTooLong(int32_t line, size_t limit)
    : std::runtime_error("the record of line " + std::to_string(line) + " is longer than " + std::to_string(limit) +
                         " characters"),
      line_(line) {}

bool CsvRecord::Blank() const { return !unclosedQuote && cells.size() == 1 && TrimText(cells[0]).empty(); }

}  // namespace lode::engine
