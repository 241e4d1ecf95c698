// One generator for all requests: requests in the same instant must not
// draw from identically seeded generators, or they would all get one port.
// Being taken is tested with a bind to every address, as the relay listens.
#include "routes/console_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>

namespace quillon {
namespace {

std::mutex leasesMu;
std::set<int> leases;  // ports held by console requests of this process

}  // namespace

int drawConsolePort() {
  static std::mutex mu;
  static std::mt19937 generator(
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> port(kConsolePortFirst, kConsolePortLast);
  std::lock_guard<std::mutex> lock(mu);
  return port(generator);
}

bool localPortTaken(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of an ended relay that linger in TIME_WAIT do not count.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

ConsolePortLease::ConsolePortLease(const std::function<int()>& draw,
                                   const std::function<bool(int)>& taken) {
  for (int i = 0; i < kConsolePortDraws; ++i) {
    port_ = draw();
    {
      std::lock_guard<std::mutex> lock(leasesMu);
      if (leases.count(port_)) continue;
      leases.insert(port_);
    }
    if (!taken(port_)) {
      held_ = true;
      return;
    }
    std::lock_guard<std::mutex> lock(leasesMu);
    leases.erase(port_);
  }
  std::lock_guard<std::mutex> lock(leasesMu);
  held_ = leases.insert(port_).second;
}

ConsolePortLease::~ConsolePortLease() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(leasesMu);
  leases.erase(port_);
}

}  // namespace quillon
