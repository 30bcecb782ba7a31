// The ODBC routes: the tables of a data source, one table's description, its rows in one of
// the five layouts (at most 500, with the client's condition), and its import into a table
// of the login's database. Every request connects to the source its body names.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::DB::ODBC {

// Registers POST "/odbc/tables", "/odbc/table", "/odbc/table/raw/{layout}" and "/odbc/import".
void InitOdbc();

void OdbcTablesHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void OdbcTableInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void OdbcTableDataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& layout);
void OdbcImportHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

}  // namespace Components::DB::ODBC
