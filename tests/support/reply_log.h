// Every reply the tests receive from the server, kept for the contract
// check (tests/contract/): when QUILLON_REPLY_LOG names a directory, each
// reply becomes one JSON line in <dir>/replies-<pid>.jsonl.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qtest {

// Marks `port` as a server under test: only replies from such ports are
// recorded (the simulated peers answer plain HTTP too).
void noteServerPort(int port);

// Records one exchange with a noted port: the request's method and target (its query is
// dropped), the reply's status, Content-Type and body. Does nothing when
// the variable is unset.
void recordReply(int port, const std::string& method, const std::string& target, int status,
                 const std::string& contentType, const std::string& body);

// The same for a raw exchange: the method and target from the first line of
// `request`, the first final reply (1xx replies skipped) parsed from
// `response`; a response that does not parse is not recorded.
void recordRawReply(int port, const std::string& request, const std::string& response);

}  // namespace qtest
