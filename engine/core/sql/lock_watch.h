// LockWatch: tells a change that failed because a table it needed stayed locked by another
// session past the lock wait (a refresh writing the table, an import) from its other
// failures, so that the change can answer that the table is busy; or any other failure by
// its SQLSTATE (a key the database refused). It watches the failures of the builder's
// connection for its lifetime (lode::db::Connection::WatchFailures).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/iface/querybuilder.h"
#include "core/object/com_object.h"

namespace lode::engine {

class TConnectorBASE;

class LockWatch {
 public:
  // Watches nothing when the builder is not a connected engine connector.
  explicit LockWatch(IQueryBuilder* builder);
  ~LockWatch();

  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // Whether a statement failed since the watch began for a lock it did not get in time.
  bool LockRefused() const;
  // Whether a statement failed since the watch began with that SQLSTATE ("23503").
  bool FailedWith(std::string_view sqlState) const;

 private:
  ComPtr<TConnectorBASE> connector_;
  size_t before_ = 0;  // failures an enclosing watch had kept already
};

}  // namespace lode::engine
