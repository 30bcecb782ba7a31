// The failed-login table at its bound (32 MiB, some 150,000 failing clients): wrong passwords
// from fresh addresses spread over many /24 networks fill it and go on past it, each failure
// making room, while another thread takes the turn and the standing of a clean client's login
// (what each login asks of the table) one after the other. Prints p50, p99.9 and max of the
// clean login's calls (wall time: it waits for the table's lock) and of a failure (the
// thread's CPU time, which the machine's other load leaves out: the time it holds the lock),
// while the table fills and once it is full, and their ratios to the filling table's: making
// room must not hold the logins behind it.
// usage: lodegate_login_delay_bench [failures past the bound]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Models/LoginDelay.h"
#include "bench_figures.h"

using Clock = std::chrono::steady_clock;
using lodegate::bench::Ms;
using lodegate::bench::Spread;
using lodegate::bench::SpreadOf;

namespace {

// The i-th address of the flood: 250 of each /24 of 10.0.0.0/8.
std::string Address(int i) {
  return "10." + std::to_string(i / 62500 % 250) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(1 + i % 250);
}

struct Figures {
  Spread s;
  double p999 = 0;
};

Figures Of(std::vector<double> ms) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p999 = ms[std::min(ms.size() - 1, ms.size() * 999 / 1000)];
  f.s = SpreadOf(std::move(ms));
  return f;
}

void Print(const char* what, const Figures& f, const Figures& base) {
  std::printf("%-32s %8zu %10.4f %10.4f %10.4f %11.2f %10.2f\n", what, f.s.count, f.s.median, f.p999, f.s.max,
              f.p999 / base.p999, f.s.max / base.s.max);
}

// The calling thread's CPU time.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int past = argc > 1 ? std::atoi(argv[1]) : 200000;
  Models::ForgetFailedLogins();
  std::atomic<bool> full{false}, done{false};
  std::vector<double> cleanFilling, cleanFull;
  std::thread clean([&] {
    while (!done) {
      const bool wasFull = full;
      const auto start = Clock::now();
      Models::TakeLoginTurn("192.0.2.7", "db");
      Models::LoginStandingOf("192.0.2.7", "db");
      (wasFull ? cleanFull : cleanFilling).push_back(Ms(Clock::now() - start));
    }
  });
  std::vector<double> failFilling, failFull;
  int i = 0;
  for (; Models::FailedLoginMemoryUsed() + 4096 < Models::kFailedLoginMemory; ++i) {
    const double start = CpuMs();
    Models::LoginFailed(Address(i), "kim");
    failFilling.push_back(CpuMs() - start);
  }
  const int filled = i;
  full = true;
  for (int end = i + past; i < end; ++i) {
    const double start = CpuMs();
    Models::LoginFailed(Address(i), "kim");
    failFull.push_back(CpuMs() - start);
  }
  done = true;
  clean.join();

  std::printf("%d failing clients fill the table; %d more failures past its bound\n", filled, past);
  std::printf("%-32s %8s %10s %10s %10s %11s %10s\n", "ms", "n", "p50", "p99.9", "max", "p99.9 ratio", "max ratio");
  const Figures cf = Of(cleanFilling), failing = Of(failFilling);
  Print("clean login (wall), filling", cf, cf);
  Print("clean login (wall), full", Of(cleanFull), cf);
  Print("failure (CPU), filling", failing, failing);
  Print("failure (CPU), full", Of(failFull), failing);
  Models::ForgetFailedLogins();
  return 0;
}
