#include "core/sql/write_run.h"

namespace lode::engine {

WriteRun::WriteRun(IQueryBuilder* builder) : connector_(&TConnectorBASE::Of(builder)) { connector_->BeginRun(); }

WriteRun::~WriteRun() {
  if (open_) connector_->EndRun(E_EXCEPT);  // rolls back; never throws
}

HRESULT WriteRun::Finish(HRESULT result) {
  if (!open_) return result;
  open_ = false;
  return connector_->EndRun(result);
}

std::string WriteRun::Failure() const { return open_ ? connector_->Conn().RunFailure() : std::string(); }

}  // namespace lode::engine
