// ListServices: the usage of every active VM row, read by rounds (every
// VM's statistics list, then each of its three single statistics in turn,
// for all VMs at once). The engine user identifier (the invoices' customer
// id) is looked up in the first round, so the reply waits for the slowest
// VM and not for the sum of them.
#include "routes/dashboard.h"

#include <cmath>
#include <cstdio>

#include "engine/engine_client.h"
#include "engine/lookups.h"
#include "store/store.h"

namespace quillon {
namespace {

// Engine requests in flight for one dashboard at most; every active VM
// still gets its turn before the totals are read.
constexpr size_t kWorkersAtOnce = 64;

struct listServicesResponse {
  struct Message {
    std::string TotalCount, ActiveCount, ActiveVMCount, TotalVMCount, TotalCPUUsage, TotalMemUsage,
        TotalPaid, TotalInvoice;
  };
  Message message;
  std::string origin;
  int code = 0;
};

Json toJson(const listServicesResponse& r) {
  const auto& m = r.message;
  Json msg;
  msg["TotalCount"] = m.TotalCount;
  msg["ActiveCount"] = m.ActiveCount;
  msg["ActiveVMCount"] = m.ActiveVMCount;
  msg["TotalVMCount"] = m.TotalVMCount;
  msg["TotalCPUUsage"] = m.TotalCPUUsage;
  msg["TotalMemUsage"] = m.TotalMemUsage;
  msg["TotalPaid"] = m.TotalPaid;
  msg["TotalInvoice"] = m.TotalInvoice;
  Json j;
  appendOutcome(j, std::move(msg), r.origin, r.code);
  return j;
}

// Fixed notation with six decimals; a VM reporting no installed memory
// makes the memory sum +Inf or NaN, written the way clients already parse.
std::string sixDecimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

struct Totals {
  int64_t total = 0, totalVms = 0, active = 0, activeVms = 0;
  double cpu = 0, memory = 0;
};

Answer failure(const std::string& message) {
  return {500, envelope(message, "ListServices", 1001)};
}

}  // namespace

Answer answerListServices(EngineClient& engine, ServiceStore& services, InvoiceStore& invoices,
                          const std::string& credential, const std::string& uid) {
  auto rows = services.listServices(uid);
  if (!rows) return failure("Listing Error in service");

  Totals totals;
  std::vector<std::string> activeIds;
  for (const ServiceRow& row : rows.value()) {
    if (row.type != "VM") continue;
    if (row.active == "1") activeIds.push_back(row.uuid);
    ++totals.total;
    ++totals.totalVms;
  }

  std::string customerId;
  EngineRound first;
  addEngineUserId(first, credential, customerId);
  std::vector<Result<VmUsage>> usages =
      vmStatistics(engine, credential, activeIds, first, kWorkersAtOnce);
  for (const Result<VmUsage>& usage : usages) {
    if (!usage) {
      --totals.totalVms;
      --totals.total;
      continue;
    }
    ++totals.active;
    ++totals.activeVms;
    totals.cpu += usage->cpu;
    totals.memory += usage->memory;
  }

  auto paid = invoices.countPaidInvoices(customerId);
  if (!paid) return failure("Listing Error in paid");
  auto counted = invoices.countInvoices(customerId);
  if (!counted) return failure("Listing Error in total:" + counted.error().text);

  listServicesResponse r;
  r.message.TotalCount = std::to_string(totals.total);
  r.message.ActiveCount = std::to_string(totals.active);
  r.message.ActiveVMCount = std::to_string(totals.activeVms);
  r.message.TotalVMCount = std::to_string(totals.totalVms);
  r.message.TotalCPUUsage = sixDecimals(totals.cpu);
  r.message.TotalMemUsage = sixDecimals(totals.memory);
  r.message.TotalPaid = std::to_string(paid.value());
  r.message.TotalInvoice = std::to_string(counted.value());
  r.origin = "ListServices";
  r.code = 1000;
  return {200, toJson(r)};
}

RouteAnswer routes::ListServices(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerListServices(*s.engine, *s.store, *s.store, caller.credential.engineCredential,
                              caller.uid);
  };
}

}  // namespace quillon
