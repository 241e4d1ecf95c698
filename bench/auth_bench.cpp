// The login check on a valid access token, as every guarded request pays
// it: token verification with its claims, then the credential recovery.
#include <benchmark/benchmark.h>

#include <ctime>

#include "auth/checks.h"
#include "auth/credential.h"
#include "auth/token.h"

using namespace quillon;

namespace {

UserRecord customer() {
  return decodeUserRecord(decodeRpcReply(
      200,
      R"({"result":{"result":{"uid":["jdoe"],"uidnumber":["599200007"],"displayname":["John Doe"],)"
      R"("mail":["jdoe@example.com"],"memberof_group":["ipausers","svcaccounts"]}},"error":null})"));
}

void BM_LoginCheck(benchmark::State& state) {
  static const SessionKeys keys{"bench-jwt-secret-of-a-realistic-length-0123456789",
                                "0123456789abcdef0123456789abcdef",
                                {},
                                {}};
  // A credential text of the real server's size (its session cookie is
  // about 370 characters).
  const std::string cookie =
      "ipa_session=MagBearerToken=" + std::string(340, 'x') + ";path=/ipa;httponly;secure;";
  Result<TokenPair> pair =
      generateTokenPair(keys, customer(), credentialText(cookie, "jdoe", "Passw0rd!"));
  if (!pair) {
    state.SkipWithError("no token pair");
    return;
  }
  const std::string header = "Bearer " + pair->access_token;
  const int64_t now = std::time(nullptr);
  for (auto _ : state) {
    Checked checked = checkCaller(keys, Access::kCredential, header, now);
    if (checked.status != 0) {
      state.SkipWithError("token refused");
      break;
    }
    benchmark::DoNotOptimize(checked.caller.credential.engineCredential.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LoginCheck)->Threads(1)->UseRealTime();
BENCHMARK(BM_LoginCheck)->ThreadRange(2, 8)->UseRealTime();

BENCHMARK_MAIN();
