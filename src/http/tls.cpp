// POCO keeps a process-wide TLS manager whose default handler would ask on
// the console about a bad certificate; it is set up once to reject instead.
#include "http/tls.h"

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <mutex>

namespace quillon {
namespace {

void initSslOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Poco::Net::initializeSSL();
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::Context::Ptr ctx =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                               Poco::Net::Context::VERIFY_RELAXED, 9, true);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, ctx);
  });
}

}  // namespace

Poco::Net::Context::Ptr clientContext(const std::string& caFile) {
  initSslOnce();
  Poco::Net::Context::Params p;
  p.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
  p.loadDefaultCAs = true;
  p.caLocation = caFile;
  p.verificationDepth = 9;
  p.cipherList = "HIGH:!aNULL:!MD5";
  return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, p);
}

}  // namespace quillon
