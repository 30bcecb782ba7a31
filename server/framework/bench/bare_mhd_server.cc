// libmicrohttpd alone, answering the same bytes as bench_server's route, with the same
// daemon flags; the baseline of run_bench.sh.
// Usage: bare_mhd_server <port> <threads>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// The reply body; each response copies it (MHD_RESPMEM_MUST_COPY), so this buffer is only ever
// read.
const char kBody[] = "Hello, World!";

// libmicrohttpd calls this several times for one request: once with the headers only, once for
// each piece of upload data, and last with no upload data left, which is when it answers.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                     size_t* uploadSize, void** conCls) {
  if (*conCls == nullptr) {  // first call: headers only (answering here loses keep-alive)
    *conCls = cls;
    return MHD_YES;
  }
  // Body bytes are thrown away by marking them all consumed. The reply waits for the final call
  // that has no upload data.
  if (*uploadSize > 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(std::strlen(kBody), const_cast<char*>(kBody), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
  MHD_add_response_header(r, "server", "Lodegate/bench");
  // The queued response holds a reference of its own, so destroying ours right after queuing is
  // allowed.
  MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bare_mhd_server <port> <threads>\n";
    return 2;
  }
  // The arguments are not checked: text that is not a number reads as 0.
  unsigned port = std::atoi(argv[1]);
  unsigned threads = std::atoi(argv[2]);
  // SIGTERM and SIGINT are blocked before the daemon starts. Its threads inherit the mask, so only
  // the sigwait below takes these signals and then stops the daemon.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // A non-null address passed as cls; storing it in *conCls marks the first call as done.
  static int marker;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The thread pool option is given only for more than one thread; otherwise the internal polling
  // thread serves alone. Either way the daemon binds only to loopback.
  MHD_Daemon* daemon =
      threads > 1
          ? MHD_start_daemon(flags, port, nullptr, nullptr, &OnRequest, &marker, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_CONNECTION_LIMIT, 100000u,
                             MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_END)
          : MHD_start_daemon(flags, port, nullptr, nullptr, &OnRequest, &marker, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_CONNECTION_LIMIT, 100000u, MHD_OPTION_END);
  if (!daemon) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  MHD_stop_daemon(daemon);
}
