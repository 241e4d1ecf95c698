// libFuzzer target: decrypt() on arbitrary cipher texts, and the round trip
// encrypt -> decrypt on arbitrary plaintexts.
#include <cstdint>
#include <string>

#include "auth/cipher.h"

namespace {
const std::string kKey = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string plain = quillon::decrypt(kKey, input);
  // No input decodes to more than 3 bytes per 4 characters, less the vector.
  if (plain.size() * 4 > input.size() * 3) __builtin_trap();
  if (quillon::decrypt(kKey, quillon::encrypt(kKey, input)) != input) __builtin_trap();
  return 0;
}
