// The connect of a PostgreSQL connection: every address of its host gets its chance within the
// one bound, the next started while the ones before have not answered (as RFC 8305 has it) but
// held back while a server that took the connection logs it in, and the first to finish libpq's
// whole handshake wins. Not part of the layer's API.
#pragma once

#include <string>
#include <vector>

#include "lode/db/pg_connection.h"

namespace lode::db::detail {

struct PgConnected {
  PGconn* conn = nullptr;
  // The host's addresses as looked up again, when those given had all failed and the
  // connection was made at one of the new ones (the host has moved); empty otherwise.
  std::vector<std::string> movedTo;
};

// Connects params' host within params.connectTimeoutSeconds in all (no bound when not
// positive), at addresses (numeric texts, in order) or, when there are none, at the host's own
// (a name is looked up here, on a thread of its own, at most 32 at once in the process: past
// that the connect waits for one to end; a socket folder is left to libpq). The next address
// starts a quarter of a second after the one before while none has answered, but while one that
// has its connection runs, not before that one has had two seconds (a fifth of the bound at most)
// to log in. A host given with addresses that all fail, or none of which takes a connection for
// two seconds, is looked up again, and the addresses of its least server (lode::LeastServer) that
// are new join the attempts; a connection made at one of them tells the program where the host
// is now (lode::TellHostMoved). An attempt whose server took the login in hand (asked for the
// password, or accepted it) and then refused it (a wrong password, no such database) ends the
// connect; one that fails before (closed unanswered, a server starting up) fails its address
// alone. A server that refuses the connection before it has read the login with an error that
// carries no SQLSTATE (a postmaster that cannot start a process for it answers the SSL request
// or the start-up packet so) could not take it now: 53000. So could this process, when a
// connect fails for want of its own resources (OwnResourcesState), and so could a server that
// took the connection but had not finished the login when the bound ended the connect (57P03,
// notAnswered). Throws Error telling what each address did, with the SQLSTATE of the server
// that refused the login, or else of an address that could not take the connection now
// (ServerCannotTakeConnectionNow; ownResources when this process could not), or else 57P03 for
// a server that did not answer in time, or else 08001 (no address took the connection within
// the bound, or every one failed otherwise); also once wake, a file descriptor polled beside
// the attempts, becomes readable (the connect is interrupted).
PgConnected ConnectStaggered(const PgConnectParams& params, const std::vector<std::string>& addresses, int wake);

// The SQLSTATE of a connect step that failed with errno error for want of this process's own
// resources: 53200 for memory, 53000 for no descriptor, buffer or local port free (EMFILE,
// ENFILE, ENOBUFS, EADDRNOTAVAIL); "" for any other errno.
std::string OwnResourcesState(int error);
// The failure of a connect step of the layer's own (an eventfd, a thread) with errno error:
// marked ownResources with its state when it is one (EAGAIN counts: no thread could be
// started), else 08001.
Error ConnectStepFailed(const std::string& message, int error);

}  // namespace lode::db::detail
