// A plain dump read as psql will run it (PlainDumpReader, pg_tools.h). The statement
// splitting follows psql's lexer: a semicolon ends a statement outside quotes, comments and
// parentheses, and outside the BEGIN ... END of a CREATE FUNCTION or PROCEDURE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vkadmin/pg_tools.h"

namespace vkadmin {

namespace {

constexpr std::string_view kDumpComplete = "-- PostgreSQL database dump complete";
// The end of a dump read for its closing comment (psql's "\unrestrict" line after it included).
constexpr size_t kDumpTailBytes = 4096;
// The first tokens of a statement its checks read: SET SESSION name TO value.
constexpr size_t kTokens = 6;
// Longer words are no keyword, longer quoted texts no setting's name or value.
constexpr size_t kWordMax = 32;
constexpr size_t kTokenTextMax = 32;
// A transaction statement of the dump's own held back longer than this is none pg_dump writes.
constexpr size_t kHeldMax = 256;
// pg_dump's TOC comment lines are shorter (three names of at most 63 bytes).
constexpr size_t kCommentMax = 1024;
// psql's "\restrict" line: the command and its key.
constexpr size_t kMetaMax = 256;

const char* const kIncomplete = "неполный: ";
const char* const kRefused = "не принят: ";
const char* const kNoDumpComplete = "в конце нет строки pg_dump «-- PostgreSQL database dump complete»";

// psql's character classes: identifiers hold "$", a dollar quote's tag does not.
bool WordStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool TagChar(unsigned char c) { return WordStart(c) || (c >= '0' && c <= '9'); }
bool WordChar(unsigned char c) { return TagChar(c) || c == '$'; }
bool NumberChar(unsigned char c) { return TagChar(c) || c == '.'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The closing comment last in tail (which starts at a line's start or holds a line end before
// the comment): reading back, only blank lines, comment lines and psql's "\unrestrict" line
// may come after it.
bool EndsWithDumpComplete(std::string_view tail) {
  size_t end = tail.size();
  while (end > 0) {
    const size_t nl = tail.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return false;  // the tail's first line may be a line's end only
    std::string_view line = tail.substr(nl + 1, end - nl - 1);
    end = nl;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line == kDumpComplete) return true;
    if (!line.empty() && !line.starts_with("--") && !line.starts_with("\\unrestrict ")) return false;
  }
  return false;
}

}  // namespace

struct PlainDumpReader::State {
  enum class Mode : uint8_t {
    kCode,  // between tokens
    kCommentStart,  // after "-" or "/": a comment or an operator
    kLineComment,
    kBlockComment,
    kWord,
    kNumber,
    kUAmpersand,  // after "U&": a quote with Unicode escapes, or the word U
    kQuote,  // a quoted text or name
    kQuoteEnd,  // after its closing quote: doubled, or the end
    kQuoteGap,  // after E'...': a newline and "'" continue it with its escapes
    kDollarTag,
    kDollarQuote,
    kMeta,  // a psql command, up to its line's end
    kLineRest,  // after a statement whose effect starts on the next line
    kCopyData,
  };

  // The buffer being read: what of it has been handed on, what is held back.
  std::string_view in;
  const Pass* pass = nullptr;
  size_t at = 0, from = 0, holdFrom = 0;
  bool holding = false;
  std::string held;  // from earlier buffers

  Mode mode = Mode::kCode;
  std::string fault;
  std::string tail = "\n";  // the last bytes; the start counts as a line's start

  // Lexing.
  bool standardStrings = true;  // as psql takes it from the server, pg_dump's setting
  char quote = '\'';  // of the quoted text or name read
  char opener = 0;  // "-" or "/" just read
  bool escapes = false;  // the quoted text read takes backslash escapes
  bool escapePending = false;  // and its last byte was a backslash
  bool continuedEscapes = false;  // a continuation after the closing quote keeps them (E'...')
  bool doubledIsNew = false;  // in B'...' and X'...' a doubled quote ends it and begins another
  bool gapNewline = false, gapDash = false, gapComment = false;
  int blockDepth = 0;
  char blockLast = 0;
  std::string word;
  bool wordLong = false;
  std::string dollarTag, dollarDelimiter;
  size_t dollarMatched = 0;
  std::string meta;
  bool metaInStatement = false;
  std::string comment;
  bool commentKept = false;
  bool restCopies = false, restStandardStrings = true;  // what the line's end starts
  bool numberWord = false;  // a word follows the number's digits
  size_t copyLineLength = 0;
  std::string copyLineHead;

  // The statement read.
  bool started = false;
  int parenDepth = 0;
  // psql's guess whether a semicolon is inside a function's BEGIN ... END: the first words
  // (CREATE [OR REPLACE] FUNCTION|PROCEDURE), then BEGIN and CASE against END at depth 0.
  int identifierCount = 0;
  std::array<char, 4> identifiers{};
  int beginDepth = 0;
  std::array<std::string, kTokens> tokens;
  size_t tokenCount = 0;
  std::string* capture = nullptr;  // the quoted or numeric token being read, when kept
  char lastWord = 0;  // 'f' right after FROM, 'p' right after PARTITION, at depth 0
  bool transaction = false;  // begins with BEGIN, START, COMMIT or END: held back to its end
  bool copyFromStdin = false, partitionBy = false;

  // The dump's own transaction and what pg_dump's TOC comments name.
  bool ownTransaction = false;
  bool carriesData = false;
  struct Created {
    std::string key, name;
    bool needsData = true;
  };
  std::vector<Created> tables, sequences;
  std::unordered_set<std::string> tableData, sequenceData;
  std::optional<size_t> pendingTable;  // its CREATE tells a partitioned table, which has no data
  bool largeObjects = false, largeObjectData = false;

  void KeepTail(std::string_view text) {
    if (text.size() >= kDumpTailBytes) {
      tail.assign(text.substr(text.size() - kDumpTailBytes));
    } else {
      tail.append(text);
      if (tail.size() > 2 * kDumpTailBytes) tail.erase(0, tail.size() - kDumpTailBytes);
    }
  }

  // Handing on.
  void Hand(size_t to, bool data) {
    if (to > from) (*pass)(in.substr(from, to - from), data);
    from = to;
  }
  void Hold(size_t where) {
    Hand(where, false);
    holding = true;
    holdFrom = where;
  }
  void Release() {
    if (!holding) return;
    holding = false;
    if (!held.empty()) (*pass)(held, false);
    held.clear();
  }
  void Drop(size_t after) {
    holding = false;
    held.clear();
    from = after;
  }

  bool Refuse(const std::string& why) {
    fault = kRefused + why;
    return false;
  }
  bool Incomplete(const std::string& why) {
    fault = kIncomplete + why;
    return false;
  }

  // The statement's first tokens as written, for a message.
  std::string Command() const {
    std::string text;
    for (size_t n = 0; n < tokenCount && n < kTokens; ++n) {
      if (!text.empty()) text += ' ';
      const std::string& t = tokens[n];
      if (t.starts_with('\'')) {
        text += t + "'";
      } else {
        for (char c : t) text += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
    }
    return tokenCount > kTokens ? text + " …" : text;
  }
  bool RefuseCommand() { return Refuse("команду «" + Command() + "» восстановление одной транзакцией не выполняет"); }

  // A token begins at `where`. The first word of a statement is held back until it is read:
  // it may begin one of the dump's own BEGIN or COMMIT.
  void Start(size_t where, char first) {
    if (started) return;
    started = true;
    const char c = Lower(first);
    if (c == 'b' || c == 'c' || c == 'e' || c == 's') Hold(where);
  }
  void Token(std::string_view text, bool isWord) {
    capture = nullptr;
    if (tokenCount < kTokens) {
      tokens[tokenCount] = text;
      if (!isWord) capture = &tokens[tokenCount];
    }
    ++tokenCount;
    if (tokenCount == 1 && !isWord) Release();
    lastWord = 0;
  }
  void Capture(std::string_view text) {
    if (capture && capture->size() <= kTokenTextMax)
      capture->append(text.substr(0, kTokenTextMax + 1 - capture->size()));
  }

  bool Word() {
    const std::string_view w = wordLong ? std::string_view() : std::string_view(word);
    if (identifierCount == 0) identifiers.fill(0);
    if (identifierCount < 4 && (w == "create" || w == "function" || w == "procedure" || w == "or" || w == "replace"))
      identifiers[identifierCount] = w[0];
    ++identifierCount;
    if (identifiers[0] == 'c' &&
        (identifiers[1] == 'f' || identifiers[1] == 'p' ||
         (identifiers[1] == 'o' && identifiers[2] == 'r' && (identifiers[3] == 'f' || identifiers[3] == 'p'))) &&
        parenDepth == 0) {
      if (w == "begin") {
        ++beginDepth;
      } else if (w == "case") {
        if (beginDepth >= 1) ++beginDepth;
      } else if (w == "end") {
        if (beginDepth > 0) --beginDepth;
      }
    }
    const char before = lastWord;
    Token(w, true);
    if (parenDepth == 0) {
      if (before == 'f' && w == "stdin") copyFromStdin = true;
      if (before == 'p' && w == "by") partitionBy = true;
      lastWord = w == "from" ? 'f' : w == "partition" ? 'p' : 0;
    }
    if (tokenCount == 1) {
      if (w == "begin" || w == "start" || w == "commit" || w == "end") {
        transaction = true;
      } else if (w == "rollback" || w == "abort") {
        return RefuseCommand();
      } else {
        Release();
      }
    } else if (tokenCount == 2 && tokens[0] == "prepare" && w == "transaction") {
      return RefuseCommand();
    }
    return true;
  }

  // BEGIN, START TRANSACTION, COMMIT, END, each as pg_dump writes it or with WORK or TRANSACTION.
  bool OwnTransactionStatement() const {
    if (tokenCount == 1) return tokens[0] != "start";
    if (tokenCount != 2) return false;
    if (tokens[0] == "start") return tokens[1] == "transaction";
    return tokens[1] == "work" || tokens[1] == "transaction";
  }

  // SET [SESSION | LOCAL] standard_conforming_strings { TO | = } value, RESET: psql reads the
  // next line with the new value.
  bool StandardStringsSetting() {
    constexpr std::string_view kName = "standard_conforming_strings";
    // A word is kept in lower case; a quoted name or value as written after its quote.
    const auto folded = [this](size_t n) {
      std::string t = tokens[n];
      if (t.starts_with('"') || t.starts_with('\'')) t.erase(0, 1);
      for (char& c : t) c = Lower(c);
      return t;
    };
    std::optional<bool> value;
    if (tokens[0] == "reset") {
      if (tokenCount == 2 && (folded(1) == kName || tokens[1] == "all")) value = true;
    } else {
      const size_t name = tokenCount > 1 && (tokens[1] == "session" || tokens[1] == "local") ? 2 : 1;
      if (tokenCount <= name || folded(name) != kName) return true;
      if (tokenCount == name + 3 && (tokens[name + 1] == "to" || tokens[name + 1] == "=")) {
        const std::string v = folded(name + 2);
        if (v == "on" || v == "true" || v == "yes" || v == "1" || v == "default") value = true;
        if (v == "off" || v == "false" || v == "no" || v == "0") value = false;
      }
      if (!value) return Refuse("значение standard_conforming_strings в команде «" + Command() + "» не распознано");
    }
    if (value && *value != standardStrings) {
      mode = Mode::kLineRest;
      restCopies = false;
      restStandardStrings = *value;
    }
    return true;
  }

  // A semicolon ends the statement; `after` is just past it.
  bool EndStatement(size_t after) {
    if (started) {
      if (transaction) {
        if (!OwnTransactionStatement()) return RefuseCommand();
        ownTransaction = tokens[0] == "begin" || tokens[0] == "start";
        Drop(after);
      } else if (tokens[0] == "copy" && copyFromStdin) {
        mode = Mode::kLineRest;
        restCopies = true;
      } else if ((tokens[0] == "set" || tokens[0] == "reset") && !StandardStringsSetting()) {
        return false;
      }
      if (pendingTable && tokens[0] == "create") {
        tables[*pendingTable].needsData = !partitionBy;
        pendingTable.reset();
      }
    }
    started = transaction = copyFromStdin = partitionBy = false;
    tokenCount = 0;
    identifierCount = 0;
    capture = nullptr;
    lastWord = 0;
    return true;
  }

  // pg_dump's TOC comment: "-- [Data for ]Name: <tag>; Type: <type>; Schema: <schema>; Owner: ...".
  void TocComment(std::string_view line) {
    if (line.starts_with("-- Data for Name: ")) {
      line.remove_prefix(18);
    } else if (line.starts_with("-- Name: ")) {
      line.remove_prefix(9);
    } else {
      return;
    }
    const size_t type = line.find("; Type: ");
    if (type == std::string_view::npos) return;
    const std::string_view tag = line.substr(0, type);
    line.remove_prefix(type + 8);
    const size_t schema = line.find("; Schema: ");
    if (schema == std::string_view::npos) return;
    const std::string_view kind = line.substr(0, schema);
    line.remove_prefix(schema + 10);
    const std::string_view ns = line.substr(0, line.find("; Owner: "));
    const std::string key = std::string(ns) + '\n' + std::string(tag);
    if (kind == "TABLE") {
      pendingTable = tables.size();
      tables.push_back({key, std::string(ns) + "." + std::string(tag)});
    } else if (kind == "SEQUENCE") {
      sequences.push_back({key, std::string(ns) + "." + std::string(tag)});
    } else if (kind == "BLOB") {
      largeObjects = true;
    } else if (kind == "TABLE DATA") {
      carriesData = true;
      tableData.insert(key);
    } else if (kind == "SEQUENCE SET") {
      carriesData = true;
      sequenceData.insert(key);
    } else if (kind == "BLOBS") {
      carriesData = largeObjectData = true;
    }
  }

  // Only pg_dump's "\restrict <key>" and "\unrestrict <key>", each on its own line.
  bool MetaLine() {
    std::string_view line = meta;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t space = line.find_first_of(" \t");
    const std::string_view name = line.substr(0, space);
    std::string_view key = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    bool ok =
        !metaInStatement && meta.size() <= kMetaMax && (name == "restrict" || name == "unrestrict") && !key.empty();
    for (char c : key) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (!ok)
      return Refuse("команду psql «\\" + std::string(name.substr(0, kWordMax)) +
                    "» восстановление одной транзакцией не выполняет");
    mode = Mode::kCode;
    return true;
  }

  // A quoted text ("'") or name ('"') begins; a continuation of a text goes on as a new one
  // unless set otherwise.
  void Quote(char mark, bool withEscapes) {
    quote = mark;
    escapes = withEscapes;
    continuedEscapes = !standardStrings;
    doubledIsNew = false;
    mode = Mode::kQuote;
  }

  bool Read();
  bool Code(char c);
  bool Whole();
};

bool PlainDumpReader::State::Code(char c) {
  const size_t here = at++;
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f': return true;
    case '-':
    case '/':
      opener = c;
      mode = Mode::kCommentStart;
      return true;
    case '\'':
    case '"':
      Start(here, c);
      Token(std::string_view(&c, 1), false);
      Quote(c, c == '\'' && !standardStrings);
      return true;
    case '$':
      Start(here, c);
      Token("$", false);
      dollarTag.clear();
      mode = Mode::kDollarTag;
      return true;
    case '(':
      Start(here, c);
      Token("(", false);
      ++parenDepth;
      return true;
    case ')':
      Start(here, c);
      Token(")", false);
      if (parenDepth > 0) --parenDepth;
      return true;
    case ';':
      if (parenDepth == 0 && beginDepth == 0) return EndStatement(at);
      Token(";", false);
      return true;
    case '\\':
      metaInStatement = started;
      meta.clear();
      mode = Mode::kMeta;
      return true;
    default: break;
  }
  Start(here, c);
  if (WordStart(static_cast<unsigned char>(c))) {
    word.assign(1, Lower(c));
    wordLong = false;
    mode = Mode::kWord;
  } else if (c >= '0' && c <= '9') {
    Token("", false);
    Capture(std::string_view(&c, 1));
    numberWord = false;
    mode = Mode::kNumber;
  } else {
    Token(std::string_view(&c, 1), false);
  }
  return true;
}

bool PlainDumpReader::State::Read() {
  const size_t n = in.size();
  while (at < n) {
    const char c = in[at];
    switch (mode) {
      case Mode::kCode:
        if (!Code(c)) return false;
        break;
      case Mode::kCommentStart:
        if (opener == '-' && c == '-') {
          ++at;
          commentKept = !started;
          if (commentKept) comment = "--";
          mode = Mode::kLineComment;
        } else if (opener == '/' && c == '*') {
          ++at;
          blockDepth = 0;
          blockLast = 0;
          mode = Mode::kBlockComment;
        } else {
          Start(at, opener);
          Token(std::string_view(&opener, 1), false);
          mode = Mode::kCode;
        }
        break;
      case Mode::kLineComment: {
        size_t end = at;
        while (end < n && in[end] != '\n' && in[end] != '\r') ++end;
        if (commentKept && comment.size() <= kCommentMax)
          comment.append(in.substr(at, std::min(end - at, kCommentMax)));
        at = end;
        if (end < n) {
          mode = Mode::kCode;
          if (commentKept && comment.size() <= kCommentMax) TocComment(comment);
        }
        break;
      }
      case Mode::kBlockComment: {
        if (blockLast == 0) {
          const size_t mark = in.find_first_of("*/", at);
          if (mark == std::string_view::npos) {
            at = n;
            break;
          }
          at = mark;
        }
        const char m = in[at++];
        if (blockLast == '*' && m == '/') {
          blockLast = 0;
          if (blockDepth == 0) {
            mode = Mode::kCode;
          } else {
            --blockDepth;
          }
        } else if (blockLast == '/' && m == '*') {
          blockLast = 0;
          ++blockDepth;
        } else {
          blockLast = m == '*' || m == '/' ? m : 0;
        }
        break;
      }
      case Mode::kWord: {
        size_t end = at;
        while (end < n && WordChar(static_cast<unsigned char>(in[end]))) ++end;
        if (!wordLong) {
          if (word.size() + (end - at) > kWordMax) {
            wordLong = true;
            if (tokenCount == 0) Release();  // no transaction word
          } else {
            for (size_t k = at; k < end; ++k) word += Lower(in[k]);
          }
        }
        at = end;
        if (end == n) break;
        // A one-letter word before a quote is the quote's kind: E'...' takes backslash
        // escapes, B'...' and X'...' none, N'...' is a plain quote; U& may begin one.
        if (!wordLong && word.size() == 1) {
          const char w = word[0];
          if (in[at] == '\'' && (w == 'e' || w == 'b' || w == 'x' || w == 'n')) {
            ++at;
            Token("'", false);
            Quote('\'', w == 'e' || (w == 'n' && !standardStrings));
            continuedEscapes = w == 'e' || (w == 'n' && !standardStrings);
            doubledIsNew = w == 'b' || w == 'x';
            break;
          }
          if (in[at] == '&' && w == 'u') {
            ++at;
            mode = Mode::kUAmpersand;
            break;
          }
        }
        mode = Mode::kCode;
        if (!Word()) return false;
        break;
      }
      case Mode::kUAmpersand:
        if (c == '\'' || c == '"') {
          ++at;
          Token(std::string_view(&c, 1), false);
          Quote(c, false);
          if (c == '\'') continuedEscapes = false;  // U&'...' goes on as it began
        } else {
          mode = Mode::kCode;
          if (!Word()) return false;
          Token("&", false);
        }
        break;
      case Mode::kNumber: {
        // psql 15 takes a word right after a number as its "trailing junk", "$" and all.
        size_t end = at;
        while (end < n) {
          const auto d = static_cast<unsigned char>(in[end]);
          if (!NumberChar(d) && !(d == '$' && numberWord)) break;
          numberWord = numberWord || WordStart(d);
          ++end;
        }
        Capture(in.substr(at, end - at));
        at = end;
        if (end < n) mode = Mode::kCode;
        break;
      }
      case Mode::kQuote: {
        if (escapePending) {
          escapePending = false;
          Capture(in.substr(at++, 1));
          break;
        }
        const size_t mark = escapes ? in.find_first_of("'\\", at) : in.find(quote, at);
        const size_t end = mark == std::string_view::npos ? n : mark;
        Capture(in.substr(at, end - at));
        at = end;
        if (end == n) break;
        if (in[at] == '\\') {
          Capture("\\");
          if (++at < n) {
            Capture(in.substr(at++, 1));
          } else {
            escapePending = true;
          }
        } else {
          ++at;
          mode = Mode::kQuoteEnd;
        }
        break;
      }
      case Mode::kQuoteEnd:
        if (c == quote) {
          ++at;
          Capture(std::string_view(&c, 1));
          if (doubledIsNew) escapes = continuedEscapes = !standardStrings;
          doubledIsNew = false;
          mode = Mode::kQuote;
        } else if (quote == '\'' && continuedEscapes != !standardStrings) {
          // A continuation would go on as the closed quote did, not as a new one: watch for it.
          escapes = continuedEscapes;
          gapNewline = gapDash = gapComment = false;
          mode = Mode::kQuoteGap;
        } else {
          capture = nullptr;
          mode = Mode::kCode;
        }
        break;
      case Mode::kQuoteGap:
        if (gapComment) {
          while (at < n && in[at] != '\n' && in[at] != '\r') ++at;
          if (at < n) {
            ++at;
            gapComment = false;
            gapNewline = true;
          }
        } else if (gapDash) {
          gapDash = false;
          if (c == '-') {
            ++at;
            gapComment = true;
          } else {
            capture = nullptr;
            Token("-", false);
            mode = Mode::kCode;
          }
        } else if (c == ' ' || c == '\t' || c == '\f') {
          ++at;
        } else if (c == '\n' || c == '\r') {
          ++at;
          gapNewline = true;
        } else if (c == '-') {
          ++at;
          gapDash = true;
        } else if (c == '\'' && gapNewline) {
          ++at;
          mode = Mode::kQuote;
        } else {
          capture = nullptr;
          mode = Mode::kCode;
        }
        break;
      case Mode::kDollarTag:
        if (c == '$') {
          ++at;
          dollarDelimiter = "$" + dollarTag + "$";
          dollarMatched = 0;
          mode = Mode::kDollarQuote;
        } else if (dollarTag.empty() ? WordStart(static_cast<unsigned char>(c))
                                     : TagChar(static_cast<unsigned char>(c))) {
          ++at;
          dollarTag += c;
        } else {
          // Not a dollar quote ("$1", or "$name" not closed): the name is a word.
          mode = Mode::kCode;
          if (!dollarTag.empty()) {
            word.clear();
            wordLong = dollarTag.size() > kWordMax;
            if (!wordLong)
              for (char t : dollarTag) word += Lower(t);
            if (!Word()) return false;
          }
        }
        break;
      case Mode::kDollarQuote:
        if (dollarMatched == 0) {
          const size_t mark = in.find('$', at);
          if (mark == std::string_view::npos) {
            at = n;
            break;
          }
          at = mark + 1;
          dollarMatched = 1;
        } else if (c == dollarDelimiter[dollarMatched]) {
          ++at;
          if (++dollarMatched == dollarDelimiter.size()) {
            dollarMatched = 0;
            mode = Mode::kCode;
          }
        } else {
          dollarMatched = 0;  // this byte may begin the delimiter
        }
        break;
      case Mode::kMeta: {
        const size_t nl = in.find('\n', at);
        const size_t end = nl == std::string_view::npos ? n : nl;
        if (meta.size() <= kMetaMax) meta.append(in.substr(at, std::min(end - at, kMetaMax + 1)));
        at = end;
        if (nl != std::string_view::npos) {
          ++at;
          if (!MetaLine()) return false;
        }
        break;
      }
      case Mode::kLineRest:
        if (c == '\n') {
          ++at;
          if (restCopies) {
            Hand(at, false);
            copyLineLength = 0;
            copyLineHead.clear();
            mode = Mode::kCopyData;
          } else {
            standardStrings = restStandardStrings;
            mode = Mode::kCode;
          }
        } else if (c == ' ' || c == '\t' || c == '\r') {
          ++at;
        } else {
          // psql would run it after the data block, or read it as the setting was.
          return Refuse(std::string("за командой «") +
                        (restCopies ? "COPY … FROM stdin" : "SET standard_conforming_strings") +
                        "» в той же строке идёт ещё текст");
        }
        break;
      case Mode::kCopyData:
        // Lines up to a line "\." (or "\.\r"), as psql ends a data block.
        while (at < n) {
          const char* nl = static_cast<const char*>(std::memchr(in.data() + at, '\n', n - at));
          const size_t end = nl ? static_cast<size_t>(nl - in.data()) : n;
          std::string_view line = in.substr(at, end - at);
          if (copyLineLength > 0) {  // begun in an earlier buffer: its head is kept
            if (copyLineLength < 3) copyLineHead.append(line.substr(0, 3 - copyLineLength));
            copyLineLength += line.size();
            line = copyLineLength <= 3 ? std::string_view(copyLineHead) : std::string_view();
          }
          at = end;
          if (!nl) {
            if (copyLineLength == 0) {
              copyLineHead.assign(line.substr(0, 3));
              copyLineLength = line.size();
            }
            break;
          }
          ++at;
          const bool ends = line == "\\." || line == "\\.\r";
          copyLineLength = 0;
          copyLineHead.clear();
          if (ends) {
            Hand(at, true);
            mode = Mode::kCode;
            break;
          }
        }
        break;
    }
  }
  return true;
}

bool PlainDumpReader::State::Whole() {
  if (mode == Mode::kCopyData || (mode == Mode::kLineRest && restCopies))
    return Incomplete("последний блок данных (COPY) не завершён строкой «\\.»");
  if (!EndsWithDumpComplete(tail)) return Incomplete(kNoDumpComplete);
  if (started || parenDepth > 0 || beginDepth > 0 ||
      (mode != Mode::kCode && mode != Mode::kLineComment && mode != Mode::kLineRest))
    return Incomplete("последняя команда не завершена");
  if (ownTransaction) return Incomplete("транзакция дампа, начатая BEGIN, не завершена COMMIT");
  if (!carriesData) return true;  // a schema-only dump
  for (const Created& t : tables)
    if (t.needsData && !tableData.contains(t.key))
      return Incomplete("нет данных таблицы " + t.name + " (pg_dump пишет их для каждой таблицы, и для пустой)");
  for (const Created& s : sequences)
    if (!sequenceData.contains(s.key)) return Incomplete("нет значения последовательности " + s.name);
  if (largeObjects && !largeObjectData) return Incomplete("нет данных больших объектов");
  return true;
}

PlainDumpReader::PlainDumpReader() : s_(std::make_unique<State>()) {}
PlainDumpReader::~PlainDumpReader() = default;

bool PlainDumpReader::Feed(std::string_view in, const Pass& pass) {
  State& s = *s_;
  if (!s.fault.empty()) return false;
  s.KeepTail(in);
  s.in = in;
  s.pass = &pass;
  s.at = s.from = s.holdFrom = 0;
  if (!s.Read()) return false;
  if (s.holding) {
    s.held.append(in.substr(s.holdFrom));
    if (s.transaction && s.held.size() > kHeldMax) return s.RefuseCommand();
  } else {
    s.Hand(in.size(), s.mode == State::Mode::kCopyData);
  }
  s.in = {};
  return true;
}

bool PlainDumpReader::Finish(const Pass& pass) {
  State& s = *s_;
  if (!s.fault.empty()) return false;
  s.in = {};
  s.pass = &pass;
  s.at = s.from = s.holdFrom = 0;
  if (s.mode == State::Mode::kMeta && !s.MetaLine()) return false;
  return s.Whole();
}

const std::string& PlainDumpReader::Fault() const { return s_->fault; }

std::string PlainDumpTailFault(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::string(kIncomplete) + "не читается: " + why;
  }
  const off_t size = st.st_size;
  const off_t begin = size > static_cast<off_t>(kDumpTailBytes) ? size - static_cast<off_t>(kDumpTailBytes) : 0;
  // From the file's start, the first line is a whole one.
  std::string tail(begin == 0 ? "\n" : "");
  const size_t offset = tail.size();
  tail.resize(offset + static_cast<size_t>(size - begin));
  size_t got = 0;
  while (got < tail.size() - offset) {
    const ssize_t n =
        ::pread(fd, tail.data() + offset + got, tail.size() - offset - got, begin + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::string(kIncomplete) + "не читается: " + why;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(offset + got);
  return EndsWithDumpComplete(tail) ? std::string() : std::string(kIncomplete) + kNoDumpComplete;
}

}  // namespace vkadmin
