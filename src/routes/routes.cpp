// Every route of the API in one table: method, path, what it asks of its
// caller, handler, and the handler's name. Each handler is routes::<name>
// and lives in its area's file beside this one (session, accounts,
// billing, vms, orders_power, console, dashboard). The checks run once, in
// front of the handler, and hand it the caller they made.
#include "routes/routes.h"

#include <ctime>

#include "base/deadline.h"
#include "routes/accounts.h"
#include "routes/answer.h"
#include "routes/billing.h"
#include "routes/console.h"
#include "routes/dashboard.h"
#include "routes/health.h"
#include "routes/metrics.h"
#include "routes/orders_power.h"
#include "routes/session.h"
#include "routes/vms.h"

namespace quillon::routes {
namespace {

Checked check(const SessionKeys& keys, Access access, const Request& req) {
  return checkCaller(keys, access, req.header("Authorization"),
                     static_cast<int64_t>(std::time(nullptr)));
}

// Every outside call a request makes, on its own thread or a pool's, ends
// by its deadline.
SteadyTime deadlineIn(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

Handler guarded(const SessionKeys& keys, int deadline, Access access, RouteAnswer answer) {
  return [keys, deadline, access, answer = std::move(answer)](Request& req, Reply& reply) {
    DeadlineScope scope(deadlineIn(deadline));
    Checked checked = check(keys, access, req);
    if (checked.status != 0) return reply.error(checked.status, checked.message);
    writeAnswer(answer(req, checked.caller), reply);
  };
}

}  // namespace

std::vector<TableRow> routeTable(const Services& s) {
  constexpr Access anyone = Access::kAnyone;
  constexpr Access signedIn = Access::kLogin;
  constexpr Access user = Access::kCredential;
  constexpr Access admin = Access::kAdmin;

  std::vector<TableRow> t;
  auto add = [&t, &s](const char* method, const char* path, Access access, RouteAnswer body,
                      const char* name) {
    t.push_back({method, path, access,
                 guarded(s.keys, s.settings.RequestDeadline, access, std::move(body)), name});
  };

  // clang-format off
  add("GET",  "/",                  anyone,   rootGreeting(s),    "root greeting");
  add("POST", "/login",             anyone,   login(s),           "login");
  add("POST", "/uuidgen",           anyone,   uuidgen(s),         "uuidgen");
  add("POST", "/addUser",           admin,    addUser(s),         "addUser");
  add("POST", "/editUser",          admin,    editUser(s),        "editUser");
  add("POST", "/showUser",          admin,    showUser(s),        "showUser");
  add("POST", "/disableUser",       admin,    disableUser(s),     "disableUser");
  add("POST", "/resetUser",         anyone,   resetUser(s),       "resetUser");
  add("GET",  "/verifyUser",        anyone,   verifyUser(s),      "verifyUser");
  add("POST", "/dnsrecordadd",      admin,    dnsrecordadd(s),    "dnsrecordadd");
  add("POST", "/forgetpassword",    admin,    forgetpassword(s),  "forgetpassword");
  add("POST", "/token",             user,     token(s),           "token");
  add("POST", "/ListServices",      user,     ListServices(s),    "ListServices");
  add("POST", "/PriceCalc",         user,     PriceCalc(s),       "PriceCalc");
  add("GET",  "/ovirtListVMs",      user,     listVM(s),         "listVM");
  add("POST", "/ovirtVNC",          user,     VNC(s),     "VNC");
  add("GET",  "/ovirtListTemplates", user,     listTemplate(s),   "listTemplate");
  add("POST", "/ovirtAddVM",        user,     addvm(s),           "addvm");
  add("POST", "/ovirtStartVM",      user,     StartVM(s),         "StartVM");
  add("POST", "/ovirtStopVM",       user,     StopVM(s),          "StopVM");
  add("POST", "/ovirtRebootVM",     user,     RebootVM(s),        "RebootVM");
  add("POST", "/ovirtPowerOffVM",   user,     PowerOffVM(s),      "PowerOffVM");
  add("POST", "/ovirtResetVM",      user,     ResetVM(s),         "ResetVM");
  add("POST", "/ovirtAddNIC",       signedIn, AddNIC(s),          "AddNIC");
  add("POST", "/ovirtAddDisk",      signedIn, AddDisk(s),         "AddDisk");
  add("POST", "/ovirtEditVM",       signedIn, EditVM(s),          "EditVM");
  add("POST", "/ovirtResetPassword", signedIn, ResetPassword(s),   "ResetPassword");
  add("POST", "/vmDetails",         user,     vmDetails(s),       "vmDetails");
  add("POST", "/vmHistory",         user,     vmHistory(s),       "vmHistory");
  add("GET",  "/SSHKeyGen",         signedIn, SSHKeyGen(s),       "SSHKeyGen");
  add("POST", "/ovirtPayment",      signedIn, ovirtPayment(s),         "ovirtPayment");
  add("GET",  "/ovirtListOrders",   signedIn, listOrders(s),      "ListOrders");
  add("POST", "/ovirtSuspend",      user,     ovirtSuspend(s),         "ovirtSuspend");
  add("POST", "/billingList",       user,     list(s),    "list");
  add("POST", "/billingShow",       user,     Show(s),     "Show");
  // The operator's health checks, outside the panel's interface.
  add("GET",  "/healthz",           anyone,   healthz(s),         "healthz");
  add("GET",  "/readyz",            anyone,   readyz(s),          "readyz");
  add("HEAD", "/healthz",           anyone,   healthz(s),         "healthz");
  add("HEAD", "/readyz",            anyone,   readyz(s),          "readyz");
  add("GET",  "/metrics",           anyone,   metrics(s),         "metrics");
  // clang-format on
  return t;
}

Router buildRouter(const Services& s) {
  Router r;
  for (TableRow& row : routeTable(s))
    r.add(
        {std::move(row.method), std::move(row.path), std::move(row.handler), std::move(row.name)});
  // The greeting and the liveness check wait on nothing: the connection
  // loop answers them. Readiness waits on the database only, on threads of
  // its own, so neither waits behind requests held up by a slow peer.
  r.setLane("GET", "/", Lane::kLoop);
  r.setLane("GET", "/healthz", Lane::kLoop);
  r.setLane("GET", "/readyz", Lane::kReserved);
  return r;
}

}  // namespace quillon::routes
