// The one fake outbound client of the tests: canned replies by URL, a reply
// for every other URL, and every request kept for inspection.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/outbound.h"

namespace qtest {

class RecordingHttp : public quillon::HttpClient {
 public:
  // `base` is put in front of the targets given to answer() and
  // unreachable(), e.g. "https://engine.test/ovirt-engine/api".
  explicit RecordingHttp(std::string base = "") : base_(std::move(base)) {}

  void answer(const std::string& target, int status, std::string body,
              quillon::HeaderList headers = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.insert_or_assign(base_ + target,
                              quillon::HttpResponse{status, std::move(headers), std::move(body)});
  }
  void unreachable(const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.insert_or_assign(base_ + target, refused());
  }
  // The reply to every URL without one of its own (at first an empty 404).
  void otherwise(quillon::Result<quillon::HttpResponse> reply) {
    std::lock_guard<std::mutex> lock(mu_);
    otherwise_ = std::move(reply);
  }
  void otherwiseUnreachable() { otherwise(refused()); }

  quillon::Result<quillon::HttpResponse> send(const quillon::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(request);
    auto it = replies_.find(request.url);
    return it == replies_.end() ? otherwise_ : it->second;
  }

  std::vector<quillon::HttpRequest> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.url);
    return out;
  }

 private:
  static quillon::Error refused() {
    return quillon::makeError(quillon::ErrorKind::kUnreachable, "connection refused");
  }

  const std::string base_;
  std::mutex mu_;
  std::map<std::string, quillon::Result<quillon::HttpResponse>> replies_;
  quillon::Result<quillon::HttpResponse> otherwise_ = quillon::HttpResponse{404, {}, ""};
  std::vector<quillon::HttpRequest> sent_;
};

}  // namespace qtest
