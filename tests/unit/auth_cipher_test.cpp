// The credential cipher: the published AES-256-CFB128 vectors, the wire
// form of cipher texts, and what decrypt makes of damaged input.
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <gtest/gtest.h>

#include <sstream>

#include "auth/cipher.h"
#include "base/base64.h"

using namespace quillon;

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// An independent decoder, so that the vectors do not rest on the code under
// test.
std::string fromUrlBase64(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder dec(in, Poco::BASE64_URL_ENCODING);
  std::ostringstream out;
  out << dec.rdbuf();
  return out.str();
}

// NIST SP 800-38A F.3.17 / F.3.18.
const std::string kKey = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::string kIV = unhex("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const std::string kCipher = unhex(
    "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b "
    "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471");

const std::string kAppKey = "0123456789abcdef0123456789abcdef";

std::string captured(const std::function<std::string()>& f, std::string* out) {
  testing::internal::CaptureStdout();
  std::string r = f();
  *out = testing::internal::GetCapturedStdout();
  return r;
}

}  // namespace

TEST(Cipher, MatchesPublishedVectors) {
  ASSERT_EQ(kPlain.size(), 64u);
  std::string sealed = detail::encryptWithVector(kKey, kIV, kPlain);
  EXPECT_EQ(fromUrlBase64(sealed), kIV + kCipher);
  // Full-block CFB needs no padding: five bytes in, five bytes out.
  EXPECT_EQ(fromUrlBase64(detail::encryptWithVector(kKey, kIV, kPlain.substr(0, 5))),
            kIV + kCipher.substr(0, 5));

  EXPECT_EQ(decrypt(kKey, base64Url(kIV + kCipher)), kPlain);
  EXPECT_EQ(decrypt(kKey, base64Url(kIV + kCipher.substr(0, 5))), kPlain.substr(0, 5));
}

TEST(Cipher, CipherTextIsOneLineOfPaddedUrlSafeBase64WithAFreshVector) {
  // Lengths that end in each padding form, and one long enough to wrap
  // if line breaks were on.
  for (size_t n : {0u, 1u, 2u, 3u, 200u}) {
    SCOPED_TRACE(n);
    std::string text(n, '\xfb');  // bytes whose base64 needs "-" and "_"
    std::string a = encrypt(kAppKey, text);
    std::string b = encrypt(kAppKey, text);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size() % 4, 0u);
    EXPECT_EQ(a.find_first_of("+/\r\n"), std::string::npos);
    EXPECT_EQ(fromUrlBase64(a).size(), 16 + n);
    EXPECT_EQ(decrypt(kAppKey, a), text);
  }
}

TEST(Cipher, WrongKeyGivesOtherBytesWithoutError) {
  std::string sealed = encrypt(kAppKey, "ipa_session=x;Basic am9objpzZWNyZXQ=;");
  std::string out;
  std::string plain = captured([&] { return decrypt(std::string(32, 'z'), sealed); }, &out);
  EXPECT_EQ(plain.size(), 37u);
  EXPECT_NE(plain, "ipa_session=x;Basic am9objpzZWNyZXQ=;");
  EXPECT_EQ(out, "");
}

TEST(Cipher, FailuresPrintOneLineAndGiveEmptyText) {
  const std::string sixteen = base64Url(std::string(16, 'v'));
  struct Case {
    const char* name;
    std::function<std::string()> call;
    bool prints;
  } cases[] = {
      {"empty text", [] { return decrypt(kAppKey, ""); }, true},
      {"fifteen bytes", [] { return decrypt(kAppKey, base64Url(std::string(15, 'v'))); }, true},
      {"not base64", [] { return decrypt(kAppKey, "!!!!!!!!!!!!!!!!!!!!!!!!"); }, true},
      {"exactly the vector", [&] { return decrypt(kAppKey, sixteen); }, false},
      {"short key, decrypt", [&] { return decrypt("short", sixteen + "AAAA"); }, true},
      {"short key, encrypt", [] { return encrypt("short", "text"); }, true},
      {"long key, encrypt", [] { return encrypt(std::string(33, 'k'), "text"); }, true},
      {"fifteen bytes under three keys",
       [] {
         CipherKeys keys{kAppKey, {std::string(32, 'p'), std::string(32, 'q')}};
         return decryptAny(keys, base64Url(std::string(15, 'v')),
                           [](const std::string&) { return false; })
             .value_or("");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(captured(c.call, &out), "");
    // One whole line, after the time stamp and level every line carries.
    if (c.prints) {
      EXPECT_EQ(out.size() - out.find(" INFO encrypt got error\n"), 24u) << out;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(Cipher, DecryptUsesTheWellFormedStartOfTheText) {
  const std::string text = "ipa_session=MagBearerToken=abc;path=/ipa;Basic eA==;";  // 52 bytes
  std::string sealed = encrypt(kAppKey, text);
  ASSERT_EQ(sealed.back(), '=');  // 68 bytes: the last group is padded
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"garbage after the padding", sealed + "!*garbage", text},
      {"more groups after the padding", sealed + "AAAA", text},
      {"line break after the padding", sealed + "\n", text},
      // Cut inside the last group: that group's bytes are lost, not guessed.
      {"padding dropped", sealed.substr(0, sealed.size() - 2), text.substr(0, 50)},
      {"standard alphabet in a group", sealed.substr(0, 40) + "+" + sealed.substr(41),
       text.substr(0, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt(kAppKey, c.input), c.want);
  }
}

// Each thread keeps a few keys ready; a thread that uses more keys than
// that, in turn, still gets each text under its own key.
TEST(Cipher, KeysUsedInTurnOnOneThreadStayApart) {
  std::vector<std::string> keys, sealed;
  for (char k = 'a'; k < 'a' + 7; ++k) {
    keys.push_back(std::string(32, k));
    sealed.push_back(encrypt(keys.back(), std::string("text under ") + k));
  }
  for (int round = 0; round < 2; ++round)
    for (size_t i = sealed.size(); i-- > 0;) {
      SCOPED_TRACE(i);
      EXPECT_EQ(decrypt(keys[i], sealed[i]), "text under " + std::string(1, 'a' + i));
      EXPECT_EQ(decrypt(kKey, base64Url(kIV + kCipher)), kPlain);
    }
}
