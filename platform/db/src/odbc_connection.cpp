// ODBC backend over unixODBC's wide API. Values are fetched as wide text (SQL_C_WCHAR)
// and kept as UTF-8; a column that a driver hands out only as 8-bit text is converted
// from the configured character set with iconv.
#include "lode/db/odbc_connection.h"

#include <iconv.h>
#include <sql.h>
#include <sqlext.h>

#include <cerrno>
#include <cstring>

#include "lode/db/detail.h"
#include "lode/utf.h"

namespace lode::db {

// The wide texts are handed to ODBC as char16_t buffers, so the two unit sizes must match.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be UTF-16");

// env lives as long as the object. dbc exists only between DoOpen and DoClose, and connected turns
// true only after SQLConnectW has succeeded.
struct OdbcConnection::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
};

namespace {

// The ODBC calls take non-const pointers. The string must outlive the call that receives the
// pointer.
SQLWCHAR* W(const std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s.c_str())); }

std::u16string ToWide(std::string_view utf8) {
  try {
    // Invalid UTF-8 becomes an Error instead of escaping as invalid_argument.
    return Utf8ToUtf16(utf8);
  } catch (const std::invalid_argument&) {
    throw Error("text for the ODBC driver is not valid UTF-8");
  }
}

std::string FromWide(const SQLWCHAR* text, size_t length) {
  std::string out;
  AppendUtf8Lossy(out, std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  return out;
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle, one "[SQLSTATE] message" per line.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* firstState = nullptr) {
  std::string out;
  SQLWCHAR state[6];
  SQLWCHAR message[1024];
  // Records are numbered from 1 and read until the call stops succeeding. A handle without records
  // gives the fallback text "ODBC call failed".
  for (SQLSMALLINT i = 1;; ++i) {
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, message, 1024, &length);
    if (!Ok(rc)) break;
    // The state always takes its 5 units, whatever the record held.
    std::string s = FromWide(state, 5);
    if (i == 1 && firstState) *firstState = s;
    if (!out.empty()) out += "\n";
    // The returned length is the message's full length, which can exceed the 1024-unit buffer, so
    // at most 1023 units are read.
    out += "[" + s + "] " + FromWide(message, std::min<SQLSMALLINT>(length, 1023));
  }
  return out.empty() ? "ODBC call failed" : out;
}

[[noreturn]] void Throw(SQLSMALLINT type, SQLHANDLE handle) { throw Error(Diagnostics(type, handle)); }

// Owns one statement handle and frees it on destruction. An allocation failure is reported from
// the connection's diagnostics, since no statement handle exists yet.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) Throw(SQL_HANDLE_DBC, dbc);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  SQLHSTMT get() const { return h_; }
  // SQL_NO_DATA passes as success; each caller decides what no data means.
  void Check(SQLRETURN rc) const {
    if (!Ok(rc) && rc != SQL_NO_DATA) Throw(SQL_HANDLE_STMT, h_);
  }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// A data source is named, never described by a connection string: the name must be one a
// driver manager lists, so nothing in it can add a keyword (DRIVER=, FILEDSN=) of its own.
void CheckDataSourceName(const std::u16string& dsn) {
  // The size counts UTF-16 units. For example, "Sales;DRIVER=x" is refused because of its ';' and
  // '='.
  bool ok = !dsn.empty() && dsn.size() <= SQL_MAX_DSN_LENGTH;
  for (char16_t c : dsn)
    if (c < 0x20 || c == 0x7F || std::u16string_view(u"[]{}(),;?*=!@\\").find(c) != std::u16string_view::npos)
      ok = false;
  if (!ok) throw Error("invalid data source name: 1 to 32 characters without []{}(),;?*=!@\\ or control characters");
}

// NUMERIC and DECIMAL are read as Float, SQL_GUID as String, and every type not listed as Other.
FieldKind KindOfSqlType(SQLSMALLINT type) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return FieldKind::Integer;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_NUMERIC:
    case SQL_DECIMAL: return FieldKind::Float;
    case SQL_BIT: return FieldKind::Boolean;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_GUID: return FieldKind::String;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP: return FieldKind::DateTime;
    default: return FieldKind::Other;
  }
}

// Converts 8-bit column data from the configured character set to UTF-8.
class Narrow {
 public:
  // An empty charset still converts from UTF-8, so 8-bit data is checked even when nothing needs
  // converting.
  explicit Narrow(const std::string& charset) : charset_(charset.empty() ? "UTF-8" : charset) {}
  Narrow(const Narrow&) = delete;
  Narrow& operator=(const Narrow&) = delete;
  ~Narrow() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }

  void Append(std::string& out, std::string_view in) {
    // The descriptor is opened on first use, so an unknown character set fails only when a column
    // actually needs it.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      cd_ = iconv_open("UTF-8", charset_.c_str());
      if (cd_ == reinterpret_cast<iconv_t>(-1)) throw Error("unknown character set \"" + charset_ + "\"");
    }
    // Resets the conversion state so that each cell starts fresh.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    while (srcLeft > 0) {
      char buf[1024];
      char* dst = buf;
      size_t dstLeft = sizeof buf;
      // Output comes out in pieces of at most 1024 bytes. E2BIG only means the piece is full and
      // the loop goes on; any other failure (invalid or incomplete input) throws.
      size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buf, dst - buf);
      if (rc == static_cast<size_t>(-1) && errno != E2BIG)
        throw Error("column data is not valid " + charset_ + " text");
    }
  }

 private:
  std::string charset_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Reads one cell into the store: wide text, or 8-bit text when the driver refuses wide.
void ReadCell(const Statement& st, SQLUSMALLINT col, bool& narrowColumn, Narrow& narrow, detail::TextStore& rows,
              std::string& scratch) {
  // Wide text comes in pieces of 2048 units. The driver ends each piece with a terminator, so a
  // full piece carries 2047 units of data.
  SQLLEN indicator = 0;
  if (!narrowColumn) {
    SQLWCHAR buf[2048];
    std::string& out = rows.Buffer();
    bool first = true;
    for (;;) {
      SQLRETURN rc = SQLGetData(st.get(), col, SQL_C_WCHAR, buf, sizeof buf, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) {
        std::string state;
        std::string message = Diagnostics(SQL_HANDLE_STMT, st.get(), &state);
        // Only on the first piece do these states switch the column to 8-bit text. The flag is
        // written back by the caller and kept for later rows. The retry takes the narrow path, so
        // it cannot recurse again.
        if (first && (state == "07006" || state == "HY003" || state == "HYC00")) {
          narrowColumn = true;
          return ReadCell(st, col, narrowColumn, narrow, rows, scratch);
        }
        throw Error(message);
      }
      if (first) {
        if (indicator == SQL_NULL_DATA) {
          // NULL is known from the first piece, so nothing is written to the buffer for it.
          rows.AddNull();
          return;
        }
        // The cell begins only once it is known not to be NULL, so pieces are appended straight
        // into the store's buffer.
        rows.BeginCell();
        first = false;
      }
      // When the length is unknown or does not fit, the piece filled the buffer minus its
      // terminator. A 5000-unit value gives 2047 (indicator 10000), then 2047 (indicator 5906),
      // then 906 units (indicator 1812).
      size_t units = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buf))
                         ? sizeof buf / sizeof(SQLWCHAR) - 1
                         : static_cast<size_t>(indicator) / sizeof(SQLWCHAR);
      AppendUtf8Lossy(out, std::u16string_view(reinterpret_cast<const char16_t*>(buf), units));
      if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: truncated, more to come
    }
    rows.EndCell();
    return;
  }
  // 8-bit pieces are first collected whole in scratch, because Narrow::Append resets its state on
  // each call and a multibyte character may be split between pieces.
  char buf[4096];
  scratch.clear();
  bool null = false;
  for (;;) {
    SQLRETURN rc = SQLGetData(st.get(), col, SQL_C_CHAR, buf, sizeof buf, &indicator);
    if (rc == SQL_NO_DATA) break;
    st.Check(rc);
    if (indicator == SQL_NULL_DATA) {
      null = true;
      break;
    }
    // The same arithmetic in bytes: a full piece carries 4095 bytes after its terminator.
    size_t bytes = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buf))
                       ? sizeof buf - 1
                       : static_cast<size_t>(indicator);
    scratch.append(buf, bytes);
    if (rc == SQL_SUCCESS) break;
  }
  if (null) {
    rows.AddNull();
    return;
  }
  rows.BeginCell();
  narrow.Append(rows.Buffer(), scratch);
  rows.EndCell();
}

// The names and kinds of the statement's result columns.
std::vector<ColumnInfo> DescribeColumns(const Statement& st) {
  SQLSMALLINT n = 0;
  // SQLNumResultCols gives 0 for a statement without a result set; the describe loop is then
  // skipped.
  st.Check(SQLNumResultCols(st.get(), &n));
  std::vector<ColumnInfo> columns;
  columns.reserve(n);
  for (SQLUSMALLINT c = 1; c <= n; ++c) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // Names longer than 255 units are cut to what the 256-unit buffer holds.
    st.Check(SQLDescribeColW(st.get(), c, name, 256, &nameLength, &type, &size, &digits, &nullable));
    columns.push_back({FromWide(name, std::min<SQLSMALLINT>(nameLength, 255)), KindOfSqlType(type)});
  }
  return columns;
}

// Reads every row of the statement's result.
std::unique_ptr<Dataset> ReadResult(const Statement& st, const std::string& charset) {
  std::vector<ColumnInfo> columns = DescribeColumns(st);
  // A statement without result columns yields an empty dataset without any fetch.
  const SQLSMALLINT n = static_cast<SQLSMALLINT>(columns.size());
  auto rows = std::make_unique<detail::TextStore>(n);
  if (n > 0) {
    // Each column's fallback to 8-bit text is remembered across rows, so a refused wide read
    // happens at most once per column.
    std::vector<bool> narrowColumns(n, false);
    Narrow narrow(charset);
    std::string scratch;
    for (;;) {
      SQLRETURN rc = SQLFetch(st.get());
      if (rc == SQL_NO_DATA) break;
      st.Check(rc);
      for (SQLUSMALLINT c = 1; c <= n; ++c) {
        bool narrowColumn = narrowColumns[c - 1];
        ReadCell(st, c, narrowColumn, narrow, *rows, scratch);
        narrowColumns[c - 1] = narrowColumn;
      }
      rows->EndRow();
    }
  }
  return std::make_unique<Dataset>(std::move(columns), std::move(rows));
}

// Parameter buffers, alive until the statement has run.
struct Bindings {
  std::vector<std::u16string> texts;
  std::vector<int32_t> ints;
  std::vector<double> doubles;
  std::vector<unsigned char> bits;
  std::vector<SQLLEN> indicators;
};

void BindParams(const Statement& st, const ParsedSql& sql, const std::vector<ParamValue>& params, Bindings& b) {
  // One entry per "?" in text order, each holding a parameter number. A name used twice is bound
  // twice with the same value. params must have an entry for every number.
  const std::vector<int> order = sql.OccurrenceOrder();
  const size_t n = order.size();
  // The buffers are sized once before any binding, so the addresses handed to the driver stay put
  // until the statement has run.
  b.texts.resize(n);
  b.ints.resize(n);
  b.doubles.resize(n);
  b.bits.resize(n);
  b.indicators.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const ParamValue& p = params[order[k]];
    const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(k + 1);
    SQLRETURN rc;
    switch (p.type) {
      case ParamType::Null:
        // NULL is bound as wide text whose indicator says SQL_NULL_DATA; no data pointer is
        // needed.
        b.indicators[k] = SQL_NULL_DATA;
        rc = SQLBindParameter(st.get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0,
                              &b.indicators[k]);
        break;
      case ParamType::Int32:
        b.ints[k] = p.i32;
        b.indicators[k] = 0;
        rc = SQLBindParameter(st.get(), number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b.ints[k], 0,
                              &b.indicators[k]);
        break;
      case ParamType::Double:
        b.doubles[k] = p.number;
        b.indicators[k] = 0;
        rc = SQLBindParameter(st.get(), number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.doubles[k], 0,
                              &b.indicators[k]);
        break;
      case ParamType::Bool:
        b.bits[k] = p.boolean ? 1 : 0;
        b.indicators[k] = 0;
        rc = SQLBindParameter(st.get(), number, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bits[k], 0,
                              &b.indicators[k]);
        break;
      // String, DateTime and Guid values go as wide text, with the byte length as indicator. A
      // DateTime is declared as a timestamp of 23 characters with 3 fractional digits, the length
      // of "YYYY-MM-DD HH:MM:SS.mmm". Text over 4000 units is declared long. The size is at least
      // 1, so an empty string is still a legal column size.
      default: {
        b.texts[k] = ToWide(p.text);
        const SQLULEN units = b.texts[k].size();
        b.indicators[k] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
        const bool timestamp = p.type == ParamType::DateTime;
        rc = SQLBindParameter(st.get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                              timestamp ? SQL_TYPE_TIMESTAMP : (units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR),
                              timestamp ? 23 : std::max<SQLULEN>(units, 1), timestamp ? 3 : 0, W(b.texts[k]),
                              b.indicators[k], &b.indicators[k]);
      }
    }
    st.Check(rc);
  }
}

}  // namespace

OdbcConnection::OdbcConnection(OdbcConnectParams params) : params_(std::move(params)), h_(std::make_unique<Handles>()) {
  // Frees nothing on this failure because no environment was allocated.
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_->env)))
    throw Error("cannot allocate an ODBC environment");
  // ODBC 3 behaviour is set before any connection handle exists. On failure the environment is
  // freed here, since the destructor does not run for a constructor that throws.
  if (!Ok(SQLSetEnvAttr(h_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    std::string message = Diagnostics(SQL_HANDLE_ENV, h_->env);
    SQLFreeHandle(SQL_HANDLE_ENV, h_->env);
    throw Error(message);
  }
}

// Close errors are swallowed; the environment is freed last, after the connection handle that
// depends on it.
OdbcConnection::~OdbcConnection() {
  try {
    DoClose();
  } catch (...) {}
  SQLFreeHandle(SQL_HANDLE_ENV, h_->env);
}

void OdbcConnection::DoOpen() {
  // Any earlier session is closed first. The name is checked before any driver call, and lengths
  // are bounded at 32767 because they are passed as SQLSMALLINT.
  DoClose();
  const std::u16string dsn = ToWide(params_.dsn), user = ToWide(params_.user), password = ToWide(params_.password);
  CheckDataSourceName(dsn);
  if (user.size() > 32767 || password.size() > 32767) throw Error("user name or password too long");

  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, h_->env, &h_->dbc))) Throw(SQL_HANDLE_ENV, h_->env);
  // A driver that ignores the login timeout is not treated as an error.
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(params_.loginTimeoutSeconds)), 0);
  // The three texts go apart, as they are: none is parsed as a connection string.
  SQLRETURN rc =
      SQLConnectW(h_->dbc, W(dsn), static_cast<SQLSMALLINT>(dsn.size()), W(user), static_cast<SQLSMALLINT>(user.size()),
                  W(password), static_cast<SQLSMALLINT>(password.size()));
  if (!Ok(rc)) {
    std::string message = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    // The failed handle is freed and nulled, so a later DoClose sees no handle and does nothing.
    SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
    h_->dbc = SQL_NULL_HDBC;
    throw Error(message);
  }
  h_->connected = true;
  // A new session starts in autocommit mode.
  inTransaction_ = false;
}

void OdbcConnection::DoClose() {
  // A handle that was allocated but never connected is only freed.
  if (h_->dbc == SQL_NULL_HDBC) return;
  if (h_->connected) {
    // An open transaction ends with commit, the end action of ODBC sessions.
    if (inTransaction_) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT);
    SQLDisconnect(h_->dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  h_->dbc = SQL_NULL_HDBC;
  h_->connected = false;
  inTransaction_ = false;
}

bool OdbcConnection::DoConnected() const { return h_->connected; }

bool OdbcConnection::DoInTransaction() const { return inTransaction_; }

void OdbcConnection::DoBegin() {
  // A transaction is autocommit turned off; it lasts until EndTransaction turns it back on.
  if (!Ok(SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
    Throw(SQL_HANDLE_DBC, h_->dbc);
  inTransaction_ = true;
}

void OdbcConnection::EndTransaction(bool commit) {
  // The diagnostics are read before the rollback that follows a failed commit, because that call
  // would replace them. Autocommit is restored and the flag cleared before anything is thrown.
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, h_->dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  std::string message = Ok(rc) ? std::string() : Diagnostics(SQL_HANDLE_DBC, h_->dbc);
  if (!Ok(rc) && commit) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
  inTransaction_ = false;
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  if (!message.empty()) throw Error(message);
}

void OdbcConnection::DoCommit() { EndTransaction(true); }

void OdbcConnection::DoRollback() { EndTransaction(false); }

int64_t OdbcConnection::DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  // bindings is destroyed before st, only after the statement has run.
  Statement st(h_->dbc);
  Bindings bindings;
  BindParams(st, sql, params, bindings);
  const std::u16string text = ToWide(sql.Rewrite(ParamStyle::Question));
  SQLRETURN rc = SQLExecDirectW(st.get(), W(text), SQL_NTS);
  // SQL_NO_DATA is checked before Check, which would pass it anyway, and returns no rows.
  if (rc == SQL_NO_DATA) return 0;  // a searched UPDATE or DELETE that met no row
  st.Check(rc);
  SQLLEN rows = 0;
  // A driver that cannot count (a negative count or a failed call) reports 0.
  if (!Ok(SQLRowCount(st.get(), &rows)) || rows < 0) rows = 0;
  return rows;
}

std::unique_ptr<Dataset> OdbcConnection::DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) {
  // No SQL_NO_DATA shortcut: Check lets it through and ReadResult then describes whatever columns
  // there are.
  Statement st(h_->dbc);
  Bindings bindings;
  BindParams(st, sql, params, bindings);
  const std::u16string text = ToWide(sql.Rewrite(ParamStyle::Question));
  SQLRETURN rc = SQLExecDirectW(st.get(), W(text), SQL_NTS);
  st.Check(rc);
  return ReadResult(st, params_.charset);
}

std::string OdbcConnection::DriverInfoText() {
  // Takes the connection's lock and opens the connection when needed. Items the driver cannot
  // give, or gives empty, are skipped.
  auto lock = Lock();
  EnsureOpen();
  std::string out;
  for (SQLUSMALLINT item : {SQL_DBMS_NAME, SQL_DBMS_VER, SQL_DRIVER_NAME, SQL_DRIVER_VER, SQL_SERVER_NAME}) {
    SQLWCHAR buf[512];
    SQLSMALLINT length = 0;
    if (!Ok(SQLGetInfoW(h_->dbc, item, buf, sizeof buf, &length)) || length <= 0) continue;
    // SQLGetInfoW reports lengths in bytes; they are turned into units and bounded by the 512-unit
    // buffer less its terminator.
    std::string value = FromWide(buf, std::min<size_t>(length / sizeof(SQLWCHAR), 511));
    if (value.empty()) continue;
    if (!out.empty()) out += " ";
    out += value;
  }
  return out;
}

std::u16string OdbcConnection::IdentifierQuote() {
  auto lock = Lock();
  EnsureOpen();
  SQLWCHAR buf[8] = {};
  SQLSMALLINT length = 0;
  if (!Ok(SQLGetInfoW(h_->dbc, SQL_IDENTIFIER_QUOTE_CHAR, buf, sizeof buf, &length))) Throw(SQL_HANDLE_DBC, h_->dbc);
  std::u16string quote;
  // Reads at most 7 units. ODBC reports a single blank when identifiers are not quoted, which is
  // turned into an empty result.
  for (SQLSMALLINT i = 0; i < length / static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)) && i < 7; ++i)
    quote.push_back(static_cast<char16_t>(buf[i]));
  return quote == u" " ? std::u16string() : quote;  // a blank: the driver quotes nothing
}

void OdbcConnection::TableNames(std::vector<std::u16string>& names) {
  auto lock = Lock();
  EnsureOpen();
  Statement st(h_->dbc);
  std::u16string type = u"TABLE";
  // Only the type is given; the null catalog, schema and table arguments ask for every table of
  // that type.
  st.Check(SQLTablesW(st.get(), nullptr, 0, nullptr, 0, nullptr, 0, W(type), SQL_NTS));
  std::unique_ptr<Dataset> result = ReadResult(st, params_.charset);
  // Column index 2 is the third result column, TABLE_NAME.
  for (result->First(); !result->Eof(); result->Next()) names.push_back(result->Fields(2).AsWString());
}

void OdbcConnection::ColumnNames(std::u16string_view table, std::vector<std::u16string>& names) {
  auto lock = Lock();
  EnsureOpen();
  // The table argument is a search pattern: escape its wildcards.
  SQLWCHAR escapeBuf[8] = {};
  SQLSMALLINT escapeLength = 0;
  std::u16string pattern;
  if (Ok(SQLGetInfoW(h_->dbc, SQL_SEARCH_PATTERN_ESCAPE, escapeBuf, sizeof escapeBuf, &escapeLength)) &&
      escapeLength >= static_cast<SQLSMALLINT>(sizeof(SQLWCHAR))) {
    const char16_t escape = static_cast<char16_t>(escapeBuf[0]);
    for (char16_t c : table) {
      if (c == u'_' || c == u'%' || c == escape) pattern.push_back(escape);
      pattern.push_back(c);
    }
  } else {
    pattern.assign(table);
  }
  Statement st(h_->dbc);
  st.Check(SQLColumnsW(st.get(), nullptr, 0, nullptr, 0, W(pattern), SQL_NTS, nullptr, 0));
  std::unique_ptr<Dataset> result = ReadResult(st, params_.charset);
  // Column index 3 is the fourth result column, COLUMN_NAME.
  for (result->First(); !result->Eof(); result->Next()) names.push_back(result->Fields(3).AsWString());
}

// --- forward-only reads ---------------------------------------------------------------------

struct OdbcCursor::State {
  // st turns null once the result is exhausted. Next then answers false without taking the lock.
  std::unique_ptr<Statement> st;
  std::unique_ptr<Narrow> narrow;
  // Cleared on every Next, keeping its capacity, so one row's memory is reused for the next.
  std::unique_ptr<detail::TextStore> row;  // the current row only
  std::vector<bool> narrowColumns;
  std::string scratch;
  bool onRow = false;
};

OdbcCursor::OdbcCursor(std::shared_ptr<OdbcConnection> connection)
    : connection_(std::move(connection)), state_(std::make_unique<State>()) {}

OdbcCursor::~OdbcCursor() {
  try {
    auto lock = connection_->Lock();
    // The statement handle is freed under the connection's lock, like every other use of it.
    state_->st.reset();
  } catch (...) {
    // Nothing may escape a destructor.
  }
}

std::unique_ptr<OdbcCursor> OdbcConnection::OpenCursor(const std::shared_ptr<OdbcConnection>& connection,
                                                       std::string_view sql) {
  // Built before the lock is taken. The text is passed as given, without named-parameter parsing
  // or binding.
  std::unique_ptr<OdbcCursor> cursor(new OdbcCursor(connection));
  OdbcCursor::State& s = *cursor->state_;
  auto lock = connection->Lock();
  connection->EnsureOpen();
  s.st = std::make_unique<Statement>(connection->h_->dbc);
  const std::u16string text = ToWide(sql);
  s.st->Check(SQLExecDirectW(s.st->get(), W(text), SQL_NTS));
  cursor->columns_ = DescribeColumns(*s.st);
  // Each cursor has its own converter and one-row store, so it does not share conversion state
  // with buffered queries.
  s.narrow = std::make_unique<Narrow>(connection->params_.charset);
  s.row = std::make_unique<detail::TextStore>(static_cast<int>(cursor->columns_.size()));
  s.narrowColumns.assign(cursor->columns_.size(), false);
  return cursor;
}

bool OdbcCursor::Next() {
  State& s = *state_;
  // The row is dropped before anything else, so after the last row IsNull answers true even if the
  // fetch then throws.
  s.onRow = false;
  s.row->Clear();
  if (!s.st) return false;
  auto lock = connection_->Lock();
  const SQLRETURN rc = SQLFetch(s.st->get());
  if (rc == SQL_NO_DATA) {
    // The statement is freed at the end of the result, releasing the driver's cursor before the
    // object goes.
    s.st.reset();
    return false;
  }
  s.st->Check(rc);
  for (size_t c = 0; c < columns_.size(); ++c) {
    bool narrowColumn = s.narrowColumns[c];
    ReadCell(*s.st, static_cast<SQLUSMALLINT>(c + 1), narrowColumn, *s.narrow, *s.row, s.scratch);
    s.narrowColumns[c] = narrowColumn;
  }
  s.row->EndRow();
  s.onRow = true;
  return true;
}

bool OdbcCursor::IsNull(int index) const {
  if (index < 0 || index >= FieldCount()) throw Error("field index out of range");
  // Row 0 is the only row the store ever holds.
  return !state_->onRow || state_->row->IsNull(0, index);
}

std::string_view OdbcCursor::Text(int index) const {
  return IsNull(index) ? std::string_view() : state_->row->Text(0, index);
}

}  // namespace lode::db
