// The order and power routes: identifiers for new resources, ordering,
// payment, suspension, the power actions and the changes to a running VM.
#pragma once

#include <string>

#include "http/router.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class Store;

// POST "/uuidgen" (field `resource`): always HTTP 200 with the envelope
// {message, origin "uuidgen", code}. Success: a new random identifier (36
// lower-case characters) and 1000, after its row is stored. A resource
// name under 3 bytes: "resource name should be at least 3 characters!" and
// 1001, nothing stored. A database failure: "Error in DB Layer" and 1001.
Answer answerUuidgen(Store& store, const std::string& resource);

namespace routes {
Handler uuidgen(const Services& services);
// Not built yet: each answers 501.
Handler addvm(const Services& services);
Handler StartVM(const Services& services);
Handler StopVM(const Services& services);
Handler RebootVM(const Services& services);
Handler PowerOffVM(const Services& services);
Handler ResetVM(const Services& services);
Handler AddNIC(const Services& services);
Handler AddDisk(const Services& services);
Handler EditVM(const Services& services);
Handler ResetPassword(const Services& services);
Handler ovirtPayment(const Services& services);
Handler ovirtSuspend(const Services& services);
}  // namespace routes

}  // namespace quillon
