// The length rule counts bytes of the UTF-8 text, not characters, so a
// two-letter name in a script of two-byte letters passes.
#include "ids/uuidgen.h"

#include <Poco/UUIDGenerator.h>

#include "app/log.h"

namespace quillon {

IssuedIdentifier uuidgen(Store& store, const std::string& resource) {
  std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  if (resource.size() < 3) return {"resource name should be at least 3 characters!", 1001};
  Result<Unit> stored = store.recordIdentifier(id, resource);
  if (!stored) {
    printLine("uuidgen: " + stored.error().text);
    return {"Error in DB Layer", 1001};
  }
  return {id, 1000};
}

}  // namespace quillon
