/*
 * Builds the shared closing members of a reply: envelope starts an empty record and has
 * appendOutcome set all three.
 */
#include "routes/envelope.h"

namespace quillon {

Json envelope(const std::string& message, const std::string& origin, int code) {
  Json j;
  appendOutcome(j, message, origin, code);
  return j;
}

void appendOutcome(Json& reply, Json message, const std::string& origin, int code) {
  reply["message"] = std::move(message);
  reply["origin"] = origin;
  reply["code"] = code;
}

}  // namespace quillon
