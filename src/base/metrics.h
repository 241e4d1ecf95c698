// The server's Prometheus metrics: what each part records (one call, cheap
// and safe from any thread) and the text exposition GET /metrics serves.
// The metrics live for the whole process; tests read them by their deltas.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon::metrics {

using Duration = std::chrono::steady_clock::duration;

// Off: every recording call returns at once and exposition() is empty
// (the Metrics setting). On by default.
void setEnabled(bool on);
bool enabled();

// The route table's paths, once at start, the i-th that of route i:
// requests to other paths are counted under the route "unmatched" (and so
// are the frame's own refusals).
void declareRoutes(const std::vector<std::string>& paths);

// quillon_http_requests_total{route,status} and
// quillon_http_request_duration_seconds{route}, for one answered request.
void observeRequest(const std::string& path, int status, Duration took);
// The same for a request of declared route `index`, without looking its
// path up.
void observeRoute(size_t index, int status, Duration took);

// Gauges read when the metrics are served: quillon_http_requests_in_flight
// and quillon_http_connections_open. The frame hands in its counters.
void setHttpGauges(std::function<int64_t()> inFlight, std::function<int64_t()> connectionsOpen);

enum class Peer { kIdentity, kEngine, kBilling, kSmtp };
// ok: a reply (status below 500, or the mail accepted); server_error: a
// reply with status 500 or more; refused: the peer said no (SMTP); failed:
// no reply (unreachable, TLS, timeout, a request that could not be made).
enum class PeerOutcome { kOk, kServerError, kRefused, kFailed };
// quillon_peer_requests_total{peer,outcome} and
// quillon_peer_request_duration_seconds{peer}.
void observePeer(Peer peer, PeerOutcome outcome, Duration took);

// quillon_db_pool_in_use (+1 on lease, -1 on return) and
// quillon_db_pool_waits_total (an acquire that had to wait).
void poolInUse(int delta);
void poolWaited();

// quillon_scheduler_runs_total and quillon_scheduler_run_duration_seconds.
void observeSchedulerRun(Duration took);
enum class TaskOutcome { kDue, kClaimed, kCreated, kRefused, kResumed, kStarted };
// quillon_scheduler_tasks_total{outcome}.
void countTasks(TaskOutcome outcome, int64_t n = 1);

enum class MailOutcome { kQueued, kSent, kFailed };
// quillon_mail_total{outcome}.
void countMail(MailOutcome outcome);

// quillon_audit_write_duration_seconds: one audit record written.
void observeAuditWrite(Duration took);

// Every metric in the Prometheus text format (version 0.0.4).
std::string exposition();

// Hands `record` the time from its making to the end of its scope.
class Timed {
 public:
  explicit Timed(void (*record)(Duration)) : record_(record) {}
  ~Timed() { record_(std::chrono::steady_clock::now() - started_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  void (*record_)(Duration);
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace quillon::metrics
