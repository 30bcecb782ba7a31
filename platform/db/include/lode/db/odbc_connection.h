// ODBC connection over unixODBC's wide API (SQLWCHAR is UTF-16).
#pragma once

#include <string>
#include <vector>

#include "lode/db/db.h"

namespace lode::db {

struct OdbcConnectParams {
  // The data source name: 1 to 32 characters, none of []{}(),;?*=!@\ or a control
  // character; another is refused before any driver call.
  std::string dsn;
  std::string user;
  std::string password;
  // Character set of data that a driver hands out only as 8-bit text (iconv name, e.g.
  // "CP1251"); empty means UTF-8. Wide data needs no conversion.
  std::string charset;
  int loginTimeoutSeconds = 10;
};

class OdbcCursor;

class OdbcConnection final : public Connection {
 public:
  explicit OdbcConnection(OdbcConnectParams params);
  ~OdbcConnection() override;

  Backend Kind() const override { return Backend::Odbc; }
  const OdbcConnectParams& Params() const { return params_; }

  // DBMS name and version, driver name and version and server name, joined by blanks.
  std::string DriverInfoText();
  // The driver's identifier quote character (SQL_IDENTIFIER_QUOTE_CHAR); empty when the
  // driver quotes no identifiers.
  std::u16string IdentifierQuote();
  // Appends the source's user tables (type "TABLE"), in the driver's order.
  void TableNames(std::vector<std::u16string>& names);
  // Appends the column names of a table, in column order; nothing when the table is unknown.
  void ColumnNames(std::u16string_view table, std::vector<std::u16string>& names);
  // Runs a statement without parameters and reads its result forward, one row at a time.
  static std::unique_ptr<OdbcCursor> OpenCursor(const std::shared_ptr<OdbcConnection>& connection,
                                                std::string_view sql);

 protected:
  void DoOpen() override;
  void DoClose() override;
  bool DoConnected() const override;
  void DoBegin() override;
  void DoCommit() override;
  void DoRollback() override;
  bool DoInTransaction() const override;
  int64_t DoExecute(const ParsedSql& sql, const std::vector<ParamValue>& params) override;
  std::unique_ptr<Dataset> DoQuery(const ParsedSql& sql, const std::vector<ParamValue>& params) override;

 private:
  struct Handles;
  void EndTransaction(bool commit);

  friend class OdbcCursor;

  OdbcConnectParams params_;
  std::unique_ptr<Handles> h_;
  bool inTransaction_ = false;
};

// The forward-only read of one result: each Next fetches one row from the driver and only
// that row is kept, so a large source table is never held whole. Values are read as a
// buffered dataset's are (wide text, 8-bit text in the connection's character set). Each
// call holds the connection's mutex; the connection must outlive nothing else but may run
// other statements between two calls.
class OdbcCursor {
 public:
  OdbcCursor(const OdbcCursor&) = delete;
  OdbcCursor& operator=(const OdbcCursor&) = delete;
  ~OdbcCursor();

  int FieldCount() const { return static_cast<int>(columns_.size()); }
  const std::string& FieldName(int index) const { return columns_.at(static_cast<size_t>(index)).name; }
  FieldKind Kind(int index) const { return columns_.at(static_cast<size_t>(index)).kind; }
  // Fetches the next row; false after the last one (the statement is then closed).
  bool Next();
  // The current row's value; NULL and empty before the first and after the last row.
  bool IsNull(int index) const;
  std::string_view Text(int index) const;

 private:
  friend class OdbcConnection;
  struct State;
  explicit OdbcCursor(std::shared_ptr<OdbcConnection> connection);

  std::shared_ptr<OdbcConnection> connection_;
  std::vector<ColumnInfo> columns_;
  std::unique_ptr<State> state_;
};

}  // namespace lode::db
