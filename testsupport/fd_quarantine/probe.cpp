// What the descriptor quarantine catches, run under it: "<use>" closes a descriptor and then
// uses its number so (close, shutdown, write, send, eventfd_write), which must end the
// program with the quarantine's report; "clean" closes hundreds and sees their numbers held
// before they come back, and ends normally.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

int main(int argc, char** argv) {
  const char* use = argc > 1 ? argv[1] : "";
  if (std::strcmp(use, "clean") == 0) {
    std::set<int> closed;
    for (int i = 0; i < 300; ++i) {
      const int fd = ::eventfd(0, EFD_CLOEXEC);
      if (fd < 0 || (closed.count(fd) != 0 && closed.size() < 64)) {
        std::printf("descriptor %d came back while it was held\n", fd);
        return 1;
      }
      closed.insert(fd);
      if (::close(fd) != 0) return 1;
    }
    std::printf("%zu numbers held in turn\n", closed.size());
    return closed.size() > 64 ? 0 : 1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  ::close(pair[0]);
  const char byte = 'x';
  if (std::strcmp(use, "close") == 0) ::close(pair[0]);
  if (std::strcmp(use, "shutdown") == 0) ::shutdown(pair[0], SHUT_RDWR);
  if (std::strcmp(use, "write") == 0) (void)!::write(pair[0], &byte, 1);
  if (std::strcmp(use, "send") == 0) (void)!::send(pair[0], &byte, 1, MSG_NOSIGNAL);
  if (std::strcmp(use, "eventfd_write") == 0) ::eventfd_write(pair[0], 1);
  std::printf("the %s went through\n", use);
  return 0;
}
