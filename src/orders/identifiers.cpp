// The length rule counts bytes of the UTF-8 text, not characters, so a
// two-letter name in a script of two-byte letters passes.
#include "orders/identifiers.h"

#include <Poco/UUIDGenerator.h>

#include "base/log.h"
#include "base/random.h"

namespace quillon {

std::string newIdentifier() {
  Result<std::string> drawn = randomUuid();
  return drawn ? drawn.value() : Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

NewTask orderTask(std::string apiCall, std::string description, std::string relatedUuid,
                  int64_t type) {
  NewTask t;
  t.taskId = newIdentifier();
  t.apiCall = std::move(apiCall);
  t.origin = "APIGW";
  t.description = std::move(description);
  t.relatedUuid = std::move(relatedUuid);
  t.type = type;
  return t;
}

IssuedIdentifier uuidgen(IdentifierStore& store, const std::string& resource) {
  const std::string id = newIdentifier();
  if (resource.size() < 3) return {"resource name should be at least 3 characters!", 1001};
  Result<Unit> stored = store.recordIdentifier(id, resource);
  if (!stored) {
    printLine("uuidgen: " + stored.error().text);
    return {"Error in DB Layer", 1001};
  }
  return {id, 1000};
}

}  // namespace quillon
