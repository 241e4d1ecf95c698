// Which connection peers are believed when they name the caller in
// X-Forwarded-For or X-Real-IP: the TrustedProxies setting.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace quillon {

// The loopback addresses, in the setting's own list form.
inline constexpr const char* kLoopbackAddresses = "127.0.0.0/8, ::1";

class TrustedProxies {
 public:
  // Every peer is trusted.
  TrustedProxies() = default;

  // A comma-separated list of addresses and CIDR blocks (IPv4 or IPv6),
  // e.g. "10.0.0.5, 192.168.0.0/16, ::1"; empty trusts every peer. An
  // entry that is neither is an error naming it and `setting`.
  static Result<TrustedProxies> parse(const std::string& list,
                                      const std::string& setting = "TrustedProxies");

  // Whether `peerHost` (the connection's peer address as text) is trusted;
  // false for text that is no address, unless every peer is.
  bool trusts(const std::string& peerHost) const;

 private:
  struct Block {
    Poco::Net::IPAddress address;
    unsigned prefix = 0;
  };
  bool any_ = true;
  std::vector<Block> blocks_;
};

}  // namespace quillon
