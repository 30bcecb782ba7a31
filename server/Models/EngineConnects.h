// The engine connects of logins under way, so that a stop ends them. A connect waits at most
// the engine's bound, but a stopping server waits for none of it: the stop disconnects their
// engine sessions, which ends a connection still being made and cancels a statement under way
// in the database (a schema version read kept waiting by a lock another session holds) at
// once. Once the server stops, no login's connect begins until it starts again. (A stored
// session's reconnection runs to its end, within the same bound, and keeps its file up to
// date.)
#pragma once

struct IGeoConnectDB;

namespace Models {

// One connect of an engine session, listed while it runs.
class EngineConnect {
 public:
  // Lists the connect about to run on session (held by the caller until finish()), unless
  // the server stops: then it must not run.
  explicit EngineConnect(IGeoConnectDB* session);
  ~EngineConnect() { finish(); }
  EngineConnect(const EngineConnect&) = delete;
  EngineConnect& operator=(const EngineConnect&) = delete;

  bool mayRun() const { return listed_; }
  // Takes the connect off the list once it has returned: whether the stop ended it (or it
  // was not let run). A session the stop ended is disconnected, whatever its connect answered.
  bool finish();

 private:
  IGeoConnectDB* session_;
  bool listed_ = false;
  bool stopped_ = false;
};

// Ends every connect under way (their sessions disconnected from threads of their own, all
// at once, so that no connect holds up another, and again until each has returned) and
// refuses new ones. A stop advice of the server: it returns at once.
void StopEngineConnects();
// Waits for the disconnects StopEngineConnects began (each returns once its connect has).
// Call once the server has stopped serving.
void FinishEngineConnectStops();
// Lets connects run again (the server starts).
void OpenEngineConnects();

}  // namespace Models
