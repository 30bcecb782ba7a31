#include "core/sql/lock_watch.h"

#include <exception>

#include "core/sql/connector_base.h"

namespace lode::engine {
namespace {

// The SQLSTATE of a lock not had within lock_timeout (or with NOWAIT).
constexpr char kLockNotAvailable[] = "55P03";

}  // namespace

LockWatch::LockWatch(IQueryBuilder* builder) {
  try {
    TConnectorBASE& connector = TConnectorBASE::Of(builder);
    if (!connector.HasConnection()) return;
    connector.WatchFailures();
    connector_ = ComPtr<TConnectorBASE>(&connector);
    before_ = connector.WatchedFailures().size();
  } catch (const std::exception&) {
    // Nothing to watch: no failure will be told as a lock.
  }
}

LockWatch::~LockWatch() {
  if (connector_) connector_->EndWatch();
}

bool LockWatch::LockRefused() const { return FailedWith(kLockNotAvailable); }

bool LockWatch::FailedWith(std::string_view sqlState) const {
  if (!connector_) return false;
  try {
    const auto failures = connector_->WatchedFailures();
    for (size_t i = before_; i < failures.size(); ++i)
      if (failures[i].sqlState == sqlState) return true;
  } catch (const std::exception&) {
    // A connection that cannot answer has no failure to tell.
  }
  return false;
}

}  // namespace lode::engine
