// Preloaded into a test program (LD_PRELOAD), this holds the number of each descriptor the
// program closes for a while before the system may hand it out again: the descriptor is
// pointed at /dev/null instead of being freed. A second close, a shutdown, a write, a send or
// an eventfd write of a number that the program closed, and which would otherwise reach whoever got the number
// next (a database connection being made, another client's socket), is caught at once: the
// program prints what it did and where, and ends. Only the program itself is watched: the
// preload takes itself out of the environment of the programs it starts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxFd = 65536, kHeld = 64 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
// Changed under the mutex, read without it: a write or send may come from a signal handler
// (a pipe that wakes the main loop), which must not wait for a lock the thread it interrupted
// holds.
static unsigned char held[kMaxFd];  // the number was closed and is held
static int ring[kHeld];  // the held numbers, oldest first
static int ringAt, ringLength;
static int devNull = -1;
static struct stat devNullStat;
static pid_t program;  // a child between its fork and its exec closes as it likes

static int (*realClose)(int);
static int (*realShutdown)(int, int);
static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realSend)(int, const void*, size_t, int);
static int (*realEventfdWrite)(int, eventfd_t);
static int (*realDup2)(int, int);
static int (*realDup3)(int, int, int);

__attribute__((constructor)) static void Begin(void) {
  if (realClose) return;
  realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
  realShutdown = (int (*)(int, int))dlsym(RTLD_NEXT, "shutdown");
  realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  realSend = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  realEventfdWrite = (int (*)(int, eventfd_t))dlsym(RTLD_NEXT, "eventfd_write");
  realDup2 = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
  realDup3 = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
  program = getpid();
  unsetenv("LD_PRELOAD");
}

// Says what was done to a closed descriptor, with the stack, and ends the program at once
// (with abort's status: nothing more of it runs on a descriptor table it can no longer trust).
static void Caught(const char* what, int fd) {
  char line[160];
  const int n =
      snprintf(line, sizeof line, "descriptor quarantine: %s of descriptor %d after the program closed it\n", what, fd);
  realWrite(2, line, (size_t)n);
  void* frames[48];
  backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
  _exit(134);
}

static int IsHeld(int fd) {
  if (fd < 0 || fd >= kMaxFd || getpid() != program) return 0;
  return __atomic_load_n(&held[fd], __ATOMIC_ACQUIRE) || fd == __atomic_load_n(&devNull, __ATOMIC_ACQUIRE);
}

// Whether fd still points at our /dev/null: a number freed behind the quarantine's back (a
// close_range, say) may be another file's by now, never to be closed by it.
static int IsOurDevNull(int fd) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_dev == devNullStat.st_dev && now.st_ino == devNullStat.st_ino &&
         now.st_rdev == devNullStat.st_rdev;
}

// A number given a new file by dup2 or dup3 is the program's again.
static void Release(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  pthread_mutex_lock(&mutex);
  if (fd == devNull) __atomic_store_n(&devNull, -1, __ATOMIC_RELEASE);  // opened again when needed
  if (held[fd]) {
    __atomic_store_n(&held[fd], 0, __ATOMIC_RELEASE);
    int kept = 0;
    for (int i = 0; i < ringLength; ++i) {
      const int other = ring[(ringAt + i) % kHeld];
      if (other != fd) ring[(ringAt + kept++) % kHeld] = other;
    }
    ringLength = kept;
  }
  pthread_mutex_unlock(&mutex);
}

int close(int fd) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  if (fd < 0 || fd >= kMaxFd || getpid() != program) return realClose(fd);
  pthread_mutex_lock(&mutex);
  // The quarantine's own /dev/null took a number the program did not have.
  if (held[fd] || fd == devNull) {
    pthread_mutex_unlock(&mutex);
    Caught("a close", fd);
  }
  if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
    pthread_mutex_unlock(&mutex);
    Caught("a close", fd);
  }
  if (devNull < 0) {
    const int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opened >= 0 && fstat(opened, &devNullStat) == 0)
      __atomic_store_n(&devNull, opened, __ATOMIC_RELEASE);
    else if (opened >= 0)
      realClose(opened);
  }
  // The file goes as at a close (a socket's peer sees it closed); the number stays taken.
  if (devNull < 0 || realDup3(devNull, fd, O_CLOEXEC) < 0) {
    pthread_mutex_unlock(&mutex);
    return realClose(fd);
  }
  __atomic_store_n(&held[fd], 1, __ATOMIC_RELEASE);
  int freed = -1;
  if (ringLength == kHeld) {
    freed = ring[ringAt];
    __atomic_store_n(&held[freed], 0, __ATOMIC_RELEASE);
    ring[ringAt] = fd;
    ringAt = (ringAt + 1) % kHeld;
  } else {
    ring[(ringAt + ringLength++) % kHeld] = fd;
  }
  if (freed >= 0 && IsOurDevNull(freed)) realClose(freed);
  pthread_mutex_unlock(&mutex);
  return 0;
}

int shutdown(int fd, int how) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  if (IsHeld(fd)) Caught("a shutdown", fd);
  return realShutdown(fd, how);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  if (IsHeld(fd)) Caught("a write", fd);
  return realWrite(fd, data, size);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  if (IsHeld(fd)) Caught("a send", fd);
  return realSend(fd, data, size, flags);
}

int eventfd_write(int fd, eventfd_t value) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  if (IsHeld(fd)) Caught("an eventfd write", fd);
  return realEventfdWrite(fd, value);
}

int dup2(int from, int to) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  Release(to);
  return realDup2(from, to);
}

int dup3(int from, int to, int flags) {
  if (!realClose) Begin();  // called by a library set up before the quarantine
  Release(to);
  return realDup3(from, to, flags);
}
