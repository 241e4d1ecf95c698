// One pending bring-up per VM is enough: a second would start the VM again
// the moment it is next seen down, after the owner stopped it. A task is
// never stored under a failure text instead of an identifier: it would
// share its uuid with every other such task, and switching one off would
// switch off all.
#include "orders/start_tasks.h"

#include "auth/cipher.h"
#include "base/log.h"
#include "orders/identifiers.h"

namespace quillon {

bool vmIdAcceptable(const std::string& vmId) {
  if (vmId.size() > 255) return false;
  static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < vmId.size();) {
    unsigned char c = static_cast<unsigned char>(vmId[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (len == 0 || i + len > vmId.size()) return false;
    unsigned long code = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char next = static_cast<unsigned char>(vmId[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (code < kLeast[len] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

StartTask storeStartTask(OrderStore& orders, IdentifierStore& identifiers, const OrderKeys& keys,
                         const std::string& credential, const std::string& uid,
                         const std::string& vmId) {
  NewTask t = orderTask(
      writeStartRequest(keys.ovirtURL, vmId, encrypt(keys.cipherKey, std::string(kActionBody)),
                        encrypt(keys.cipherKey, credential)),
      "VM Start", vmId, 1);
  t.active = 1;
  Result<bool> stored = orders.insertStartTask(t, uid);
  if (!stored) {
    printLine("addTask " + t.taskId + ": " + stored.error().text);
    return StartTask::kFailed;
  }
  if (!stored.value()) return StartTask::kNotStored;
  // The identifier is recorded once it names a task: a start refused for a
  // VM that is not the caller's leaves nothing behind.
  Result<Unit> recorded = identifiers.recordIdentifier(t.taskId, "APIGW-Ovirt");
  if (!recorded) printLine("uuidgen: " + recorded.error().text);
  return StartTask::kStored;
}

}  // namespace quillon
