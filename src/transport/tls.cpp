// POCO keeps a process-wide TLS manager whose default handler would ask on
// the console about a bad certificate; it is set up once to reject instead.
#include "transport/tls.h"

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

Poco::Net::Context::Ptr hostContext(const std::string& caFile, const std::string& host) {
  Poco::Net::Context::Ptr ctx = clientContext(caFile);
  // OpenSSL's check is the standard one; POCO's own would skip local hosts.
  ctx->enableExtendedCertificateVerification(false);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->sslContext());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  return ctx;
}

}  // namespace quillon
