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

// Writes one record and returns once it is written: a call that returned
// comes before every later call. Calls made at the same moment go out in
// arrival order while they wait for room in the daemon's queue; a record
// that finds room at once may pass records still queued for the writer.
// A write may take at most two seconds; one that fails or takes
// longer is tried once more on a fresh connection, and when that fails too
// (or no socket can be reached), prints "<date time> Unix syslog delivery
// error" to standard error, then a line naming the sockets tried and the
// SyslogSockets setting, and ends the process with status 1.
void audit(std::string_view text);

// For the readiness check: "" when a record could be written now (one of
// the sockets connects and has room for a record); otherwise what is
// wrong, naming the sockets. Writes nothing to the trail.
std::string auditProblem();

// The exact record bytes for `text` at the current local time (for tests).
// Bytes of `text` below 0x20 or from 0x7F, and the backslash, are written
// as \xHH.
std::string auditRecord(std::string_view text);

}  // namespace quillon
