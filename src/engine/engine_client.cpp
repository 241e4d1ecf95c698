// Every engine exchange goes through send(); the typed reads only name the
// path and the document. The HTTP status is kept but never judged here.
#include "engine/engine_client.h"

#include <algorithm>
#include <iterator>

#include "base/base64.h"

namespace quillon {
namespace {

class HttpEngineClient : public EngineClient {
 public:
  HttpEngineClient(const EngineOptions& options, std::shared_ptr<HttpClient> http)
      : base_(options.url), http_(std::move(http)) {
    admin_ = "Basic " + base64Std(options.adminUser + ":" + options.adminPassword);
  }

  Result<HttpResponse> send(const EngineRequest& request) override {
    return http_->send(toHttp(request));
  }

  std::vector<Result<HttpResponse>> sendAll(const std::vector<EngineRequest>& requests) override {
    std::vector<HttpRequest> out;
    out.reserve(requests.size());
    for (const EngineRequest& r : requests) out.push_back(toHttp(r));
    return http_->sendAll(out);
  }

  std::string adminCredential() const override { return admin_; }

 private:
  HttpRequest toHttp(const EngineRequest& request) const {
    HttpRequest out;
    out.method = request.method;
    out.url = engineURL(base_, request);
    if (request.version) out.headers.emplace_back("Version", "4");
    out.headers.emplace_back("Accept", "application/json");
    if (!request.body.empty()) out.headers.emplace_back("Content-Type", "application/json");
    out.headers.emplace_back("Authorization", request.credential);
    out.body = request.body;
    return out;
  }

  std::string base_;
  std::shared_ptr<HttpClient> http_;
  std::string admin_;
};

}  // namespace

std::string engineURL(const std::string& ovirtURL, const EngineRequest& request) {
  std::string url = ovirtURL + "/ovirt-engine/api";
  for (const std::string& segment : request.path) url += "/" + pathSegment(segment);
  if (!request.query.empty()) url += "?" + request.query;
  return url;
}

Result<HttpResponse> EngineClient::get(std::vector<std::string> path, const std::string& credential,
                                       std::string query) {
  EngineRequest r;
  r.path = std::move(path);
  r.credential = credential;
  r.query = std::move(query);
  return send(r);
}

Result<HttpResponse> EngineClient::post(std::vector<std::string> path,
                                        const std::string& credential, std::string body) {
  EngineRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.credential = credential;
  r.body = std::move(body);
  return send(r);
}

std::vector<Result<HttpResponse>> EngineClient::sendAll(
    const std::vector<EngineRequest>& requests) {
  std::vector<Result<HttpResponse>> out;
  out.reserve(requests.size());
  for (const EngineRequest& r : requests) out.push_back(send(r));
  return out;
}

namespace {

EngineRequest getRequest(std::vector<std::string> path, const std::string& credential,
                         std::string query = "") {
  EngineRequest r;
  r.path = std::move(path);
  r.credential = credential;
  r.query = std::move(query);
  return r;
}

}  // namespace

EngineRequest apiRootRequest(const std::string& credential) { return getRequest({}, credential); }

EngineRequest vmsRequest(const std::string& credential) { return getRequest({"vms"}, credential); }

EngineRequest vmRequest(const std::string& vmId, const std::string& credential) {
  return getRequest({"vms", vmId}, credential);
}

EngineRequest nicsRequest(const std::string& vmId, const std::string& credential) {
  return getRequest({"vms", vmId, "nics"}, credential, "follow=reported_devices");
}

EngineRequest diskAttachmentsRequest(const std::string& vmId, const std::string& credential) {
  return getRequest({"vms", vmId, "diskattachments"}, credential);
}

EngineRequest diskRequest(const std::string& diskId, const std::string& credential) {
  return getRequest({"disks", diskId}, credential);
}

EngineRequest statisticsRequest(const std::string& vmId, const std::string& credential) {
  return getRequest({"vms", vmId, "statistics"}, credential);
}

EngineRequest statisticRequest(const std::string& vmId, const std::string& statisticId,
                               const std::string& credential) {
  return getRequest({"vms", vmId, "statistics", statisticId}, credential);
}

void EngineRound::add(EngineRequest request, Handler handler) {
  requests_.push_back(std::move(request));
  handlers_.push_back(std::move(handler));
}

void EngineRound::run(EngineClient& engine, size_t atOnce) {
  std::vector<EngineRequest> requests = std::move(requests_);
  std::vector<Handler> handlers = std::move(handlers_);
  requests_.clear();
  handlers_.clear();
  if (atOnce == 0) atOnce = 1;
  for (size_t from = 0; from < requests.size(); from += atOnce) {
    const size_t to = std::min(requests.size(), from + atOnce);
    std::vector<EngineRequest> part;
    if (from == 0 && to == requests.size()) {
      part = std::move(requests);
    } else {
      part.assign(std::make_move_iterator(requests.begin() + static_cast<std::ptrdiff_t>(from)),
                  std::make_move_iterator(requests.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    std::vector<Result<HttpResponse>> replies = engine.sendAll(part);
    for (size_t i = from; i < to; ++i) handlers[i](std::move(replies[i - from]));
  }
}

Result<Decoded<OvirtObject>> EngineClient::apiRoot(const std::string& credential) {
  return decodeReply<OvirtObject>(send(apiRootRequest(credential)));
}

Result<Decoded<listVMs>> EngineClient::vms(const std::string& credential) {
  return decodeReply<listVMs>(send(vmsRequest(credential)));
}

Result<Decoded<listVMs>> EngineClient::vmsNamed(const std::string& pattern,
                                                const std::string& credential) {
  return decodeReply<listVMs>(get({"vms"}, credential, "search=" + formEncode("name=" + pattern)));
}

Result<Decoded<Vm>> EngineClient::vm(const std::string& vmId, const std::string& credential) {
  return decodeReply<Vm>(send(vmRequest(vmId, credential)));
}

Result<Decoded<VMNIC>> EngineClient::nics(const std::string& vmId, const std::string& credential) {
  return decodeReply<VMNIC>(send(nicsRequest(vmId, credential)));
}

Result<Decoded<ListDisks>> EngineClient::diskAttachments(const std::string& vmId,
                                                         const std::string& credential) {
  return decodeReply<ListDisks>(send(diskAttachmentsRequest(vmId, credential)));
}

Result<Decoded<DiskDetail>> EngineClient::disk(const std::string& diskId,
                                               const std::string& credential) {
  return decodeReply<DiskDetail>(send(diskRequest(diskId, credential)));
}

Result<Decoded<VMStatistics>> EngineClient::statistics(const std::string& vmId,
                                                       const std::string& credential) {
  return decodeReply<VMStatistics>(send(statisticsRequest(vmId, credential)));
}

Result<Decoded<ItemUsage>> EngineClient::statistic(const std::string& vmId,
                                                   const std::string& statisticId,
                                                   const std::string& credential) {
  return decodeReply<ItemUsage>(send(statisticRequest(vmId, statisticId, credential)));
}

Result<Decoded<templateList>> EngineClient::templates(const std::string& credential) {
  return decodeReply<templateList>(get({"templates"}, credential, "filter=true&search=Cloud"));
}

Result<Decoded<graphicConsoleList>> EngineClient::graphicsConsoles(const std::string& vmId,
                                                                   const std::string& credential) {
  return decodeReply<graphicConsoleList>(get({"vms", vmId, "graphicsconsoles"}, credential));
}

Result<Decoded<vnc>> EngineClient::connectionFile(const std::string& vmId,
                                                  const std::string& consoleId,
                                                  const std::string& credential) {
  return decodeReply<vnc>(
      post({"vms", vmId, "graphicsconsoles", consoleId, "remoteviewerconnectionfile"}, credential,
           "{\n}"));
}

std::shared_ptr<EngineClient> makeEngineClient(const EngineOptions& options,
                                               std::shared_ptr<HttpClient> http) {
  return std::make_shared<HttpEngineClient>(options, std::move(http));
}

}  // namespace quillon
