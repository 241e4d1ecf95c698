// The order and power routes. The identifier's length rule counts bytes of
// the UTF-8 text, not characters, so a two-letter name in a script of
// two-byte letters passes.
#include "routes/orders_power.h"

#include <Poco/UUIDGenerator.h>

#include "base/log.h"
#include "base/random.h"
#include "store/store.h"

namespace quillon {

Answer answerUuidgen(Store& store, const std::string& resource) {
  Result<std::string> drawn = randomUuid();
  const std::string id =
      drawn ? drawn.value() : Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  if (resource.size() < 3)
    return {200, envelope("resource name should be at least 3 characters!", "uuidgen", 1001)};
  Result<Unit> stored = store.recordIdentifier(id, resource);
  if (!stored) {
    printLine("uuidgen: " + stored.error().text);
    return {200, envelope("Error in DB Layer", "uuidgen", 1001)};
  }
  return {200, envelope(id, "uuidgen", 1000)};
}

namespace routes {

Handler uuidgen(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    Answer a = answerUuidgen(*s.store, req.field("resource"));
    reply.json(a.status, a.body);
  };
}

Handler addvm(const Services&) { return notImplemented(); }
Handler StartVM(const Services&) { return notImplemented(); }
Handler StopVM(const Services&) { return notImplemented(); }
Handler RebootVM(const Services&) { return notImplemented(); }
Handler PowerOffVM(const Services&) { return notImplemented(); }
Handler ResetVM(const Services&) { return notImplemented(); }
Handler AddNIC(const Services&) { return notImplemented(); }
Handler AddDisk(const Services&) { return notImplemented(); }
Handler EditVM(const Services&) { return notImplemented(); }
Handler ResetPassword(const Services&) { return notImplemented(); }
Handler ovirtPayment(const Services&) { return notImplemented(); }
Handler ovirtSuspend(const Services&) { return notImplemented(); }

}  // namespace routes
}  // namespace quillon
