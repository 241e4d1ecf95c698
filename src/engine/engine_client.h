// The virtualization engine (oVirt REST API v4) as this API sees it: one
// generic exchange underneath, and a typed call per document it reads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/documents.h"
#include "transport/outbound.h"

namespace quillon {

struct EngineRequest {
  std::string method = "GET";
  // Segments below /ovirt-engine/api. Each one is percent-encoded as a
  // single path segment, so an identifier can never reach another path.
  std::vector<std::string> path;
  std::string query;       // our own fixed query text, never a caller's value
  std::string credential;  // the whole Authorization value ("Basic ...")
  std::string body;        // JSON; sent with Content-Type application/json
  bool version = true;     // send "Version: 4"
};

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // One exchange. Errors: kBadRequest when the request cannot be built (a
  // malformed OvirtURL), kUnreachable when no reply was had. The status is
  // not examined: an engine refusal is a reply like any other.
  virtual Result<HttpResponse> send(const EngineRequest& request) = 0;
  // Several exchanges at once, the replies in the order of `requests`, each
  // as send() would give it (HttpClient::sendAll). This default sends them
  // one after another.
  virtual std::vector<Result<HttpResponse>> sendAll(const std::vector<EngineRequest>& requests);

  // "Basic " + base64(adminUser ":" adminPassword).
  virtual std::string adminCredential() const = 0;

  Result<HttpResponse> get(std::vector<std::string> path, const std::string& credential,
                           std::string query = "");
  Result<HttpResponse> post(std::vector<std::string> path, const std::string& credential,
                            std::string body);

  // Typed reads. Each fails only as send() does; a reply that does not
  // decode comes back with decoded == false and the members read so far.
  Result<Decoded<OvirtObject>> apiRoot(const std::string& credential);
  Result<Decoded<listVMs>> vms(const std::string& credential);
  // The VMs `credential` sees whose name matches the engine's search
  // "name=<pattern>" (a `*` stands for any text, letters in any case).
  Result<Decoded<listVMs>> vmsNamed(const std::string& pattern, const std::string& credential);
  Result<Decoded<Vm>> vm(const std::string& vmId, const std::string& credential);
  // Asks for the guest-reported devices too (follow=reported_devices):
  // engines since 4.4.2 leave them out otherwise.
  Result<Decoded<VMNIC>> nics(const std::string& vmId, const std::string& credential);
  Result<Decoded<ListDisks>> diskAttachments(const std::string& vmId,
                                             const std::string& credential);
  Result<Decoded<DiskDetail>> disk(const std::string& diskId, const std::string& credential);
  Result<Decoded<VMStatistics>> statistics(const std::string& vmId, const std::string& credential);
  Result<Decoded<ItemUsage>> statistic(const std::string& vmId, const std::string& statisticId,
                                       const std::string& credential);
  // The templates the engine finds for the search text "Cloud".
  Result<Decoded<templateList>> templates(const std::string& credential);
  Result<Decoded<graphicConsoleList>> graphicsConsoles(const std::string& vmId,
                                                       const std::string& credential);
  // The connection file of one console: a POST whose body is "{\n}".
  Result<Decoded<vnc>> connectionFile(const std::string& vmId, const std::string& consoleId,
                                      const std::string& credential);
};

// The requests of the typed reads above, for reads sent together.
EngineRequest apiRootRequest(const std::string& credential);
EngineRequest vmsRequest(const std::string& credential);
EngineRequest vmRequest(const std::string& vmId, const std::string& credential);
EngineRequest nicsRequest(const std::string& vmId, const std::string& credential);
EngineRequest diskAttachmentsRequest(const std::string& vmId, const std::string& credential);
EngineRequest diskRequest(const std::string& diskId, const std::string& credential);
EngineRequest statisticsRequest(const std::string& vmId, const std::string& credential);
EngineRequest statisticRequest(const std::string& vmId, const std::string& statisticId,
                               const std::string& credential);

// A reply as the typed reads give it: the failure to get one, or its status
// and document (decoded == false with the members read so far).
template <class T>
Result<Decoded<T>> decodeReply(Result<HttpResponse> reply) {
  if (!reply) return reply.error();
  Decoded<T> out;
  out.status = reply->status;
  out.decoded = decode(reply->body, out.doc, out.error);
  return out;
}

// Engine reads that do not depend on each other, sent together: each is
// added with what to do with its reply; run() sends them (sendAll), at
// most `atOnce` at a time, and hands each reply to its handler in the
// order they were added, on the calling thread.
class EngineRound {
 public:
  using Handler = std::function<void(Result<HttpResponse>)>;

  void add(EngineRequest request, Handler handler);
  template <class T>
  void read(EngineRequest request, std::function<void(Result<Decoded<T>>)> handler) {
    add(std::move(request), [h = std::move(handler)](Result<HttpResponse> reply) {
      h(decodeReply<T>(std::move(reply)));
    });
  }
  bool empty() const { return requests_.empty(); }
  // Sends what was added and empties the round for the next one.
  void run(EngineClient& engine, size_t atOnce);

 private:
  std::vector<EngineRequest> requests_;
  std::vector<Handler> handlers_;
};

// Where the engine is and its administrative account (the Ovirt... settings).
struct EngineOptions {
  std::string url;            // OvirtURL: scheme and host, no path
  std::string adminUser;      // OvirtAdminUser, "user@domain"
  std::string adminPassword;  // OvirtAdminPassword
};

// The full URL of `request` below `ovirtURL`: ovirtURL + "/ovirt-engine/api"
// + "/" + each encoded segment, then "?" + query when there is one.
std::string engineURL(const std::string& ovirtURL, const EngineRequest& request);

// The HTTPS implementation over `http` (TLS verification and timeouts are
// the outbound client's), addressing options.url.
std::shared_ptr<EngineClient> makeEngineClient(const EngineOptions& options,
                                               std::shared_ptr<HttpClient> http);

}  // namespace quillon
