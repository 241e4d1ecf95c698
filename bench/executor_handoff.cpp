// Hand-offs to the request threads: P posting threads (the connection
// loops) each keep K short jobs in flight on one Executor of 256 threads,
// and the rate of jobs and the process CPU per job are printed. Build it at
// two commits to compare two hand-offs on the same host in the same minute.
// Usage: executor_handoff [posters] [jobs per poster] [in flight per poster]
//        (default 7 100000 32)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/executor.h"

int main(int argc, char** argv) {
  const int posters = argc > 1 ? std::atoi(argv[1]) : 7;
  const int perPoster = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int inFlight = argc > 3 ? std::atoi(argv[3]) : 32;
  quillon::Executor executor(256);
  std::atomic<long> done{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p)
    threads.emplace_back([&] {
      std::atomic<int> mine{0};
      for (int i = 0; i < perPoster; ++i) {
        while (mine.load() >= inFlight) std::this_thread::yield();
        ++mine;
        executor.post([&] {
          volatile int x = 0;
          for (int k = 0; k < 200; ++k) x = x + k;
          ++done;
          --mine;
        });
      }
      while (mine.load() > 0) std::this_thread::yield();
    });
  for (auto& t : threads) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                     ru.ru_stime.tv_usec / 1e6;
  std::printf("%ld jobs in %.2f s: %.0f/s, %.2f us CPU per job, %zu threads\n", done.load(), secs,
              done / secs, cpu / done * 1e6, executor.threads());
}
