#include "core/sql/write_run.h"

#include "core/base/conventions.h"
#include "core/base/text.h"

namespace lode::engine {

WriteRun::WriteRun(IQueryBuilder* builder) : connector_(&TConnectorBASE::Of(builder)) {
  joined_ = connector_->InRun();
  connector_->BeginRun();
}

WriteRun::~WriteRun() {
  if (open_) connector_->EndRun(E_EXCEPT);  // rolls back; never throws
}

HRESULT WriteRun::Finish(HRESULT result) {
  if (!open_) return result;
  open_ = false;
  return connector_->EndRun(result);
}

HRESULT WriteRun::Finish(HRESULT result, std::string_view where, std::string& failureText) {
  const std::string failure = Failure();
  const HRESULT r = Finish(result);
  failureText = r != S_OK && !failure.empty() ? Format("%s: %s. %s", {where, failure, ResultCodeName(r)}) : "";
  return r;
}

std::string WriteRun::Failure() const { return open_ ? connector_->Conn().RunFailure() : std::string(); }

}  // namespace lode::engine
