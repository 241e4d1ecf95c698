// libFuzzer target: the identity server's JSON-RPC replies read leniently,
// as a reply and as a user record; the first byte picks the HTTP status.
#include <cstdint>
#include <string>

#include "identity/identity_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  quillon::RpcReply reply = quillon::decodeRpcReply(data[0] % 2 ? 200 : 500, body);
  quillon::UserRecord user = quillon::decodeUserRecord(reply);
  (void)user;
  return 0;
}
