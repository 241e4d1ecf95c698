// One client connection as the loops see it: what has been received and
// framed, the reply being written, the phase it stands in and its deadline.
// A connection has one owner at a time (its loop while it waits, a request
// thread while one of its requests is served).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/body_budget.h"
#include "http/framing.h"
#include "http/request.h"
#include "http/router.h"

namespace quillon {

// Where a connection stands. Waiting phases have a deadline and belong to
// the loop; kBusy belongs to whoever serves its request.
enum class Phase { kIdle, kReading, kBusy, kWriting, kLingering };

struct Connection {
  int fd = -1;
  size_t slot = 0;  // index in its loop's list
  std::string peerHost;
  std::string in;  // received, not yet taken by a request
  RequestFramer framer;
  bool continueSent = false;
  bool sawByte = false;   // anything received since the connection opened
  bool peerDone = false;  // the client has ended its side (FIN)
  std::string out;
  size_t outPos = 0;
  bool closeAfter = false;
  size_t lingered = 0;
  // Watched for every arrival (edge-triggered) instead of for one event:
  // the loop then serves request after request without re-arming. Set and
  // read by the owner.
  bool watching = false;
  // Held across a hand-over from a request thread, so the sweep never acts
  // between the phase being set and the event being armed.
  std::mutex handover;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<int64_t> deadline{0};

  explicit Connection(FrameLimits limits) : framer(limits) {}
};

// A complete request (or one refused after its head: req.refused) to serve.
struct Work {
  Request req;
  std::string version;
  bool keepAlive = false;  // what the client asked for
  BodyCharge charge;       // the body's share of the budget, while it is held
  Lane lane = Lane::kShared;
};

}  // namespace quillon
