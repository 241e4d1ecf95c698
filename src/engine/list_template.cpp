// listTemplate: the names of the templates a customer may order from.
#include "auth/credential.h"
#include "engine/handlers.h"
#include "engine/records.h"

namespace quillon {

Answer answerListTemplate(EngineClient& engine, const std::string& credential) {
  auto list = engine.templates(credential);
  // No reply at all is not "no templates": say the call failed.
  if (!list) return internalServerError();

  templateListResponse r;
  r.Data = list->doc.names;
  r.message = "Done";
  r.origin = "ListTemplate";
  r.code = 1000;
  return {200, toJson(r)};
}

Handler ovirt::listTemplate(const Services& services) {
  return [&services](Request& req, Reply& reply) {
    auto credential = credentialOf(services, req, reply);
    if (!credential) return;
    Answer a = answerListTemplate(*services.engine, credential->engineCredential);
    reply.json(a.status, a.body);
  };
}

}  // namespace quillon
