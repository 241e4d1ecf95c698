// The audit trail's ceiling on this host: how many audit-sized datagrams a
// number of threads get into one syslog socket per second, each thread
// blocking while the socket's queue is full, as a request thread would.
// Usage: dgram_senders PATH THREADS SECONDS [shared]
//   shared: all threads send on one connected socket (else one each)
// Prints "<datagrams per second>".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* path = argv[1];
  const int threads = std::stoi(argv[2]);
  const int seconds = std::stoi(argv[3]);
  const bool shared = argc > 4 && std::string(argv[4]) == "shared";
  // The size of a request's audit record.
  const std::string record =
      "<6>Dec 20 21:28:28 Quillon-API[4711]: 2026/12/20 21:28:28 Recieved request from: "
      "127.0.0.1\n";
  int sharedFd = shared ? connectTo(path) : -1;
  if (shared && sharedFd < 0) return 1;
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> sent{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      int fd = shared ? sharedFd : connectTo(path);
      if (fd < 0) return;
      unsigned long long mine = 0;
      while (!stop.load(std::memory_order_relaxed))
        if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) > 0) ++mine;
      sent += mine;
      if (!shared) close(fd);
    });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // A sender blocked on a full queue wakes as the sink reads on.
  for (auto& t : pool) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(sent.load()) / took);
  return 0;
}
