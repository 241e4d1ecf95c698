// The mail sender's decisions without a network: which mails may go out at
// all, which AUTH mechanism is used on which connection, what EHLO offers,
// and the attachment media types.
#include <gtest/gtest.h>

#include "mail/mailer.h"

using namespace quillon;

// checkMail returns an empty text for a mail that may go out and a reason otherwise. A line break
// in either field could add headers or SMTP commands, and a comma could add a second recipient.
TEST(MailGuard, LineBreaksAndAnythingButOnePlainAddressAreRefused) {
  struct Case {
    std::string recipient, subject;
    bool sendable;
  } cases[] = {
      {"user@example.com", "Welcome to Quillon", true},
      {"first.last+tag@sub.example.com", "Grüße", true},
      {"user@example.com\r\nBcc: evil@example.org", "hi", false},
      {"user@example.com\nRCPT TO:<evil@example.org>", "hi", false},
      {"user@example.com", "hi\r\nBcc: evil@example.org", false},
      {"user@example.com", "hi\rX-Injected: 1", false},
      {"a@example.com, b@example.com", "hi", false},
      {"a@example.com,b@example.com", "hi", false},
      {"Eve <eve@example.com>", "hi", false},
      {"\"odd\"@example.com", "hi", false},
      {"a@b@example.com", "hi", false},
      {"user example.com", "hi", false},
      {"@example.com", "hi", false},
      {"user@", "hi", false},
      {"", "hi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient + " / " + c.subject);
    // The subject comes before the recipient here, the reverse of the order in Case. Both are
    // strings, so a mix-up would still compile.
    Mail m{"body", c.subject, c.recipient, {}};
    EXPECT_EQ(checkMail(m).empty(), c.sendable) << checkMail(m);
  }
}

TEST(MailAuth, MechanismByOfferEncryptionAndPlace) {
  using A = AuthChoice;
  const std::set<std::string> all{"CRAM-MD5", "LOGIN", "PLAIN"};
  const std::set<std::string> cram{"CRAM-MD5"}, login{"LOGIN"}, plain{"PLAIN"};
  const std::set<std::string> loginPlain{"LOGIN", "PLAIN"}, other{"XOAUTH2"};
  // The three columns are the expected choice under TLS, in clear text to a remote host, and in
  // clear text to a local one. kNone means going on without a login, kRefuse that no acceptable
  // mechanism is left.
  struct Case {
    const char* name;
    bool offered;
    std::set<std::string> mechanisms;
    A tls, cleartextRemote, cleartextLocal;
  } cases[] = {
      {"no AUTH", false, {}, A::kNone, A::kNone, A::kNone},
      {"all three", true, all, A::kCramMd5, A::kCramMd5, A::kCramMd5},
      {"CRAM-MD5", true, cram, A::kCramMd5, A::kCramMd5, A::kCramMd5},
      {"LOGIN", true, login, A::kLogin, A::kRefuse, A::kLogin},
      {"PLAIN", true, plain, A::kPlain, A::kRefuse, A::kPlain},
      {"LOGIN and PLAIN", true, loginPlain, A::kPlain, A::kRefuse, A::kPlain},
      {"none of the three", true, other, A::kRefuse, A::kRefuse, A::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseAuth(c.offered, c.mechanisms, true, false), c.tls);
    // Under TLS the place of the server must make no difference, so both calls expect the same
    // column.
    EXPECT_EQ(chooseAuth(c.offered, c.mechanisms, true, true), c.tls);
    // PLAIN and LOGIN send the password merely base64-encoded, so they are refused here. CRAM-MD5
    // sends a keyed digest instead and stays allowed.
    EXPECT_EQ(chooseAuth(c.offered, c.mechanisms, false, false), c.cleartextRemote);
    EXPECT_EQ(chooseAuth(c.offered, c.mechanisms, false, true), c.cleartextLocal);
  }
}

TEST(MailAuth, EhloReplyIsReadForStartTlsAndMechanisms) {
  EhloOffer a =
      parseEhlo("250-mail.example.com Hello\n250-SIZE 1000\n250-AUTH PLAIN cram-md5\n250 STARTTLS");
  EXPECT_TRUE(a.startTls);
  EXPECT_TRUE(a.authOffered);
  // Mechanism names come out in upper case whatever the server wrote, which is what lets
  // chooseAuth compare them with fixed names.
  EXPECT_EQ(a.mechanisms, (std::set<std::string>{"PLAIN", "CRAM-MD5"}));

  // Covers the AUTH= spelling and CRLF line ends, where the reply above has a space and bare LF.
  EhloOffer b = parseEhlo("250-mx\r\n250-AUTH=LOGIN\r\n250 8BITMIME\r\n");
  EXPECT_FALSE(b.startTls);
  EXPECT_EQ(b.mechanisms, (std::set<std::string>{"LOGIN"}));

  // A server whose name reads like a keyword offers nothing by it; an
  // empty AUTH line offers no AUTH.
  EhloOffer c = parseEhlo("250-STARTTLS\n250 AUTH");
  // The first reply line carries the server's name and is not read as an offer.
  EXPECT_FALSE(c.startTls);
  EXPECT_FALSE(c.authOffered);
  EXPECT_FALSE(parseEhlo("250 only.the.greeting").authOffered);
}

TEST(MailAttachments, MediaTypeFromTheExtension) {
  EXPECT_EQ(mediaTypeFor("/tmp/x/report.PDF"), "application/pdf");
  EXPECT_EQ(mediaTypeFor("notes.txt"), "text/plain");
  EXPECT_EQ(mediaTypeFor("/tmp/key"), "application/octet-stream");
  // The dot belongs to a directory, so it starts no extension.
  EXPECT_EQ(mediaTypeFor("/tmp/dir.d/key"), "application/octet-stream");
  EXPECT_EQ(mediaTypeFor("archive.unknownext"), "application/octet-stream");
}
