/*
 * Turns a database kind into a new connector: kind 2 a PostgreSQL one, kind 3 an ODBC one; any
 * other kind, or a null out-pointer, gives S_FALSE.
 */
#include "core/sql/connector_base.h"
#include "core/sql/odbc.h"
#include "core/sql/postgresql.h"

namespace lode::engine {

HRESULT CreateConnector(uint8_t dbType, IQueryBuilder** connector) {
  if (!connector) return S_FALSE;
  *connector = nullptr;
  switch (dbType) {
    case 2: *connector = new TPostgreSQL(); return S_OK;  // born with the caller's reference
    case 3: *connector = new TOdbc(); return S_OK;
    default: return S_FALSE;
  }
}

}  // namespace lode::engine
