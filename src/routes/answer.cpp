/*
 * Writes a finished answer to the reply: its headers first, then JSON, or text when the answer
 * names a content type of its own.
 */
#include "routes/answer.h"

namespace quillon {

void writeAnswer(const Answer& answer, Reply& reply) {
  for (const auto& [name, value] : answer.headers) reply.addHeader(name, value);
  if (answer.contentType.empty()) {
    reply.json(answer.status, answer.body);
    return;
  }
  // A string body goes out bare, without JSON quotes; other values are serialised first.
  reply.text(answer.status, answer.body.is_string() ? answer.body.get<std::string>()
                                                    : writeJson(answer.body, true));
  reply.contentType = answer.contentType;
}

}  // namespace quillon
