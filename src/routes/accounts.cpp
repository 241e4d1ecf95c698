// The account routes: creation and maintenance by administrators, the password reset, DNS records
// and SSH key pairs.
#include "routes/accounts.h"

namespace quillon::routes {

Handler addUser(const Services&) { return notImplemented(); }
Handler editUser(const Services&) { return notImplemented(); }
Handler showUser(const Services&) { return notImplemented(); }
Handler disableUser(const Services&) { return notImplemented(); }
Handler resetUser(const Services&) { return notImplemented(); }
Handler verifyUser(const Services&) { return notImplemented(); }
Handler dnsrecordadd(const Services&) { return notImplemented(); }
Handler forgetpassword(const Services&) { return notImplemented(); }
Handler SSHKeyGen(const Services&) { return notImplemented(); }

}  // namespace quillon::routes
