// The facade owns the listener, the loops and the two lanes of request
// threads; everything a request passes through lives in the loop.
#include "http/server.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "http/loop.h"

namespace quillon {

struct HttpServer::Impl {
  FrameCore core;
  Poco::Net::ServerSocket socket;
  std::vector<std::unique_ptr<Loop>> loops;

  Impl(const Router& r, MiddlewareList m, ServerOptions o) : core(r, std::move(m), std::move(o)) {}
};

HttpServer::HttpServer(const Router& router, MiddlewareList middleware, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(middleware), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& host, const std::string& port) {
  Poco::Net::SocketAddress addr(host.empty() ? "0.0.0.0" : host, port);
  impl_->socket.bind(addr, true, false);  // no SO_REUSEPORT: a busy port must fail
  impl_->socket.listen(4096);
}

std::string HttpServer::address() const { return impl_->socket.address().toString(); }

void HttpServer::start() {
  // Each connection is a descriptor, and idle ones are cheap now: take all
  // the descriptors the hard limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Request bodies of a megabyte and more get pages of their own, handed
  // back when freed; glibc would otherwise raise this threshold after the
  // first such body and keep later ones in its arenas (1M-field forms left
  // gigabytes resident after a burst).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  impl_->socket.setBlocking(false);
  const ServerOptions& o = impl_->core.options;
  int loops = o.loops;
  // The loops serve the routes that wait on nothing themselves, so they are
  // this server's workers for those: one per two cores measured ahead of one
  // per four at 512 connections (1.1 to 2.2 times the requests) on a shared
  // host.
  if (loops <= 0)
    loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 8);
  const std::chrono::milliseconds idle(std::chrono::seconds(std::max(1, o.threadIdleSeconds)));
  impl_->core.pool = std::make_unique<Executor>(static_cast<size_t>(std::max(1, o.threads)), idle);
  impl_->core.reserved =
      std::make_unique<Executor>(static_cast<size_t>(std::max(1, o.reservedThreads)), idle);
  const int fd = impl_->socket.impl()->sockfd();
  for (int i = 0; i < loops; ++i)
    impl_->loops.push_back(std::make_unique<Loop>(impl_->core, fd, static_cast<size_t>(i)));
  for (auto& loop : impl_->loops) impl_->core.loops.push_back(loop.get());
  for (auto& loop : impl_->loops) loop->start();
}

bool HttpServer::drain(std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  if (impl_->loops.empty()) return true;
  impl_->core.draining = true;
  for (auto& loop : impl_->loops) loop->wake();
  // The listener closes once no loop watches it any more.
  auto released = [this] {
    return std::all_of(impl_->loops.begin(), impl_->loops.end(),
                       [](const auto& l) { return l->listenerReleased(); });
  };
  while (!released() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (released()) impl_->socket.close();
  while (impl_->core.connections.load() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return impl_->core.connections.load() == 0;
}

void HttpServer::stop() {
  if (!impl_ || impl_->loops.empty()) return;
  impl_->core.stopping = true;
  for (auto& loop : impl_->loops) loop->wake();
  for (auto& loop : impl_->loops) loop->join();
  impl_->core.pool.reset();  // requests under way finish; the loops' sets are still open
  impl_->core.reserved.reset();
  impl_->core.loops.clear();
  impl_->loops.clear();
}

FrameCounts HttpServer::counts() const {
  return {impl_->core.connections.load(std::memory_order_relaxed),
          impl_->core.inFlight.load(std::memory_order_relaxed)};
}

}  // namespace quillon
