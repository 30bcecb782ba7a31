// The table-data routes: paged reads of a table's rows in five layouts, the read of one row,
// and the row changes (a new row, one or several rows changed or deleted).
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Table::Data {

void InitTableData();

// GET, POST "/table/{TID}/data/<layout>"
void TableDataInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                          const std::string& layout);
// GET "/table/{TID}/data/<row>"
void TableDataLineInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& row);
// POST "/table/{TID}/newline"
void NewTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid);
// DELETE "/table/{TID}/data/<row>"
void DeleteTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& tid, const std::string& row);
// DELETE "/table/{TID}/multidata"
void DeleteTableMultidataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                 const std::string& tid);
// PUT "/table/{TID}/data/<row>"
void UpdateTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& tid, const std::string& row);
// PUT "/table/{TID}/multidata"
void UpdateTableMultidataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                 const std::string& tid);

}  // namespace Components::Table::Data
