// Over prometheus-cpp's core: families are made once, and each hot path
// holds its own metric's pointer (a route's histogram, its counter per
// status) so that a request costs a few atomic additions and no lock.
#include "base/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace quillon::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Upper bounds in seconds, in ascending order as the histogram requires. An observation counts in
// the first bucket whose bound is not below it: 3 ms falls under 0.005, and anything over 10 s
// only under the implicit +Inf bucket.
const Histogram::BucketBoundaries kRequestBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10};
const Histogram::BucketBoundaries kPeerBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                               1,     2.5,  5,     10,   30,  60};
const Histogram::BucketBoundaries kRunBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                              2.5,  5,    10,  30,   60,  120};
const Histogram::BucketBoundaries kAuditBuckets{0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                0.0025,  0.005,   0.01,   0.1,     0.5,    2};

// Converts to fractional seconds, the unit of the bucket bounds above: 250 ms becomes 0.25.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kStatuses = 600;

// What one route needs on the hot path. The counters start as null and are filled by statusCounter
// when a status first occurs, so a route exposes only statuses it has really answered. The metrics
// themselves belong to the registry's families; these are plain pointers to them.
struct RouteEntry {
  std::string route;
  Histogram* duration = nullptr;
  std::array<std::atomic<Counter*>, kStatuses> byStatus{};
};

// All metrics and the tables that lead to them. Members are initialised in the order they are
// declared, so the registry has to stay first: every family below registers itself in it. The
// references stay valid because the registry owns the families and is kept for the life of the
// process.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Family<Counter>& requests = BuildCounter()
                                  .Name("quillon_http_requests_total")
                                  .Help("HTTP requests answered, by route and status")
                                  .Register(*registry);
  Family<Histogram>& requestSeconds =
      BuildHistogram()
          .Name("quillon_http_request_duration_seconds")
          .Help("Time from a complete request to its reply, by route")
          .Register(*registry);
  // This gauge and the next are not updated as requests come and go; exposition() sets them from
  // the callbacks given to setHttpGauges.
  Gauge& inFlight = BuildGauge()
                        .Name("quillon_http_requests_in_flight")
                        .Help("Requests being served now")
                        .Register(*registry)
                        .Add({});
  Gauge& connections = BuildGauge()
                           .Name("quillon_http_connections_open")
                           .Help("Client connections open now")
                           .Register(*registry)
                           .Add({});
  Family<Counter>& peerRequests = BuildCounter()
                                      .Name("quillon_peer_requests_total")
                                      .Help("Requests to the peers, by peer and outcome")
                                      .Register(*registry);
  Family<Histogram>& peerSeconds = BuildHistogram()
                                       .Name("quillon_peer_request_duration_seconds")
                                       .Help("Time of one exchange with a peer, by peer")
                                       .Register(*registry);
  Gauge& poolInUse = BuildGauge()
                         .Name("quillon_db_pool_in_use")
                         .Help("Database connections leased now")
                         .Register(*registry)
                         .Add({});
  Counter& poolWaits = BuildCounter()
                           .Name("quillon_db_pool_waits_total")
                           .Help("Database leases that waited for a free connection")
                           .Register(*registry)
                           .Add({});
  Counter& runs = BuildCounter()
                      .Name("quillon_scheduler_runs_total")
                      .Help("Runs of the periodic job")
                      .Register(*registry)
                      .Add({});
  Histogram& runSeconds = BuildHistogram()
                              .Name("quillon_scheduler_run_duration_seconds")
                              .Help("Time of one run of the periodic job")
                              .Register(*registry)
                              .Add({}, kRunBuckets);
  Family<Counter>& tasks = BuildCounter()
                               .Name("quillon_scheduler_tasks_total")
                               .Help("Scheduled tasks, by what happened to them")
                               .Register(*registry);
  Family<Counter>& mail = BuildCounter()
                              .Name("quillon_mail_total")
                              .Help("Mail queued, sent and failed")
                              .Register(*registry);
  Histogram& auditSeconds = BuildHistogram()
                                .Name("quillon_audit_write_duration_seconds")
                                .Help("Time to write one audit record to syslog")
                                .Register(*registry)
                                .Add({}, kAuditBuckets);

  // One row of four outcomes per peer, laid out flat: peer 2 with outcome 3 is at 2 * 4 + 3 = 11.
  std::array<Counter*, 4 * 4> peerCounts{};
  std::array<Histogram*, 4> peerDurations{};
  std::array<Counter*, 6> taskCounts{};
  std::array<Counter*, 3> mailCounts{};

  std::mutex mu;  // route table changes and counters made on first use
  // Entries are held by pointer so that their addresses, kept in declared and unmatched, survive a
  // rehash of the map.
  std::unordered_map<std::string, std::unique_ptr<RouteEntry>> routes;
  std::vector<RouteEntry*> declared;  // by route index
  RouteEntry* unmatched = nullptr;
  std::function<int64_t()> inFlightSource, connectionsSource;

  // Makes the metrics with a fixed set of labels up front, so they are exposed as zero before
  // their first event and need no lookup later. The position of each name must equal the numeric
  // value of its enumerator, because the recording functions cast the enum straight to an index.
  State() {
    const char* peers[] = {"identity", "engine", "billing", "smtp"};
    const char* outcomes[] = {"ok", "server_error", "refused", "failed"};
    for (int p = 0; p < 4; ++p) {
      peerDurations[p] = &peerSeconds.Add({{"peer", peers[p]}}, kPeerBuckets);
      for (int o = 0; o < 4; ++o)
        peerCounts[p * 4 + o] = &peerRequests.Add({{"peer", peers[p]}, {"outcome", outcomes[o]}});
    }
    const char* taskOutcomes[] = {"due", "claimed", "created", "refused", "resumed", "started"};
    for (int t = 0; t < 6; ++t) taskCounts[t] = &tasks.Add({{"outcome", taskOutcomes[t]}});
    const char* mailOutcomes[] = {"queued", "sent", "failed"};
    for (int m = 0; m < 3; ++m) mailCounts[m] = &mail.Add({{"outcome", mailOutcomes[m]}});
    unmatched = addRoute("unmatched");
  }

  // Under mu (or before other threads run).
  RouteEntry* addRoute(const std::string& route) {
    // A route seen before gets its existing entry, so a path declared twice shares one histogram
    // and one set of counters.
    auto& slot = routes[route];
    if (!slot) {
      slot = std::make_unique<RouteEntry>();
      slot->route = route;
      slot->duration = &requestSeconds.Add({{"route", route}}, kRequestBuckets);
    }
    return slot.get();
  }

  // Finds the counter without a lock once a route has answered with this status; only the first
  // time goes through mu.
  Counter* statusCounter(RouteEntry& r, int status) {
    // Keeps the index inside the array whatever status is passed in.
    int at = status >= 0 && status < kStatuses ? status : 0;
    // Acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished counter behind it.
    Counter* c = r.byStatus[at].load(std::memory_order_acquire);
    if (c) return c;
    std::lock_guard<std::mutex> lock(mu);
    // Two threads may both have found null and come here in turn. Add returns the existing metric
    // for labels it already knows, so both store the same pointer and no count is lost.
    c = &requests.Add({{"route", r.route}, {"status", std::to_string(status)}});
    r.byStatus[at].store(c, std::memory_order_release);
    return c;
  }
};

std::atomic<bool> on{true};

State& state() {
  // A function's static is initialised once even when several threads make the first call
  // together.
  static State* s = new State();  // never destroyed: detached threads record until exit
  return *s;
}

// The route table is set once at start; lookups after that read it
// without a lock.
std::atomic<bool> routesDeclared{false};

}  // namespace

// Best set before recording begins: poolInUse works by differences, so one skipped while switched
// off leaves the gauge shifted afterwards.
void setEnabled(bool enable) { on = enable; }
bool enabled() { return on.load(std::memory_order_relaxed); }

// The position of a path in the list is the index observeRoute expects. Call it once, before
// requests are recorded by route: readers use the table without mu, so changing it again under
// them would be a data race.
void declareRoutes(const std::vector<std::string>& paths) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.declared.clear();
  for (const auto& p : paths) s.declared.push_back(s.addRoute(p));
  // Set last, so that a reader that sees true also sees the complete table.
  routesDeclared = true;
}

void observeRequest(const std::string& path, int status, Duration took) {
  if (!enabled()) return;
  State& s = state();
  // An unknown or empty path is counted here and not under its own name; otherwise each made-up
  // path of a client would add a new time series.
  RouteEntry* r = s.unmatched;
  if (!path.empty()) {
    if (routesDeclared.load(std::memory_order_acquire)) {
      auto it = s.routes.find(path);
      if (it != s.routes.end()) r = it->second.get();
    }
  }
  r->duration->Observe(seconds(took));
  s.statusCounter(*r, status)->Increment();
}

void observeRoute(size_t index, int status, Duration took) {
  if (!enabled()) return;
  State& s = state();
  RouteEntry* r = s.unmatched;
  // Before the routes are declared, or with an index past their end, the request counts as
  // unmatched.
  if (routesDeclared.load(std::memory_order_acquire) && index < s.declared.size())
    r = s.declared[index];
  r->duration->Observe(seconds(took));
  s.statusCounter(*r, status)->Increment();
}

// The callbacks run inside exposition() while mu is held, so they must not call back into anything
// here that locks it, and whatever they refer to must live as long as exposition() may be called.
void setHttpGauges(std::function<int64_t()> inFlight, std::function<int64_t()> connectionsOpen) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.inFlightSource = std::move(inFlight);
  s.connectionsSource = std::move(connectionsOpen);
}

void observePeer(Peer peer, PeerOutcome outcome, Duration took) {
  if (!enabled()) return;
  State& s = state();
  int p = static_cast<int>(peer), o = static_cast<int>(outcome);
  s.peerCounts[p * 4 + o]->Increment();
  s.peerDurations[p]->Observe(seconds(took));
}

void poolInUse(int delta) {
  if (enabled()) state().poolInUse.Increment(delta);
}

void poolWaited() {
  if (enabled()) state().poolWaits.Increment();
}

void observeSchedulerRun(Duration took) {
  if (!enabled()) return;
  State& s = state();
  s.runs.Increment();
  s.runSeconds.Observe(seconds(took));
}

void countTasks(TaskOutcome outcome, int64_t n) {
  // Counters only go up, so zero and negative amounts are left out.
  if (enabled() && n > 0) state().taskCounts[static_cast<int>(outcome)]->Increment(n);
}

void countMail(MailOutcome outcome) {
  if (enabled()) state().mailCounts[static_cast<int>(outcome)]->Increment();
}

void observeAuditWrite(Duration took) {
  if (enabled()) state().auditSeconds.Observe(seconds(took));
}

std::string exposition() {
  if (!enabled()) return "";
  State& s = state();
  {
    // The lock covers only the callbacks and is let go before the text is built, so a request that
    // needs mu for a new status does not wait for the serialisation.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.inFlightSource) s.inFlight.Set(static_cast<double>(s.inFlightSource()));
    if (s.connectionsSource) s.connections.Set(static_cast<double>(s.connectionsSource()));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, s.registry->Collect());
  return out.str();
}

}  // namespace quillon::metrics
