// The identity server takes user names in any letter case, so the key folds
// case; a guesser could otherwise try "jdoe", "JDoe", "jDOE"... each with a
// fresh count. Keys are cut to a fixed length so the table's size does not
// depend on what clients send. When the table is full the least recently
// touched pair is forgotten: reaching the target's count that way takes as
// many failures, each asked of the identity server, as the table has rows.
#include "auth/login_throttle.h"

#include <algorithm>
#include <chrono>

namespace quillon {
namespace {

constexpr size_t kKeyPartBytes = 256;

std::string keyOf(const std::string& address, const std::string& user) {
  std::string key = address.substr(0, kKeyPartBytes);
  key += '\n';
  for (char c : user.substr(0, kKeyPartBytes))
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum Outcome { kFailed, kSucceeded, kUndecided };

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleOptions options, Clock nowMs)
    : options_(options), now_(nowMs ? std::move(nowMs) : Clock(steadyMs)) {}

LoginThrottle::Entry* LoginThrottle::find(const std::string& key) {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

LoginThrottle::Entry& LoginThrottle::touch(const std::string& key) {
  auto it = table_.find(key);
  if (it != table_.end()) {
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
    return it->second;
  }
  while (!byAge_.empty() && table_.size() >= std::max<size_t>(options_.maxEntries, 1)) {
    table_.erase(byAge_.front());
    byAge_.pop_front();
  }
  Entry& e = table_[key];
  e.age = byAge_.insert(byAge_.end(), key);
  return e;
}

size_t LoginThrottle::recent(const Entry& e, int64_t now) const {
  return static_cast<size_t>(std::count_if(e.failures.begin(), e.failures.end(),
                                           [&](int64_t t) { return t > now - options_.windowMs; }));
}

void LoginThrottle::dropIfEmpty(const std::string& key, Entry& e, int64_t now) {
  if (e.pending > 0 || recent(e, now) > 0) return;
  byAge_.erase(e.age);
  table_.erase(key);
}

int LoginThrottle::begin(const std::string& address, const std::string& user) {
  if (options_.failureLimit <= 0) return 0;
  const size_t limit = static_cast<size_t>(options_.failureLimit);
  const std::string key = keyOf(address, user);
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_();
  Entry& e = touch(key);
  const size_t failures = recent(e, now);
  if (failures + static_cast<size_t>(e.pending) < limit) {
    ++e.pending;
    return 0;
  }
  // Attempts still under way free their place within a second or so; a
  // full count frees one when its oldest failure leaves the window.
  if (failures < limit) return 1;
  int64_t oldest = now;
  for (int64_t t : e.failures)
    if (t > now - options_.windowMs) oldest = std::min(oldest, t);
  const int64_t waitMs = oldest + options_.windowMs - now;
  return static_cast<int>(std::max<int64_t>(1, (waitMs + 999) / 1000));
}

void LoginThrottle::finish(const std::string& key, int outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_();
  Entry* found = find(key);
  // An entry forgotten while its attempt was under way starts afresh.
  if (!found && outcome != kFailed) return;
  Entry& e = found ? *found : touch(key);
  if (e.pending > 0) --e.pending;
  if (outcome == kFailed) {
    const size_t limit = static_cast<size_t>(options_.failureLimit);
    if (e.failures.size() < limit) {
      e.failures.push_back(now);
    } else {
      e.failures[e.next] = now;
      e.next = (e.next + 1) % limit;
    }
  } else if (outcome == kSucceeded) {
    e.failures.clear();
    e.next = 0;
  }
  dropIfEmpty(key, e, now);
}

void LoginThrottle::failed(const std::string& address, const std::string& user) {
  if (options_.failureLimit > 0) finish(keyOf(address, user), kFailed);
}

void LoginThrottle::succeeded(const std::string& address, const std::string& user) {
  if (options_.failureLimit > 0) finish(keyOf(address, user), kSucceeded);
}

void LoginThrottle::undecided(const std::string& address, const std::string& user) {
  if (options_.failureLimit > 0) finish(keyOf(address, user), kUndecided);
}

size_t LoginThrottle::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.size();
}

}  // namespace quillon
