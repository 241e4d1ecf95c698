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
