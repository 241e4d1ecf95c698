// POCO pins a pool thread to a connection for its keep-alive life, so the
// pool is sized for the connections expected and idle keep-alive is short.
#include "http/server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <istream>

#include "audit/audit.h"
#include "http/access_log.h"

namespace quillon {
namespace {

// The caller's address: X-Forwarded-For up to its first ", ", else
// X-Real-IP, else the peer's host.
std::string extractIP(const Request& req) {
  if (req.hasHeader("X-Forwarded-For")) {
    std::string xff = req.header("X-Forwarded-For");
    size_t cut = xff.find(", ");
    return cut == std::string::npos ? xff : xff.substr(0, cut);
  }
  if (req.hasHeader("X-Real-IP")) return req.header("X-Real-IP");
  return req.peerHost;
}

bool hasPrettyKey(const std::string& rawQuery) {
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    if (amp == std::string::npos) amp = rawQuery.size();
    std::string pair = rawQuery.substr(pos, amp - pos);
    std::string key = pair.substr(0, pair.find('='));
    std::string decoded;
    try {
      Poco::URI::decode(key, decoded, true);
    } catch (...) {
      decoded = key;
    }
    if (decoded == "pretty") return true;
    pos = amp + 1;
  }
  return false;
}

class FrameHandler : public Poco::Net::HTTPRequestHandler {
 public:
  FrameHandler(const Router& router, const ServerOptions& options)
      : router_(router), options_(options) {}

  void handleRequest(Poco::Net::HTTPServerRequest& in,
                     Poco::Net::HTTPServerResponse& out) override {
    const auto started = std::chrono::steady_clock::now();
    Request req;
    req.method = in.getMethod();
    std::string uri = in.getURI();
    size_t q = uri.find('?');
    std::string rawPath = uri.substr(0, q);
    if (q != std::string::npos) req.rawQuery = uri.substr(q + 1);
    try {
      Poco::URI::decode(rawPath, req.path);
    } catch (...) {
      req.path = rawPath;
    }
    for (const auto& [k, v] : in) req.headers.emplace_back(k, v);
    req.peerHost = in.clientAddress().host().toString();
    req.pretty = hasPrettyKey(req.rawQuery);

    Reply reply;
    reply.pretty = req.pretty;
    if (!readBody(in, req.body)) {
      req.realIP = extractIP(req);
      audit("Recieved request from: " + req.realIP);
      reply.error(413, "Request Entity Too Large");
      reply.addHeader("Connection", "close");
      out.setKeepAlive(false);
    } else {
      parseForm(req);
      serveOne(router_, req, reply);
    }
    send(req, reply, out);
    logAccess(req.method, req.path, reply.status, std::chrono::steady_clock::now() - started);
  }

 private:
  bool readBody(Poco::Net::HTTPServerRequest& in, std::string& body) {
    if (in.hasContentLength() &&
        in.getContentLength64() > static_cast<int64_t>(options_.maxBodyBytes))
      return false;
    // Without a length or chunking a request has no body (reading would
    // wait for the client to close).
    if (!in.hasContentLength() && !in.getChunkedTransferEncoding()) return true;
    std::istream& s = in.stream();
    char buf[16384];
    while (s) {
      s.read(buf, sizeof(buf));
      std::streamsize n = s.gcount();
      if (n <= 0) break;
      if (body.size() + static_cast<size_t>(n) > options_.maxBodyBytes) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static void send(const Request& req, const Reply& reply, Poco::Net::HTTPServerResponse& out) {
    out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
    for (const auto& [k, v] : reply.headers) {
      if (k == "Connection") continue;
      out.add(k, v);
    }
    bool withBody = req.method != "HEAD" && reply.status != 204 && reply.status != 304;
    if (!reply.contentType.empty()) out.setContentType(reply.contentType);
    if (!withBody) {
      if (reply.status != 204) out.setContentLength(0);
      out.send();
      return;
    }
    out.sendBuffer(reply.body.data(), reply.body.size());
  }

  const Router& router_;
  const ServerOptions& options_;
};

// Like HTTPServerSession::hasMoreRequests(), but waiting for later requests
// with poll(2): POCO 1.11 makes and closes an epoll instance for every wait,
// three system calls per request for nothing. The first request still goes
// through POCO's own check, which also arms its keep-alive bookkeeping (the
// server allows any number of requests per connection).
class FrameSession : public Poco::Net::HTTPServerSession {
 public:
  FrameSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
      : HTTPServerSession(socket, params), keepAliveWait_(params->getKeepAliveTimeout()) {}

  bool moreRequests() {
    if (!socket().impl()->initialized()) return false;
    if (first_) {
      first_ = false;
      return hasMoreRequests();
    }
    if (!getKeepAlive()) return false;
    return buffered() > 0 || readable(keepAliveWait_);
  }

 private:
  bool readable(const Poco::Timespan& wait) {
    pollfd p{socket().impl()->sockfd(), POLLIN, 0};
    int ms = static_cast<int>(wait.totalMilliseconds());
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  bool first_ = true;
  Poco::Timespan keepAliveWait_;
};

// One client connection: requests in turn until the client goes quiet or
// closes, the keep-alive rules of POCO's own HTTP server connection.
class FrameConnection : public Poco::Net::TCPServerConnection {
 public:
  FrameConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                  const Router& router, const ServerOptions& options)
      : TCPServerConnection(socket), params_(std::move(params)), handler_(router, options) {}

  void run() override {
    FrameSession session(socket(), params_);
    while (session.moreRequests()) {
      try {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, params_);
        response.setDate(Poco::Timestamp());
        response.setVersion(request.getVersion());
        response.setKeepAlive(params_->getKeepAlive() && request.getKeepAlive() &&
                              session.canKeepAlive());
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
          response.sendContinue();
        handler_.handleRequest(request, response);
        session.setKeepAlive(params_->getKeepAlive() && response.getKeepAlive() &&
                             session.canKeepAlive());
      } catch (const Poco::Net::NoMessageException&) {
        break;  // the client closed between requests
      } catch (const Poco::Net::MessageException&) {
        sendError(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        logAccess("", "", 400, {});
        break;
      } catch (const Poco::Exception&) {
        break;  // timeouts and resets end the connection
      }
    }
  }

 private:
  static void sendError(FrameSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
    try {
      Poco::Net::HTTPServerResponseImpl response(session);
      response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
      response.setStatusAndReason(status);
      response.setKeepAlive(false);
      response.setContentLength(0);
      response.send();
    } catch (...) {
    }
    session.setKeepAlive(false);
  }

  Poco::Net::HTTPServerParams::Ptr params_;
  FrameHandler handler_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, const Router& router,
                    const ServerOptions& options)
      : params_(std::move(params)), router_(router), options_(options) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new FrameConnection(socket, params_, router_, options_);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  const Router& router_;
  const ServerOptions& options_;
};

}  // namespace

void serveOne(const Router& router, Request& req, Reply& reply) {
  req.realIP = extractIP(req);
  audit("Recieved request from: " + req.realIP);

  if (req.method == "OPTIONS") {
    reply.addHeader("Vary", "Origin");
    reply.addHeader("Vary", "Access-Control-Request-Method");
    reply.addHeader("Vary", "Access-Control-Request-Headers");
    reply.addHeader("Access-Control-Allow-Origin", "*");
    reply.addHeader("Access-Control-Allow-Methods", "GET,POST");
    if (req.hasHeader("Access-Control-Request-Headers"))
      reply.addHeader("Access-Control-Allow-Headers", req.header("Access-Control-Request-Headers"));
    reply.noContent(204);
    return;
  }
  reply.addHeader("Vary", "Origin");
  reply.addHeader("Access-Control-Allow-Origin", "*");
  router.dispatch(req, reply);
}

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  Poco::Net::ServerSocket socket;
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::TCPServer> server;
  Impl(const Router& r, ServerOptions o) : router(r), options(o) {}
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& host, const std::string& port) {
  Poco::Net::SocketAddress addr(host.empty() ? "0.0.0.0" : host, port);
  impl_->socket.bind(addr, true, false);  // no SO_REUSEPORT: a busy port must fail
  impl_->socket.listen(1024);
}

std::string HttpServer::address() const { return impl_->socket.address().toString(); }

void HttpServer::start() {
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(impl_->options.threads);
  params->setMaxQueued(8192);
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(impl_->options.keepAliveSeconds, 0));
  params->setTimeout(Poco::Timespan(impl_->options.ioTimeoutSeconds, 0));
  params->setMaxKeepAliveRequests(0);
  impl_->pool = std::make_unique<Poco::ThreadPool>(4, impl_->options.threads + 4, 30);
  Poco::Net::HTTPServerParams::Ptr shared(params);
  impl_->server = std::make_unique<Poco::Net::TCPServer>(
      new ConnectionFactory(shared, impl_->router, impl_->options), *impl_->pool, impl_->socket,
      shared);
  impl_->server->start();
}

void HttpServer::stop() {
  if (impl_ && impl_->server) {
    impl_->server->stop();
    impl_->server.reset();
  }
}

}  // namespace quillon
