// listTemplate: the names of the templates a customer may order from.
#include "engine/handlers.h"
#include "engine/records.h"

namespace quillon {

Answer answerListTemplate(EngineClient& engine, const std::string& credential) {
  auto list = engine.templates(credential);
  // No reply at all is not "no templates": say the call failed.
  if (!list) return engineUnreachable("ListTemplate");

  templateListResponse r;
  r.Data = list->doc.names;
  r.message = "Done";
  r.origin = "ListTemplate";
  r.code = 1000;
  return {200, toJson(r)};
}

Handler ovirt::listTemplate(const Services& services) {
  return engineHandler(services, [&services](const Request&, const std::string& credential) {
    return answerListTemplate(*services.engine, credential);
  });
}

}  // namespace quillon
