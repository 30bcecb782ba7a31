// The recalculation of a computed column (formula, list of formulas, condition, true
// thickness) as the refresh routes of tables and projects ask the engine for it. The
// server keeps no lock of its own: the engine serialises what must not run at once, and
// answers at once while another session refreshes the column; the request then waits for
// the column's turn holding no thread (it runs again a little later), within
// refresh_timeout.
#pragma once

#include <web/app.h>

#include <string>

namespace Components::Common::Column {

// What the project column's refresh route answers otherwise than its table twin.
struct RefreshVariant {
  bool emptyListRefreshes;  // S_EMPTY_LIST (nothing to update) answers 204, not 500
};

// The column editor's RefreshColFormula: 204; S_FALSE (a formula the engine cannot use)
// and E_SEQUENCE_OPERATIONS (data it cannot use) 422; anything else 500. The body is not
// read.
void RefreshColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                   const RefreshVariant& variant);

}  // namespace Components::Common::Column
