// Connections are opened outside the lock, so a slow or unreachable
// database delays only the operation that needs a new connection. A
// connection that failed, or that the server closed while it sat idle, is
// dropped and its place opened afresh: callers see a working connection or
// the error of a fresh connect, never a stale socket.
#include "store/pool.h"

namespace quillon::mysql {

Pool::Pool(ConnectOptions options, size_t size, std::vector<Node> nodes)
    : options_(std::move(options)),
      nodes_(nodes.empty() ? std::vector<Node>{{options_.host, options_.port}} : std::move(nodes)),
      size_(size == 0 ? 1 : size) {}

// Tries every node once, starting at the one that served last, and stays
// with the first that takes the connection: all connections meet on one
// node while it serves, and a node that fails is passed over at once
// (a refused connect costs no wait on loopback or a live host).
Result<std::unique_ptr<Connection>> Pool::openDirect() {
  size_t start = current_.load();
  std::string errors;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    size_t at = (start + i) % nodes_.size();
    ConnectOptions o = options_;
    o.host = nodes_[at].host;
    o.port = nodes_[at].port;
    Result<std::unique_ptr<Connection>> c = Connection::open(o);
    if (c) {
      current_.store(at);
      return c;
    }
    if (nodes_.size() == 1) return c.error();
    errors += (errors.empty() ? "" : "; ") + nodes_[at].text() + ": " + c.error().text;
  }
  return makeError(ErrorKind::kDatabase, "mysql: no node could serve: " + errors);
}

std::string Pool::serving() const { return nodes_[current_.load() % nodes_.size()].text(); }

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (c_) metrics::poolInUse(-1);
  if (pool_ && c_) pool_->giveBack(std::move(c_));
}

Result<Pool::Lease> Pool::acquire() {
  // Every leased connection is bounded by the statement timeout, so a wait
  // longer than that plus a connect means the pool is stuck, not busy.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(options_.ioTimeoutSeconds + options_.connectTimeoutSeconds);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->looksAlive()) return Lease(this, std::move(c), true);
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (open_ < size_) break;
    metrics::poolWaited();
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= size_)
      return makeError(ErrorKind::kDatabase, "mysql: no connection came free in time");
  }
  ++open_;
  lock.unlock();
  Result<std::unique_ptr<Connection>> fresh = openDirect();
  if (!fresh) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return fresh.error();
  }
  return Lease(this, std::move(fresh).value(), false);
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
  c->rollback();
  if (c->broken()) {
    c.reset();
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(c));
  freed_.notify_one();
}

}  // namespace quillon::mysql
