// ODBC connection over unixODBC's wide API (SQLWCHAR is UTF-16).
#pragma once

#include <string>
#include <vector>

#include "core/db/db.h"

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

  OdbcConnectParams params_;
  std::unique_ptr<Handles> h_;
  bool inTransaction_ = false;
};

}  // namespace lode::db
