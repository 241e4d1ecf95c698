// The VM inventory, metrics and template handlers of the route table.
// Each recovers the caller's engine credential first (a token that does
// not carry one is answered 401) and then answers what its `answer...`
// function builds; those take the engine client and the credential, so
// they can be driven without a token.
#pragma once

#include <string>

#include "app/services.h"
#include "auth/credential.h"
#include "engine/engine_client.h"
#include "http/json_reply.h"
#include "http/router.h"

namespace quillon {

class Store;

struct Answer {
  int status = 200;
  Json body;
};

// The failure reply for an engine that gave no reply at all where the route
// has no error reply of its own: the shared envelope with the failure code,
// so clients that read `code` see the failure.
inline Answer engineUnreachable(const std::string& origin) {
  return {500, envelope("Internal Server Error", origin, 1001)};
}

// A guarded handler: recovers the caller's engine credential (a token
// without one is answered 401) and writes what `answer(req, credential)`
// builds.
template <class F>
Handler engineHandler(const Services& services, F answer) {
  return [&services, answer](Request& req, Reply& reply) {
    auto credential = credentialOf(services, req, reply);
    if (!credential) return;
    Answer a = answer(req, credential->engineCredential);
    reply.json(a.status, a.body);
  };
}

// The verified token's IPAUid claim (the caller's identity-server user
// number, the `uid` of their service rows); "" when it is not a string.
inline std::string ipaUid(const Request& req) {
  if (!req.claims.is_object()) return "";
  auto it = req.claims.find("IPAUid");
  return it != req.claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// GET "/ovirtListVMs": every VM the engine shows the credential, with its
// NICs and disks, in the engine's order. 500 "Error in Parsing listVMs"
// when the VM list cannot be had or read.
Answer answerListVM(EngineClient& engine, const std::string& credential);

// POST "/vmDetails" (field `uuid`): a summary of one VM and of the order
// that made it, read from the caller's own service row (`uid`) only.
// 404 "Missing UUID" for an id shorter than 5 bytes; 404 "Not Found" when
// the VM cannot be read or has no name, or the database fails.
Answer answerVmDetails(EngineClient& engine, Store& store, const std::string& credential,
                       const std::string& uid, const std::string& uuid);

// POST "/vmHistory" (field `VmUUID`): the VM's statistics list, datums as
// integers (a fraction reads as 0). 500 when the engine cannot be reached.
Answer answerVmHistory(EngineClient& engine, const std::string& credential,
                       const std::string& vmId);

// GET "/ovirtListTemplates": the names of the "Cloud" templates. 500 when
// the engine cannot be reached.
Answer answerListTemplate(EngineClient& engine, const std::string& credential);

namespace ovirt {
// The handlers of the `ovirt` receiver.
Handler listVM(const Services& services);
Handler vmDetails(const Services& services);
Handler vmHistory(const Services& services);
Handler listTemplate(const Services& services);
}  // namespace ovirt

}  // namespace quillon
