// Key pairs through POCO Crypto. The files are made with O_EXCL and
// O_NOFOLLOW because the default directory is /tmp: a name planted there
// beforehand (a symlink to a file of the server's account, say) must never
// be written through.
#include "auth/key_pair.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Exception.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "auth/crypto_hold.h"
#include "base/random.h"

namespace quillon {
namespace {

constexpr int kNameTries = 8;

// A new file of its own, or -1 with errno set.
int createExclusive(const std::string& path) {
  // Mode 0600 applies from the moment of creation, so at no point can another account open the
  // private key; O_CLOEXEC keeps the descriptor out of programs the server executes.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes all of `text` and closes `fd`; "" or the system's reason.
std::string writeAll(int fd, const std::string& text) {
  size_t done = 0;
  std::string error;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too, since retrying it could loop for ever.
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing happens after a failed write as well, and its own error is reported only when no
  // earlier one exists, as the first reason is the useful one.
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  return error;
}

}  // namespace

Result<KeyPairPem> generateKeyPair(int bits) {
  holdCrypto();
  try {
    Poco::Crypto::RSAKey key(static_cast<Poco::Crypto::RSAKey::KeyLength>(bits),
                             Poco::Crypto::RSAKey::EXP_LARGE);
    std::ostringstream priv, pub;
    key.save(nullptr, &priv);
    // The public half goes through EVPPKey to come out as SubjectPublicKeyInfo, the form
    // KeyPairPem promises.
    Poco::Crypto::EVPPKey(&key).save(&pub, nullptr);
    return KeyPairPem{priv.str(), pub.str()};
  } catch (const Poco::Exception& e) {
    return makeError(ErrorKind::kInternal, e.displayText());
  }
}

Result<std::string> keyPairName() {
  static const char kAlphabet[] = "abcdedfghijklmnopqrstABCDEFGHIJKLMNOP0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 47
  // 256 % 47 is 21, so the limit is 235 = 5 * 47: bytes 235 to 255 are dropped and each alphabet
  // position is hit by exactly five byte values.
  constexpr unsigned kLimit = 256 - 256 % kSize;     // no modulo bias
  std::string name;
  while (name.size() < 20) {
    Result<std::string> bytes = randomBytes(32);
    if (!bytes) return bytes.error();
    for (unsigned char c : bytes.value())
      if (c < kLimit && name.size() < 20) name.push_back(kAlphabet[c % kSize]);
  }
  return name;
}

KeyPairFiles saveKeyPair(const std::string& dir, const KeyPairPem& pem) {
  // "/tmp" becomes "/tmp/", while an empty dir stays empty and the files land in the working
  // directory.
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  KeyPairFiles f;
  int priv = -1, pub = -1;
  std::string createError;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    Result<std::string> name = keyPairName();
    if (!name) {
      createError = name.error().text;
      break;
    }
    f.privatePath = base + name.value() + "-private.pem";
    f.publicPath = base + name.value() + "-public.pem";
    priv = createExclusive(f.privatePath);
    if (priv < 0 && (errno == EEXIST || errno == ELOOP)) continue;
    if (priv < 0) {
      createError = std::strerror(errno);
      break;
    }
    pub = createExclusive(f.publicPath);
    if (pub >= 0) break;
    // Saved at once, because close and unlink below may overwrite errno.
    int reason = errno;
    ::close(priv);
    // The check after the loop reads this: left as it was, a closed descriptor would be taken for
    // an open file when the tries run out.
    priv = -1;
    ::unlink(f.privatePath.c_str());
    if (reason != EEXIST && reason != ELOOP) {
      createError = std::strerror(reason);
      break;
    }
  }
  // Testing priv is enough, since the loop leaves it open only when pub opened too.
  if (priv < 0) {
    const std::string why = createError.empty() ? "every name drawn was taken" : createError;
    f.problems.push_back("error when create private.pem: " + why + " ");
    f.problems.push_back("error when create public.pem: " + why + " ");
    return f;
  }
  std::string error = writeAll(priv, pem.privatePem);
  if (!error.empty()) f.problems.push_back("error when encode private pem: " + error + " ");
  // Runs even when the private write failed, since writeAll is also what closes pub.
  error = writeAll(pub, pem.publicPem);
  if (!error.empty()) f.problems.push_back("error when encode public pem: " + error + " ");
  return f;
}

}  // namespace quillon
