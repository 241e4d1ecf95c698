// POCO's cipher key does not check the key length, and OpenSSL would read
// 32 bytes from whatever it is given, so the length is checked here first.
#include "auth/cipher.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>

#include "auth/crypto_hold.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"

namespace quillon {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kVectorBytes = 16;
constexpr const char* kMode = "aes-256-cfb";  // OpenSSL's name for 128-bit-segment CFB

using ByteVec = Poco::Crypto::CipherKey::ByteVec;

std::string failed() {
  printLine("encrypt got error");
  return "";
}

// Runs the cipher one way over `data`; false when POCO or OpenSSL refuses.
bool transform(bool encrypting, const std::string& key, const std::string& vector,
               const std::string& data, std::string& out) {
  holdCrypto();
  try {
    Poco::Crypto::CipherKey ck(kMode, ByteVec(key.begin(), key.end()),
                               ByteVec(vector.begin(), vector.end()));
    Poco::AutoPtr<Poco::Crypto::Cipher> cipher =
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(ck);
    out = encrypting ? cipher->encryptString(data) : cipher->decryptString(data);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace detail {
std::string encryptWithVector(const std::string& key, const std::string& vector,
                              const std::string& text) {
  if (key.size() != kKeyBytes || vector.size() != kVectorBytes) return "";
  std::string sealed;
  if (!transform(true, key, vector, text, sealed)) return "";
  return base64Url(vector + sealed);
}
}  // namespace detail

std::string encrypt(const std::string& key, const std::string& text) {
  if (key.size() != kKeyBytes) return failed();
  Result<std::string> vector = randomBytes(kVectorBytes);
  if (!vector) return failed();
  std::string out = detail::encryptWithVector(key, vector.value(), text);
  if (out.empty()) return failed();
  return out;
}

std::string decrypt(const std::string& key, const std::string& cryptoText) {
  if (key.size() != kKeyBytes) return failed();
  std::string raw = base64UrlDecodePrefix(cryptoText);
  if (raw.size() < kVectorBytes) return failed();
  if (raw.size() == kVectorBytes) return "";
  std::string plain;
  if (!transform(false, key, raw.substr(0, kVectorBytes), raw.substr(kVectorBytes), plain))
    return failed();
  return plain;
}

}  // namespace quillon
