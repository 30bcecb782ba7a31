/*
 * Scopes run statements on one query builder, the caller's or an owned clone, with Reset on entry
 * and Close at each Next and on exit; OpenPrepared takes the connector's prepared open only when
 * the builder is an engine connector.
 */
#include "core/sql/statement_scope.h"

#include "lode/db/db.h"
#include "core/sql/connector_base.h"

namespace lode::engine {

StatementScope::StatementScope(IQueryBuilder* builder) : builder_(builder) { builder_->Reset(); }

// clone_ is declared before builder_, so it is set first and clone_.get() is already valid here.
StatementScope::StatementScope(ComPtr<IQueryBuilder> clone) : clone_(std::move(clone)), builder_(clone_.get()) {
  builder_->Reset();
}

StatementScope StatementScope::OnClone(IQueryBuilder* builder) {
  IQueryBuilder* raw = nullptr;
  builder->Clone(&raw);
  // A failed Clone leaves raw null, so a scope never holds a null builder.
  if (!raw) throw lode::db::Error("the connector could not be cloned");
  return StatementScope(ComPtr<IQueryBuilder>::Adopt(raw));
}

StatementScope::~StatementScope() {
  try {
    builder_->Close();
  } catch (...) {
    // The scope may end by an exception already; the next statement reopens what is closed.
  }
}

void StatementScope::Next() {
  builder_->Close();
  builder_->Reset();
}

HRESULT OpenPrepared(IQueryBuilder* builder) {
  auto* connector = dynamic_cast<TConnectorBASE*>(ComObject::FromInterface(builder));
  return connector ? connector->OpenPrepared() : builder->Open();
}

HRESULT StatementScope::Commit() { return builder_->Commit(); }

}  // namespace lode::engine
