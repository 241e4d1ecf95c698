// Every engine exchange goes through send(); the typed reads only name the
// path and the document. The HTTP status is kept but never judged here.
#include "engine/engine_client.h"

#include "base/base64.h"

namespace quillon {
namespace {

template <class T>
Result<Decoded<T>> read(Result<HttpResponse> reply) {
  if (!reply) return reply.error();
  Decoded<T> out;
  out.status = reply->status;
  out.decoded = decode(reply->body, out.doc, out.error);
  return out;
}

class HttpEngineClient : public EngineClient {
 public:
  HttpEngineClient(const EngineOptions& options, std::shared_ptr<HttpClient> http)
      : base_(options.url), http_(std::move(http)) {
    admin_ = "Basic " + base64Std(options.adminUser + ":" + options.adminPassword);
  }

  Result<HttpResponse> send(const EngineRequest& request) override {
    HttpRequest out;
    out.method = request.method;
    out.url = engineURL(base_, request);
    if (request.version) out.headers.emplace_back("Version", "4");
    out.headers.emplace_back("Accept", "application/json");
    if (!request.body.empty()) out.headers.emplace_back("Content-Type", "application/json");
    out.headers.emplace_back("Authorization", request.credential);
    out.body = request.body;
    return http_->send(out);
  }

  std::string adminCredential() const override { return admin_; }

 private:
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

Result<Decoded<OvirtObject>> EngineClient::apiRoot(const std::string& credential) {
  return read<OvirtObject>(get({}, credential));
}

Result<Decoded<listVMs>> EngineClient::vms(const std::string& credential) {
  return read<listVMs>(get({"vms"}, credential));
}

Result<Decoded<listVMs>> EngineClient::vmsNamed(const std::string& pattern,
                                                const std::string& credential) {
  return read<listVMs>(get({"vms"}, credential, "search=" + formEncode("name=" + pattern)));
}

Result<Decoded<Vm>> EngineClient::vm(const std::string& vmId, const std::string& credential) {
  return read<Vm>(get({"vms", vmId}, credential));
}

Result<Decoded<VMNIC>> EngineClient::nics(const std::string& vmId, const std::string& credential) {
  return read<VMNIC>(get({"vms", vmId, "nics"}, credential, "follow=reported_devices"));
}

Result<Decoded<ListDisks>> EngineClient::diskAttachments(const std::string& vmId,
                                                         const std::string& credential) {
  return read<ListDisks>(get({"vms", vmId, "diskattachments"}, credential));
}

Result<Decoded<DiskDetail>> EngineClient::disk(const std::string& diskId,
                                               const std::string& credential) {
  return read<DiskDetail>(get({"disks", diskId}, credential));
}

Result<Decoded<VMStatistics>> EngineClient::statistics(const std::string& vmId,
                                                       const std::string& credential) {
  return read<VMStatistics>(get({"vms", vmId, "statistics"}, credential));
}

Result<Decoded<ItemUsage>> EngineClient::statistic(const std::string& vmId,
                                                   const std::string& statisticId,
                                                   const std::string& credential) {
  return read<ItemUsage>(get({"vms", vmId, "statistics", statisticId}, credential));
}

Result<Decoded<templateList>> EngineClient::templates(const std::string& credential) {
  return read<templateList>(get({"templates"}, credential, "filter=true&search=Cloud"));
}

Result<Decoded<graphicConsoleList>> EngineClient::graphicsConsoles(const std::string& vmId,
                                                                   const std::string& credential) {
  return read<graphicConsoleList>(get({"vms", vmId, "graphicsconsoles"}, credential));
}

Result<Decoded<vnc>> EngineClient::connectionFile(const std::string& vmId,
                                                  const std::string& consoleId,
                                                  const std::string& credential) {
  return read<vnc>(post({"vms", vmId, "graphicsconsoles", consoleId, "remoteviewerconnectionfile"},
                        credential, "{\n}"));
}

std::shared_ptr<EngineClient> makeEngineClient(const EngineOptions& options,
                                               std::shared_ptr<HttpClient> http) {
  return std::make_shared<HttpEngineClient>(options, std::move(http));
}

}  // namespace quillon
