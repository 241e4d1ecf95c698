// Every route of the API in one table: method, path, checks, handler, and
// the handler's name. Each handler is routes::<name> and lives in its
// area's file beside this one (session, accounts, billing, vms,
// orders_power, console, dashboard); one not built yet answers 501.
#include "routes/routes.h"

#include "auth/checks.h"
#include "routes/accounts.h"
#include "routes/billing.h"
#include "routes/console.h"
#include "routes/dashboard.h"
#include "routes/health.h"
#include "routes/orders_power.h"
#include "routes/session.h"
#include "routes/vms.h"

namespace quillon::routes {

Router buildRouter(const Services& s) {
  const std::vector<Check> anyone;
  const std::vector<Check> user{isLoggedIn(s.keys)};
  const std::vector<Check> admin{isLoggedIn(s.keys), isAdmin()};

  Router r;
  auto add = [&r](const char* method, const char* path, const std::vector<Check>& checks, Handler h,
                  const char* name) {
    r.add({method, path, checks, std::move(h), name});
  };

  // clang-format off
  add("GET",  "/",                  anyone, rootGreeting(s),   "root greeting");
  add("POST", "/login",             anyone, login(s),          "login");
  add("POST", "/uuidgen",           anyone, uuidgen(s),        "uuidgen");
  add("POST", "/addUser",           admin,  addUser(s),        "addUser");
  add("POST", "/editUser",          admin,  editUser(s),       "editUser");
  add("POST", "/showUser",          admin,  showUser(s),       "showUser");
  add("POST", "/disableUser",       admin,  disableUser(s),    "disableUser");
  add("POST", "/resetUser",         anyone, resetUser(s),      "resetUser");
  add("GET",  "/verifyUser",        anyone, verifyUser(s),     "verifyUser");
  add("POST", "/dnsrecordadd",      admin,  dnsrecordadd(s),   "dnsrecordadd");
  add("POST", "/forgetpassword",    admin,  forgetpassword(s), "forgetpassword");
  add("POST", "/token",             user,   token(s),          "token");
  add("POST", "/ListServices",      user,   ListServices(s),   "ListServices");
  add("POST", "/PriceCalc",         user,   PriceCalc(s),      "PriceCalc");
  add("GET",  "/ovirtListVMs",      user,   listVM(s),         "listVM");
  add("POST", "/ovirtVNC",          user,   VNC(s),            "VNC");
  add("GET",  "/ovirtListTemplates", user,   listTemplate(s),   "listTemplate");
  add("POST", "/ovirtAddVM",        user,   addvm(s),          "addvm");
  add("POST", "/ovirtStartVM",      user,   StartVM(s),        "StartVM");
  add("POST", "/ovirtStopVM",       user,   StopVM(s),         "StopVM");
  add("POST", "/ovirtRebootVM",     user,   RebootVM(s),       "RebootVM");
  add("POST", "/ovirtPowerOffVM",   user,   PowerOffVM(s),     "PowerOffVM");
  add("POST", "/ovirtResetVM",      user,   ResetVM(s),        "ResetVM");
  add("POST", "/ovirtAddNIC",       user,   AddNIC(s),         "AddNIC");
  add("POST", "/ovirtAddDisk",      user,   AddDisk(s),        "AddDisk");
  add("POST", "/ovirtEditVM",       user,   EditVM(s),         "EditVM");
  add("POST", "/ovirtResetPassword", user,   ResetPassword(s),  "ResetPassword");
  add("POST", "/vmDetails",         user,   vmDetails(s),      "vmDetails");
  add("POST", "/vmHistory",         user,   vmHistory(s),      "vmHistory");
  add("GET",  "/SSHKeyGen",         user,   SSHKeyGen(s),      "SSHKeyGen");
  add("POST", "/ovirtPayment",      user,   ovirtPayment(s),   "ovirtPayment");
  add("POST", "/ovirtSuspend",      user,   ovirtSuspend(s),   "ovirtSuspend");
  add("POST", "/billingList",       user,   list(s),           "list");
  add("POST", "/billingShow",       user,   Show(s),           "Show");
  // The operator's health checks, outside the panel's interface.
  add("GET",  "/healthz",           anyone, healthz(s),        "healthz");
  add("GET",  "/readyz",            anyone, readyz(s),         "readyz");
  // clang-format on
  return r;
}

}  // namespace quillon::routes
