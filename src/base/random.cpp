// OpenSSL's generator reports failure, where POCO's RandomInputStream falls
// back to a weak mix, and it reads no file per call, where POCO's UUID
// generator opens /dev/urandom for every identifier.
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>

namespace quillon {

Result<std::string> randomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return makeError(ErrorKind::kInternal, "no random bytes to be had");
  return out;
}

Result<std::string> randomUuid() {
  Result<std::string> raw = randomBytes(16);
  if (!raw) return raw.error();
  auto* b = reinterpret_cast<unsigned char*>(raw->data());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(text);
}

}  // namespace quillon
