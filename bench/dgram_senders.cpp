// The audit trail's ceiling on this host: how many audit-sized datagrams a
// number of threads get into one syslog socket per second, each thread
// blocking while the socket's queue is full, as a request thread would.
// Usage: dgram_senders PATH THREADS SECONDS [shared | batchN]
//   shared: all threads send on one connected socket (else one each)
//   batchN: each thread hands N records to one sendmmsg call (on its own
//   socket), as a loop that batched the records of one turn would
// Prints "<datagrams per second>", and for batchN also the senders' CPU
// time per datagram in microseconds.
#include <sys/resource.h>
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
  const std::string mode = argc > 4 ? argv[4] : "";
  const bool shared = mode == "shared";
  const int batch = mode.rfind("batch", 0) == 0 ? std::stoi(mode.substr(5)) : 0;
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
      if (batch > 0) {
        std::vector<iovec> iov(batch, iovec{const_cast<char*>(record.data()), record.size()});
        std::vector<mmsghdr> msgs(batch);
        for (int k = 0; k < batch; ++k) {
          msgs[k].msg_hdr = msghdr{};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
          int n = sendmmsg(fd, msgs.data(), batch, MSG_NOSIGNAL);
          if (n > 0) mine += n;
        }
      }
      while (batch == 0 && !stop.load(std::memory_order_relaxed))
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
  if (batch == 0) {
    std::printf("%.0f\n", static_cast<double>(sent.load()) / took);
    return 0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.0f %.2f\n", static_cast<double>(sent.load()) / took,
              cpu * 1e6 / static_cast<double>(sent.load() ? sent.load() : 1));
  return 0;
}
