// The token is issued from a decoded "user_show" reply, as a login issues it.
#include "tokens.h"

#include <stdexcept>

#include "auth/token.h"
#include "identity/identity_client.h"

namespace qtest {

// Makes an access token for the fixed user "jdoe" by sending a made-up reply through the real
// decoders and generateTokenPair(). `admin` selects the group "admins" instead of "ipausers".
// `env` must hold JWTSecret and CipherKey, or at() throws std::out_of_range; a failed issue throws
// std::runtime_error.
std::string accessToken(const std::map<std::string, std::string>& env, bool admin) {
  quillon::Json result;
  result["uid"] = quillon::Json::array({"jdoe"});
  result["uidnumber"] = quillon::Json::array({"599200007"});
  result["memberof_group"] = quillon::Json::array({admin ? "admins" : "ipausers"});
  quillon::Json reply = {{"result", {{"result", result}, {"summary", nullptr}, {"value", "jdoe"}}},
                         {"error", nullptr}};
  auto pair = quillon::generateTokenPair(
      {env.at("JWTSecret"), env.at("CipherKey"), {}, {}},
      quillon::decodeUserRecord(quillon::decodeRpcReply(200, reply.dump())),
      "ipa_session=x; Path=/ipa;Basic amRvZUBJUEE6eA==;");
  if (!pair) throw std::runtime_error("no test token: " + pair.error().text);
  return pair->access_token;
}

}  // namespace qtest
