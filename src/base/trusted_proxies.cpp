// Peers are compared as addresses, not as text, so "::ffff:10.0.0.5" (an
// IPv4 client on a dual-stack listener) matches the block 10.0.0.0/8.
#include "base/trusted_proxies.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

namespace quillon {
namespace {

// The IPv4 address inside an IPv4-mapped IPv6 one; others as they are.
Poco::Net::IPAddress unmapped(const Poco::Net::IPAddress& a) {
  // An IPv4 address, and an IPv6 one that maps none, comes back unchanged.
  if (a.family() != Poco::Net::IPAddress::IPv6 || !a.isIPv4Mapped()) return a;
  const auto* bytes = static_cast<const unsigned char*>(a.addr());
  return Poco::Net::IPAddress(bytes + 12, 4);
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(const std::string& list, const std::string& setting) {
  TrustedProxies t;
  size_t pos = 0;
  // With <= the last entry ends the loop: for "a,b" (size 3) pos goes 0, 2, 4. Blank entries, as
  // after a trailing comma, are skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = Poco::trim(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    Block b;
    std::string address = entry;
    size_t slash = entry.find('/');
    try {
      if (slash != std::string::npos) address = entry.substr(0, slash);
      // Unmapping comes before the prefix limit is chosen, so a prefix on a mapped address counts
      // IPv4 bits, 0 to 32.
      b.address = unmapped(Poco::Net::IPAddress(address));
      unsigned bits = b.address.family() == Poco::Net::IPAddress::IPv4 ? 32 : 128;
      b.prefix = bits;
      if (slash != std::string::npos) {
        std::string digits = entry.substr(slash + 1);
        // The length test must precede std::stoul: a longer number could throw std::out_of_range,
        // which the Poco handler below does not catch.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(digits) > bits)
          throw Poco::InvalidArgumentException(entry);
        b.prefix = static_cast<unsigned>(std::stoul(digits));
      }
    } catch (const Poco::Exception&) {
      return makeError(ErrorKind::kBadRequest,
                       "setting " + setting + ": \"" + entry + "\" is no address or CIDR block");
    }
    t.blocks_.push_back(b);
  }
  t.any_ = t.blocks_.empty();
  return t;
}

bool TrustedProxies::trusts(const std::string& peerHost) const {
  if (any_) return true;
  Poco::Net::IPAddress peer;
  if (!Poco::Net::IPAddress::tryParse(peerHost, peer)) return false;
  peer = unmapped(peer);
  for (const Block& b : blocks_) {
    if (b.address.family() != peer.family()) continue;
    Poco::Net::IPAddress mask(b.prefix, b.address.family());
    if ((peer & mask) == (b.address & mask)) return true;
  }
  return false;
}

}  // namespace quillon
