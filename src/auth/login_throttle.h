// Failed logins counted per (client address, user name), so that password
// guessing is refused before it reaches the identity server. The table of
// counters has a fixed number of entries; shared by all request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon {

struct LoginThrottleOptions {
  int failureLimit = 10;          // failures within the window before refusing; 0 = off
  int64_t windowMs = 5 * 60'000;  // how long a failure counts
  size_t maxEntries = 65536;      // (address, user) pairs tracked at most
};

class LoginThrottle {
 public:
  // `nowMs` is a monotonic clock in milliseconds (tests steer it).
  using Clock = std::function<int64_t()>;
  explicit LoginThrottle(LoginThrottleOptions options, Clock nowMs = {});

  // An attempt for (address, user) may go to the identity server: the
  // seconds the caller must wait (at least 1) when it is refused, 0 when it
  // may go ahead. An attempt that goes ahead counts against the limit until
  // it is finished with one of the calls below, so that concurrent guesses
  // cannot all pass before the first failure is counted.
  int begin(const std::string& address, const std::string& user);
  // The identity server refused the password: one more failure.
  void failed(const std::string& address, const std::string& user);
  // The password was right: the pair's failures are forgotten.
  void succeeded(const std::string& address, const std::string& user);
  // The identity server gave no verdict (unreachable): counts neither way.
  void undecided(const std::string& address, const std::string& user);

  size_t entries() const;  // pairs tracked now (for tests)

 private:
  struct Entry {
    std::vector<int64_t> failures;  // a ring of the last failureLimit failure times
    size_t next = 0;                // where the next failure goes once the ring is full
    int pending = 0;                // attempts gone ahead and not finished
    std::list<std::string>::iterator age;
  };

  Entry* find(const std::string& key);
  Entry& touch(const std::string& key);
  void finish(const std::string& key, int outcome);
  size_t recent(const Entry& e, int64_t now) const;
  void dropIfEmpty(const std::string& key, Entry& e, int64_t now);

  const LoginThrottleOptions options_;
  const Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  std::list<std::string> byAge_;  // least recently touched first
};

}  // namespace quillon
