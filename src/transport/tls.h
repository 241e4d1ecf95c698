// TLS for connections this program opens (HTTPS peers, SMTP STARTTLS): one
// set of verification rules for all of them.
#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace quillon {

// A client context that verifies the peer's certificate chain (depth 9)
// against the system store plus the PEM CAs of `caFile` ("" for none), with
// strong ciphers only. POCO's one-time TLS set-up is done on the first call;
// certificates that fail verification are rejected, never asked about. The
// host name is checked by the session that uses the context.
Poco::Net::Context::Ptr clientContext(const std::string& caFile);

// The same for connections to `host` only: the handshake itself fails
// unless the certificate names `host` (a DNS name, or an IP address that
// must then be among the certificate's addresses), whatever the host is,
// loopback included.
Poco::Net::Context::Ptr hostContext(const std::string& caFile, const std::string& host);

}  // namespace quillon
