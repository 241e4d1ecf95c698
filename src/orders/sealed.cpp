// Under a wrong key the cipher gives other bytes, so a plaintext is known
// right by its shape: a credential starts "Basic ", a body is JSON.
#include "orders/sealed.h"

#include <strings.h>

#include "base/json.h"

namespace quillon {

std::optional<std::string> openCredential(const CipherKeys& keys, const std::string& sealed) {
  return decryptAny(keys, sealed,
                    [](const std::string& text) { return text.compare(0, 6, "Basic ") == 0; });
}

std::optional<std::string> openAuthorization(const CipherKeys& keys,
                                             const std::vector<TaskHeader>& headers) {
  std::optional<std::string> credential;
  for (const TaskHeader& h : headers)
    if (strcasecmp(h.Name.c_str(), "Authorization") == 0)
      credential = openCredential(keys, h.Value);
  return credential;
}

std::optional<std::string> openBody(const CipherKeys& keys, const std::string& sealed) {
  return decryptAny(keys, sealed, [](const std::string& text) {
    return Json::parse(text, nullptr, false).is_object();
  });
}

}  // namespace quillon
