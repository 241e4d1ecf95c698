// The audit trail: one syslog record per event, written to the local system
// log over a Unix socket. A trail that cannot be written stops the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Sets the socket paths tried, in order, first as datagram sockets, then as
// stream sockets. Call once at start, before the first audit().
void configureAudit(std::vector<std::string> socketPaths);

// Writes one record. When no socket can be reached (after one reconnect of
// a kept connection), prints "<date time> Unix syslog delivery error" to
// standard error and ends the process with status 1.
void audit(std::string_view text);

// The exact record bytes for `text` at the current local time (for tests).
std::string auditRecord(std::string_view text);

}  // namespace quillon
