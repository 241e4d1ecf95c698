// Keeps POCO's OpenSSL set-up alive for the life of the process.
#pragma once

#include <Poco/Crypto/Crypto.h>

namespace quillon {

// POCO counts the users of its OpenSSL set-up and tears it down when the
// count falls to zero. Without a reference held for good, every short-lived
// cipher or digest object sets OpenSSL up and tears it down again: slow,
// and unsafe when two threads cross zero at once. Call before any POCO
// Crypto or JWT object is made; cheap after the first call.
inline void holdCrypto() {
  static const bool held = (Poco::Crypto::initializeCrypto(), true);
  (void)held;
}

}  // namespace quillon
