// The length rule counts bytes of the UTF-8 text, not characters, so a
// two-letter name in a script of two-byte letters passes.
#include "ids/uuidgen.h"

#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>
#include <openssl/rand.h>

#include "app/log.h"

namespace quillon {
namespace {

// Version 4 from OpenSSL's generator: POCO's own reads /dev/urandom through
// a freshly opened file for every identifier, which showed as a tenth of
// the cost of POST "/uuidgen" under load.
std::string newIdentifier() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1)
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  Poco::UUID id;
  id.copyFrom(reinterpret_cast<const char*>(b));
  return id.toString();
}

}  // namespace

IssuedIdentifier uuidgen(Store& store, const std::string& resource) {
  std::string id = newIdentifier();
  if (resource.size() < 3) return {"resource name should be at least 3 characters!", 1001};
  Result<Unit> stored = store.recordIdentifier(id, resource);
  if (!stored) {
    printLine("uuidgen: " + stored.error().text);
    return {"Error in DB Layer", 1001};
  }
  return {id, 1000};
}

}  // namespace quillon
