// Tokens for tests that need a logged-in caller without an identity server:
// signed with the JWTSecret and CipherKey of the server's settings.
#pragma once

#include <map>
#include <string>

namespace qtest {

// A valid access token of "jdoe" (uidnumber 599200007) whose credential
// text holds an identity cookie and an engine credential; `admin` puts the
// user in the group "admins". `env` holds the server's JWTSecret and
// CipherKey.
std::string accessToken(const std::map<std::string, std::string>& env, bool admin);

}  // namespace qtest
