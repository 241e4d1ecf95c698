// Reply bytes are POCO's own HTTPResponse header writer, so they are the
// bytes POCO's server wrote before the loop replaced it.
#include "http/exchange.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <cctype>
#include <ctime>
#include <sstream>

namespace quillon {
namespace {

std::string originForm(const std::string& uri) {
  if (uri.empty() || uri[0] == '/') return uri;
  const size_t sep = uri.find("://");
  if (sep == std::string::npos || sep == 0) return uri;
  for (size_t i = 0; i < sep; ++i) {
    const char ch = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return uri;
  }
  // The search starts past "://", so its own slashes are not taken for the start of the path.
  const size_t rest = uri.find_first_of("/?", sep + 3);
  if (rest == std::string::npos) return "/";
  return uri[rest] == '?' ? "/" + uri.substr(rest) : uri.substr(rest);
}

const char* statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

}  // namespace

void splitTarget(const std::string& target, std::string* path, std::string* rawQuery) {
  const std::string uri = originForm(target);
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives path "/a?b" and query "c".
  const size_t q = uri.find('?');
  const std::string rawPath = uri.substr(0, q);
  // Without a "?" the caller's string is left as it was, so it should come in empty.
  if (q != std::string::npos) *rawQuery = uri.substr(q + 1);
  // A malformed percent escape makes decode throw; the raw path then replaces whatever was decoded
  // so far.
  try {
    Poco::URI::decode(rawPath, *path);
  } catch (...) {
    *path = rawPath;
  }
}

Request requestOf(const Poco::Net::HTTPRequest& head, std::string body,
                  const std::string& peerHost) {
  Request req;
  req.method = head.getMethod();
  splitTarget(head.getURI(), &req.path, &req.rawQuery);
  // Repeated fields stay separate entries, in the order received.
  for (const auto& [k, v] : head) req.headers.emplace_back(k, v);
  req.peerHost = peerHost;
  req.pretty = queryHasName(req.rawQuery, "pretty");
  req.body = std::move(body);
  return req;
}

namespace {

// The Date header as POCO's setDate writes it, made once a second per
// thread rather than for every reply.
const std::string& httpDate() {
  struct Made {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Made made;
  const std::time_t now = std::time(nullptr);
  // Compared for inequality, so a clock set back also renews the text.
  if (now != made.second) {
    made.text = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(now),
                                                Poco::DateTimeFormat::HTTP_FORMAT);
    made.second = now;
  }
  return made.text;
}

}  // namespace

std::string replyBytes(const std::string& version, bool keepAlive, const std::string& method,
                       const Reply& reply) {
  Poco::Net::HTTPResponse out;
  out.set("Date", httpDate());
  out.setVersion(version);
  out.setKeepAlive(keepAlive);
  out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
  for (const auto& [k, v] : reply.headers) {
    // setKeepAlive has already set this field; a reply's own wish to close reaches here through
    // the caller's keepAlive (see repliesClose).
    if (k == "Connection") continue;
    // add, unlike set, keeps repeated names such as several Set-Cookie fields.
    out.add(k, v);
  }
  const bool isHead = method == "HEAD";
  // HTTP gives these replies no body; on a kept connection the client would read stray bytes as
  // the start of the next reply.
  const bool withBody = !isHead && reply.status != 204 && reply.status != 304;
  if (!reply.contentType.empty()) out.setContentType(reply.contentType);
  if (withBody || (isHead && !reply.isError && reply.status != 204))
    out.setContentLength(static_cast<std::streamsize>(reply.body.size()));
  else if (reply.status != 204)
    out.setContentLength(0);
  // One stream per thread: making a stream for every reply was a good part
  // of writing it.
  thread_local std::ostringstream head;
  // str() drops the previous reply's head, which would otherwise precede this one; clear() resets
  // only the stream's error state.
  head.str(std::string());
  head.clear();
  out.write(head);
  std::string bytes = head.str();
  if (withBody) bytes += reply.body;
  return bytes;
}

bool repliesClose(const Reply& reply) {
  // Name and value are matched exactly, case included.
  for (const auto& [k, v] : reply.headers)
    if (k == "Connection" && v == "close") return true;
  return false;
}

Reply frameRefusal(int status, bool pretty) {
  Reply reply;
  reply.pretty = pretty;
  reply.error(status, statusText(status));
  reply.addHeader("Vary", "Origin");
  reply.addHeader("Access-Control-Allow-Origin", "*");
  // The body budget frees as the bodies in hand are served.
  if (status == 503) reply.addHeader("Retry-After", "1");
  // replyBytes skips this field and writes Connection from its keepAlive argument, so callers must
  // pass false with a refusal.
  reply.addHeader("Connection", "close");
  return reply;
}

}  // namespace quillon
