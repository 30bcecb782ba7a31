// The recalculation of a computed column (formula, list of formulas, condition, true
// thickness) as the refresh routes of tables and projects ask the engine for it. A column's
// refreshes in this server take turns in the order they arrived, each waiting for its turn
// holding no thread and woken when the refresh before it ends; the first in line waits in
// the database's line of the column, which serves the refreshes of every server in the
// order they came. The wait in the server's line ends within refresh_timeout, the one in
// the database's within the statement timeout, or at once when the server stops.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Common::Column {

// What the project column's refresh route answers otherwise than its table twin.
struct RefreshVariant {
  bool emptyListRefreshes;  // S_EMPTY_LIST (nothing to update) answers 204, not 500
};

// Lets refreshes call the engine (again, after a stop), and has the server's stop end the
// refreshes in the engine: they are cancelled and answered 503. Called by the refresh routes'
// start-up functions.
void InitRefreshes();

// The column editor's RefreshColFormula: 204; S_FALSE (a formula the engine cannot use)
// and E_SEQUENCE_OPERATIONS (data it cannot use) 422; anything else 500. The body is not
// read.
void RefreshColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                   const RefreshVariant& variant);

}  // namespace Components::Common::Column
