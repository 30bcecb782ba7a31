// WriteRun: one transaction for the statements of several engine calls, so that a client
// call that writes (a new table with its columns, a deleted column with its trigger and
// catalogue rows) commits as a whole or leaves nothing.
//
//   HRESULT TGeoTableEditor::CreateDB() {
//     WriteRun run(connector);
//     HRESULT r = InsertTableRow(...);
//     if (r == S_OK) r = connector->DB_CreateTable(dbName);
//     if (r == S_OK) r = CreateSystemColumns();
//     return run.Finish(r);
//   }
//
// The rules of a run:
// - It belongs to the connection: the connector it is opened on and every clone of it
//   (StatementScope::OnClone, the catalogue helpers) take part.
// - While it is open, Commit, _Commit, CommitReturningId and the DDL methods run their
//   statements without committing. Finish(S_OK) of the outermost run commits; any other
//   result, or leaving the scope without Finish (an early return, an exception), rolls
//   back.
// - Runs nest: a run opened inside another joins it. An inner run that does not finish
//   with S_OK fails the whole run.
// - After a failed statement (or a DDL name the dialect refuses), every later statement
//   of the run fails at once, without reaching the server, and the run ends in ROLLBACK;
//   Finish then answers E_EXCEPT with the first failure in the builder's last error, also
//   when the caller passes S_OK.
// - No read that can fail on purpose inside a run: it fails the run. Check before the run
//   (ColumnExists on a table that may not exist fails in its regclass cast).
// - Close of the connector that owns the connection keeps the connection while a run is
//   open (disconnecting would roll the run back).
// - The lock wait of a DDL step (SET LOCAL lock_timeout) is set back to the session's
//   default after the step, so it does not hold for the rest of the run.
#pragma once

#include <string>
#include <string_view>

#include "core/sql/connector_base.h"

namespace lode::engine {

class WriteRun {
 public:
  // Opens a run on the builder's connection or joins the open one; throws the database
  // layer's error when the builder is not a connected engine connector.
  explicit WriteRun(IQueryBuilder* builder);
  ~WriteRun();

  WriteRun(const WriteRun&) = delete;
  WriteRun& operator=(const WriteRun&) = delete;

  // Ends the run with the caller's result and answers the result of the whole: result,
  // or E_EXCEPT when S_OK cannot stand (a statement of the run failed, the commit failed).
  // Called once; a later call answers result unchanged.
  HRESULT Finish(HRESULT result);
  // The same; when the whole fails after a step of the run failed, failureText becomes
  // "<where>: <the first failure>. <result code>" for the caller's last error and log
  // (empty otherwise).
  HRESULT Finish(HRESULT result, std::string_view where, std::string& failureText);
  // While the run is open: the first failure of the run (the server's text or the reason
  // a step was refused); empty when nothing has failed.
  std::string Failure() const;
  // Whether a caller's run was open already, so that this one joined it: what the
  // statements set for themselves (SET LOCAL) lasts until that run ends.
  bool Joined() const { return joined_; }

 private:
  ComPtr<TConnectorBASE> connector_;
  bool joined_ = false;
  bool open_ = true;
};

}  // namespace lode::engine
