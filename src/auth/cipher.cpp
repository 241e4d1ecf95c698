// The length of the key is checked here first: OpenSSL would read 32 bytes
// from whatever it is given. The cipher runs on OpenSSL's EVP interface
// directly, on a per-thread context per key and direction that keeps its
// key schedule, so that a check reads a credential without setting AES up
// again (POCO's cipher objects do that on every call).
#include "auth/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"

namespace quillon {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kVectorBytes = 16;

std::string failed() {
  printLine("encrypt got error");
  return "";
}

// 128-bit-segment CFB, which OpenSSL calls AES-256-CFB.
const EVP_CIPHER* aes256Cfb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  return cipher;
}

// One direction of the cipher under one key, ready on this thread.
class ThreadCipher {
 public:
  static ThreadCipher& of(const std::string& key, bool encrypting) {
    thread_local ThreadCipher slots[4];
    thread_local unsigned next = 0;
    for (ThreadCipher& c : slots)
      if (c.ctx_ && c.encrypting_ == encrypting && c.key_ == key) return c;
    ThreadCipher& c = slots[next++ % 4];
    c.reset(key, encrypting);
    return c;
  }

  // Runs the cipher over `data` from `vector` (16 bytes) into `out`; false
  // when OpenSSL refuses.
  bool run(const unsigned char* vector, std::string_view data, std::string& out) {
    out.resize(data.size());
    int n = 0, last = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!ctx_ || EVP_CipherInit_ex2(ctx_, nullptr, nullptr, vector, encrypting_, nullptr) != 1 ||
        EVP_CipherUpdate(ctx_, o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx_, o + n, &last) != 1 || static_cast<size_t>(n + last) != data.size())
      return false;
    return true;
  }

  ~ThreadCipher() { clear(); }

 private:
  void clear() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  void reset(const std::string& key, bool encrypting) {
    clear();
    EVP_CIPHER_CTX* ctx = aes256Cfb() ? EVP_CIPHER_CTX_new() : nullptr;
    if (!ctx ||
        EVP_CipherInit_ex2(ctx, aes256Cfb(), reinterpret_cast<const unsigned char*>(key.data()),
                           nullptr, encrypting, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return;
    }
    ctx_ = ctx;
    key_ = key;
    encrypting_ = encrypting;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string key_;
  bool encrypting_ = false;
};

}  // namespace

namespace detail {
std::string encryptWithVector(const std::string& key, const std::string& vector,
                              const std::string& text) {
  if (key.size() != kKeyBytes || vector.size() != kVectorBytes) return "";
  std::string sealed;
  if (!ThreadCipher::of(key, true).run(reinterpret_cast<const unsigned char*>(vector.data()), text,
                                       sealed))
    return "";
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

namespace {

// The plain text, or nothing where the text cannot be opened under `key`
// at all (a wrong key only gives other bytes).
std::optional<std::string> open(const std::string& key, const std::string& cryptoText) {
  if (key.size() != kKeyBytes) return std::nullopt;
  thread_local std::string raw;
  base64UrlDecodePrefixInto(cryptoText, raw);
  if (raw.size() < kVectorBytes) return std::nullopt;
  if (raw.size() == kVectorBytes) return std::string();
  std::string plain;
  const std::string_view data(raw.data() + kVectorBytes, raw.size() - kVectorBytes);
  if (!ThreadCipher::of(key, false)
           .run(reinterpret_cast<const unsigned char*>(raw.data()), data, plain))
    return std::nullopt;
  return plain;
}

}  // namespace

std::string decrypt(const std::string& key, const std::string& cryptoText) {
  std::optional<std::string> plain = open(key, cryptoText);
  return plain ? std::move(*plain) : failed();
}

std::optional<std::string> decryptAny(const CipherKeys& keys, const std::string& cryptoText,
                                      const std::function<bool(const std::string&)>& fits) {
  return decryptAny(keys.current, keys.previous, cryptoText, fits);
}

std::optional<std::string> decryptAny(const std::string& current,
                                      const std::vector<std::string>& previous,
                                      const std::string& cryptoText,
                                      const std::function<bool(const std::string&)>& fits) {
  std::string text = decrypt(current, cryptoText);
  if (fits(text)) return text;
  // The current key has said whether the text opens at all; the previous
  // keys are tried without saying it again.
  for (const std::string& key : previous) {
    std::optional<std::string> plain = open(key, cryptoText);
    if (plain && fits(*plain)) return plain;
  }
  return std::nullopt;
}

}  // namespace quillon
