// The account routes: creation and maintenance by administrators, the password reset, DNS records
// and SSH key pairs.
#pragma once

#include "http/router.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon::routes {

// Not built yet: each answers 501.
Handler addUser(const Services& services);
Handler editUser(const Services& services);
Handler showUser(const Services& services);
Handler disableUser(const Services& services);
Handler resetUser(const Services& services);
Handler verifyUser(const Services& services);
Handler dnsrecordadd(const Services& services);
Handler forgetpassword(const Services& services);
Handler SSHKeyGen(const Services& services);

}  // namespace quillon::routes
