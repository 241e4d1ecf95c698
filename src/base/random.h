// Secret random bytes: every key, vector, identifier and link secret the
// program draws comes from here.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace quillon {

// `count` bytes from OpenSSL's generator. Fails (kInternal) when the
// generator cannot give them; never falls back to a weaker source.
Result<std::string> randomBytes(size_t count);

// A random version 4 UUID in its 36-character lower-case form.
Result<std::string> randomUuid();

}  // namespace quillon
