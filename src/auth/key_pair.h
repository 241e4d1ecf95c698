// SSH key pairs for customers: an RSA key pair in PEM text, its random
// name, and its two files created afresh in a directory that others may
// share.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quillon {

constexpr int kKeyPairBits = 3072;

struct KeyPairPem {
  std::string privatePem;  // PKCS #1, "RSA PRIVATE KEY"
  std::string publicPem;   // PKIX SubjectPublicKeyInfo, "PUBLIC KEY"
};

// A new RSA key pair of `bits` from OpenSSL's generator. Fails (kInternal)
// when no key can be made.
Result<KeyPairPem> generateKeyPair(int bits = kKeyPairBits);

// 20 characters drawn uniformly from
// "abcdedfghijklmnopqrstABCDEFGHIJKLMNOP0123456789" (its "d" stands twice).
Result<std::string> keyPairName();

struct KeyPairFiles {
  std::string privatePath;  // dir + name + "-private.pem"
  std::string publicPath;   // dir + name + "-public.pem"
  // One console line per step that failed ("error when create private.pem:
  // <reason> ", "error when encode public pem: <reason> ", ...); the steps
  // after a failed one still run.
  std::vector<std::string> problems;
};

// Writes the pair under a fresh name in `dir` (which may lack its final
// "/"). Each file is created new with O_CREAT|O_EXCL|O_NOFOLLOW and mode
// 0600 and written through that same descriptor; a name whose files (or
// symlinks) already exist is passed over for another.
KeyPairFiles saveKeyPair(const std::string& dir, const KeyPairPem& pem);

}  // namespace quillon
