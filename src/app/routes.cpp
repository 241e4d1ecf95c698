// Every route of the API in one table: method, path, checks, handler.
// A handler that has not been built yet answers 501.
#include "app/routes.h"

#include "auth/checks.h"
#include "billing/list_services.h"
#include "engine/handlers.h"
#include "identity/session_routes.h"
#include "ids/uuidgen_handler.h"

namespace quillon {
namespace {

// Builds the route table: buildRouter prepares the lists of checks once, then adds one row per
// route to a local Router and returns it. Handlers that need the settings or clients are made from
// the Services while the table is built, not per request. Rows whose handler is the shared
// placeholder already carry their checks, so putting in a real handler leaves the access rule as
// it is.
Handler notImplemented() {
  return [](Request&, Reply& reply) { reply.error(501, "Not Implemented"); };
}

Handler rootGreeting() {
  return [](Request&, Reply& reply) { reply.text(200, "Hello, World!"); };
}

}  // namespace

Router buildRouter(const Services& s) {
  const std::vector<Check> none;
  const std::vector<Check> login{isLoggedIn(s)};
  const std::vector<Check> admin{isLoggedIn(s), isAdmin(s)};
  // One placeholder serves many rows: add takes its handler by value, so each row gets a copy and
  // the move inside add leaves this one intact.
  const Handler todo = notImplemented();

  Router r;
  // Captures the router by reference, which holds because add is used only while r is in scope.
  // The name is separate from the path and need not match it: "/ovirtVNC" is named "VNC".
  auto add = [&r](const char* method, const char* path, const std::vector<Check>& checks, Handler h,
                  const char* name) {
    r.add({method, path, checks, std::move(h), name});
  };

  add("GET", "/", none, rootGreeting(), "root greeting");
  add("POST", "/login", none, handler::login(s), "login");
  add("POST", "/uuidgen", none, uuidgenHandler(s), "uuidgen");
  add("POST", "/addUser", admin, todo, "addUser");
  add("POST", "/editUser", admin, todo, "editUser");
  add("POST", "/showUser", admin, todo, "showUser");
  add("POST", "/disableUser", admin, todo, "disableUser");
  // This row and the next take the empty list, unlike the admin rows around them, so no login is
  // asked for.
  add("POST", "/resetUser", none, todo, "resetUser");
  add("GET", "/verifyUser", none, todo, "verifyUser");
  add("POST", "/dnsrecordadd", admin, todo, "dnsrecordadd");
  add("POST", "/forgetpassword", admin, todo, "forgetpassword");
  add("POST", "/token", login, handler::token(s), "token");
  add("POST", "/ListServices", login, handler::ListServices(s), "ListServices");
  add("POST", "/PriceCalc", login, todo, "PriceCalc");
  add("GET", "/ovirtListVMs", login, ovirt::listVM(s), "listVM");
  add("POST", "/ovirtVNC", login, todo, "VNC");
  add("GET", "/ovirtListTemplates", login, ovirt::listTemplate(s), "listTemplate");
  add("POST", "/ovirtAddVM", login, todo, "addvm");
  add("POST", "/ovirtStartVM", login, todo, "StartVM");
  add("POST", "/ovirtStopVM", login, todo, "StopVM");
  add("POST", "/ovirtRebootVM", login, todo, "RebootVM");
  add("POST", "/ovirtPowerOffVM", login, todo, "PowerOffVM");
  add("POST", "/ovirtResetVM", login, todo, "ResetVM");
  add("POST", "/ovirtAddNIC", login, todo, "AddNIC");
  add("POST", "/ovirtAddDisk", login, todo, "AddDisk");
  add("POST", "/ovirtEditVM", login, todo, "EditVM");
  add("POST", "/ovirtResetPassword", login, todo, "ResetPassword");
  add("POST", "/vmDetails", login, ovirt::vmDetails(s), "vmDetails");
  add("POST", "/vmHistory", login, ovirt::vmHistory(s), "vmHistory");
  add("GET", "/SSHKeyGen", login, todo, "SSHKeyGen");
  add("POST", "/ovirtPayment", login, todo, "ovirtPayment");
  add("POST", "/ovirtSuspend", login, todo, "ovirtSuspend");
  add("POST", "/billingList", login, todo, "list");
  add("POST", "/billingShow", login, todo, "Show");
  return r;
}

}  // namespace quillon
