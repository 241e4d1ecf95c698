// The local port of a console relay: drawn at random from 5800-5999 for
// each request, drawn again while the port is already bound on this host
// or held by another console request of this process.
#pragma once

#include <functional>

namespace quillon {

constexpr int kConsolePortFirst = 5800;
constexpr int kConsolePortLast = 5999;
constexpr int kConsolePortDraws = 20;

// Uniform over kConsolePortFirst..kConsolePortLast, from one generator
// seeded from the clock at first use. Safe to call from any thread.
int drawConsolePort();

// True when a TCP socket is already bound to `port` on this host, so a
// relay could not listen there.
bool localPortTaken(int port);

// A local port held for one console request until the lease ends: while a
// runner is still starting its relay, the port is not bound yet, so the
// lease is what keeps a request beside it from drawing it too.
class ConsolePortLease {
 public:
  // Calls `draw` until it gives a port that no other lease holds and that
  // `taken` says is free, at most kConsolePortDraws times; when every draw
  // was refused, the last one (held only if no other lease holds it).
  ConsolePortLease(const std::function<int()>& draw, const std::function<bool(int)>& taken);
  ~ConsolePortLease();
  ConsolePortLease(const ConsolePortLease&) = delete;
  ConsolePortLease& operator=(const ConsolePortLease&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;
  bool held_ = false;
};

}  // namespace quillon
