// StatementScope: statements on a query builder, one at a time, with the builder left clean
// on every way out of the scope, exceptions included.
//
//   StatementScope q(builder);                          // the caller's builder itself
//   StatementScope q = StatementScope::OnClone(builder); // a clone, released with the scope
//   q->SetTable(u"GEOTABLES"); q->PrepareSelect(); ... q->Open(); ...
//   q.Next();                                           // the next statement on the same builder
//   q->PrepareUpdate(); ... return q.Commit();
//
// A scope begins with the builder's Reset and ends each statement with its Close. On the
// caller's builder, whatever the caller had prepared there is gone; a clone shares the
// caller's connection but leaves its builder state alone. The PostgreSQL dialect's Close of
// a session's own builder also closes the connection (outside a write run); the next
// statement reopens it.
//
// Writes end through Commit: it commits the write, or, inside a write run (write_run.h),
// runs it and leaves the commit to the run.
#pragma once

#include "core/iface/querybuilder.h"
#include "core/object/com_object.h"

namespace lode::engine {

// The builder's Open for a fixed read with every value bound (no id spliced into the text):
// an engine connector prepares it once per connection (TConnectorBASE::OpenPrepared); any
// other builder just opens it.
HRESULT OpenPrepared(IQueryBuilder* builder);

class StatementScope {
 public:
  // On the builder itself: Reset now, Close at the end.
  explicit StatementScope(IQueryBuilder* builder);
  // On a new clone of builder; throws the database layer's error when none can be made.
  static StatementScope OnClone(IQueryBuilder* builder);
  ~StatementScope();

  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

  IQueryBuilder* operator->() const { return builder_; }
  IQueryBuilder* get() const { return builder_; }

  // Ends the current statement (Close) and starts the next one (Reset).
  void Next();
  // OpenPrepared on the scope's builder.
  HRESULT OpenPrepared() { return lode::engine::OpenPrepared(builder_); }
  // Runs the prepared write and commits it (inside a write run: leaves the commit to the
  // run): the builder's Commit, with its result.
  HRESULT Commit();

 private:
  explicit StatementScope(ComPtr<IQueryBuilder> clone);

  ComPtr<IQueryBuilder> clone_;  // set when the scope works on a clone of its own
  IQueryBuilder* builder_;
};

}  // namespace lode::engine
