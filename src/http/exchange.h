// Request and reply adaptation: a framed head becomes the Request the
// middleware and the router see, and a Reply becomes the bytes written.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <string>

#include "http/request.h"

namespace quillon {

// The path (percent-decoded) and raw query of a request target; an
// absolute-form target ("http://host/path?q", which proxies may send) is
// taken as its path and query.
void splitTarget(const std::string& target, std::string* path, std::string* rawQuery);

// The request of a framed head and its body, from a peer at `peerHost`.
Request requestOf(const Poco::Net::HTTPRequest& head, std::string body,
                  const std::string& peerHost);

// The whole reply as written: status line, Date, the reply's headers in
// order, Content-Type, Content-Length, Connection, then the body. A HEAD
// reply has no body and names the length its GET would have (an error
// reply of the router's to HEAD names 0); 204 has no length.
std::string replyBytes(const std::string& version, bool keepAlive, const std::string& method,
                       const Reply& reply);

// Whether the reply asks for the connection to close.
bool repliesClose(const Reply& reply);

// The frame's own refusal of a request: {"message": <the status's text>},
// the CORS header (so a browser shows the refusal rather than a CORS
// failure), Retry-After for 503, and Connection: close. Statuses 400, 408,
// 413, 431, 501 and 503.
Reply frameRefusal(int status, bool pretty);

}  // namespace quillon
