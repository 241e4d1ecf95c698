// libFuzzer target: token verification on arbitrary Authorization tokens.
// The input is the token text. To reach the claim parsing too, every
// second input is re-signed with the secret, so the fuzzer explores both
// forged tokens and well-signed tokens with odd headers and claims. Inputs
// whose first byte has bit 2 set are claims texts instead: the claims
// reader must read each exactly as the JSON parser does.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>

#include "auth/claims_reader.h"
#include "auth/token.h"
#include "base/base64.h"

namespace {

const std::string kSecret = "fuzz-secret";

std::string resign(const std::string& token) {
  size_t dot = token.rfind('.');
  std::string input = dot == std::string::npos ? token : token.substr(0, dot);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  std::string sig = quillon::base64Url(std::string(reinterpret_cast<char*>(mac), len));
  while (!sig.empty() && sig.back() == '=') sig.pop_back();
  return input + "." + sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string token(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    quillon::Json fast = quillon::readClaims(token);
    quillon::Json slow = quillon::Json::parse(token, nullptr, false);
    if (fast.is_discarded() != slow.is_discarded()) __builtin_trap();
    if (!slow.is_discarded() && fast.dump() != slow.dump()) __builtin_trap();
    return 0;
  }
  if (data[0] & 1) token = resign(token);
  std::optional<quillon::Json> claims = quillon::verifyToken(kSecret, token, 1800000000);
  if (claims && !claims->is_object()) __builtin_trap();  // claims are always an object
  return 0;
}
