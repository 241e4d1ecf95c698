// The SMTP sender against the simulated mail server: what a delivered
// message looks like, which mechanism it logged in with on which
// connection, and the failures that keep a message from going out.
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/PartHandler.h>
#include <Poco/StreamCopier.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "mail/mailer.h"
#include "support/harness.h"

using namespace qtest;
using nlohmann::json;
using quillon::ErrorKind;
using quillon::Mail;

namespace {

// The login name doubles as the sender address, so it is also expected as the envelope sender and
// in the message's sender field.
const char* kUser = "noreply@quillon.test";
const char* kPassword = "sim-mail-secret";

struct Part {
  std::string contentType, disposition, content;
};

// Poco calls handlePart for each part of a multipart message. A message with a single body goes
// into the message's content instead, and parts stays empty.
class Collect : public Poco::Net::PartHandler {
 public:
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    // The defaults keep a part that lacks one of these headers from throwing; it then fails a
    // comparison instead.
    Part p{header.get("Content-Type", ""), header.get("Content-Disposition", ""), ""};
    Poco::StreamCopier::copyToString(stream, p.content);
    parts.push_back(p);
  }
  std::vector<Part> parts;
};

// The decoded body without the line end that ends every message's data.
std::string body(const std::string& content) {
  // Removes one line end at most: "abc</br>\r\n" gives "abc</br>". The size test comes first
  // because size() - 2 would wrap round for shorter text.
  return content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0
             ? content.substr(0, content.size() - 2)
             : content;
}

// MailMessage cannot be copied, so it is held by pointer to let this struct be returned. The raw
// text is kept beside it because parsing decodes what some checks need to see encoded.
struct Received {
  std::string raw;
  std::shared_ptr<Poco::Net::MailMessage> message = std::make_shared<Poco::Net::MailMessage>();
  std::vector<Part> parts;
  json meta;
};

class MailSender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers({"--smtp"}); }
  static void TearDownTestSuite() { delete peers_; }
  // Clears messages and offers, so index 0 in receivedAt is the first mail of the current test.
  void SetUp() override { control("POST", "reset", R"({"state":true})"); }

  static std::string control(const std::string& method, const std::string& what,
                             const std::string& body = "") {
    return peers_->control(peers_->smtpControlPort(), method, what, body);
  }
  // Changes what the mail server announces or refuses. It holds until the next reset.
  static void offer(const json& doc) { control("POST", "seed", doc.dump()); }
  static json messages() { return json::parse(control("GET", "state"))["messages"]; }

  // Settings that work with the mail server's default offer. Tests copy them and change what they
  // are about.
  static quillon::SmtpOptions options() {
    quillon::SmtpOptions o;
    o.host = "localhost";
    o.port = peers_->smtpPort();
    o.user = kUser;
    o.password = kPassword;
    o.domain = "quillon.test";
    o.caFile = peers_->ca();
    o.connectTimeoutSeconds = 5;
    o.replyTimeoutSeconds = 5;
    return o;
  }
  // Makes a new mailer for each mail, so no test depends on the state left by an earlier sending.
  static quillon::Result<quillon::Unit> send(const Mail& m, quillon::SmtpOptions o = options()) {
    return quillon::makeSmtpMailer(o)->sendMail(m);
  }

  // For an index out of range it records a failure and returns an empty Received. Its message
  // pointer is still set, so callers can read it without a crash.
  static Received receivedAt(size_t i) {
    json all = messages();
    Received r;
    if (i >= all.size()) {
      ADD_FAILURE() << "no message " << i << " in " << all.dump();
      return r;
    }
    r.meta = all[i];
    r.raw = readFile(all[i]["file"]);
    std::istringstream in(r.raw);
    Collect parts;
    r.message->read(in, parts);
    r.parts = parts.parts;
    return r;
  }

  static Peers* peers_;
};
Peers* MailSender::peers_;

TEST_F(MailSender, HtmlMessageWithItsHeadersOverTlsAndCramMd5) {
  // The same mail is sent twice, so that the two Message-Ids can be compared at the end.
  ASSERT_TRUE(send({"abc", "Welcome to Quillon", "new.user@example.com", {}}).ok());
  ASSERT_TRUE(send({"abc", "Welcome to Quillon", "new.user@example.com", {}}).ok());
  Received first = receivedAt(0), second = receivedAt(1);

  EXPECT_EQ(first.meta["mail_from"], kUser);
  EXPECT_EQ(first.meta["rcpt_tos"], json::array({"new.user@example.com"}));
  EXPECT_EQ(first.meta["mechanism"], "CRAM-MD5");  // offered beside LOGIN and PLAIN
  EXPECT_EQ(first.meta["tls"], true);

  const Poco::Net::MailMessage& m = *first.message;
  EXPECT_EQ(m.getSender(), kUser);
  EXPECT_EQ(m.get("To"), "<new.user@example.com>");
  EXPECT_EQ(m.getSubject(), "Welcome to Quillon");
  EXPECT_EQ(m.getContentType(), "text/html; charset=UTF-8");
  // The sender adds "</br>" to the body it is given.
  EXPECT_EQ(body(m.getContent()), "abc</br>");
  EXPECT_EQ(m.get("Mime-Version", ""), "1.0");
  // The first group ties "Date:" to the start of a line, so the word inside another header or the
  // body does not count.
  EXPECT_TRUE(std::regex_search(first.raw, std::regex("(?:^|\r\n)Date: [A-Z][a-z]{2}, \\d{1,2} "
                                                      "[A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "
                                                      "[+-]\\d{4}\r\n")))
      << first.raw;

  // Eleven base64 characters and one "=" are what 8 bytes encode to: two full groups of 3 bytes
  // give 8 characters, and the last 2 bytes give 3 and the padding.
  const std::regex id("<[A-Za-z0-9+/]{11}=@quillon\\.test>");
  const std::string a = m.get("Message-Id", ""), b = second.message->get("Message-Id", "");
  EXPECT_TRUE(std::regex_match(a, id)) << a;
  EXPECT_TRUE(std::regex_match(b, id)) << b;
  EXPECT_NE(a, b);
}

TEST_F(MailSender, NonAsciiSubjectAndBodyTravelEncoded) {
  ASSERT_TRUE(send({"Grüße, Jürgen", "Willkommen bei Quillon – Grüße", "j@example.com", {}}).ok());
  Received r = receivedAt(0);
  EXPECT_NE(r.raw.find("Subject: =?UTF-8?"), std::string::npos) << r.raw;
  // The loop variable has to be unsigned: where char is signed, a byte such as 0xC3 is negative
  // and would pass the comparison.
  for (unsigned char c : r.raw) ASSERT_LT(c, 0x80) << "raw 8-bit byte in the message";
  EXPECT_EQ(body(r.message->getContent()), "Grüße, Jürgen</br>");
}

TEST_F(MailSender, AttachmentsFollowTheHtmlPartInOrder) {
  const std::string dir = tempDir("mail-attach");
  const std::string pub = dir + "/k-public.pem", priv = dir + "/k-private.pem",
                    bare = dir + "/notes";
  std::ofstream(pub) << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  // The explicit length counts three control or high bytes, a space and the six letters. The 0xff
  // byte makes the file invalid as UTF-8 text, so it must travel byte for byte. Each temporary
  // stream closes at the end of its statement, so the files are complete before the mail is sent.
  std::ofstream(priv) << std::string("\x01\x02\xff binary", 10);
  std::ofstream(bare) << "plain";
  ASSERT_TRUE(send({"Generated SSH Key pairs is attached to this email",
                    "Quillon KeyPair",
                    "keys@example.com",
                    {pub, priv, bare}})
                  .ok());
  Received r = receivedAt(0);
  EXPECT_EQ(r.message->getContentType().rfind("multipart/mixed", 0), 0u);
  // The HTML part and three files.
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].contentType, "text/html; charset=UTF-8");
  // Compared without body(), since inside a multipart message the line end before the boundary
  // belongs to the boundary.
  EXPECT_EQ(r.parts[0].content, "Generated SSH Key pairs is attached to this email</br>");
  const char* names[] = {"k-public.pem", "k-private.pem", "notes"};
  const std::string paths[] = {pub, priv, bare};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    // Part 0 is the HTML text, so file i is found at i + 1.
    const Part& p = r.parts[i + 1];
    // The name sent is the last piece of the path; the directory must not show.
    EXPECT_NE(p.disposition.find(std::string("attachment; filename=") + names[i]),
              std::string::npos)
        << p.disposition;
    EXPECT_EQ(p.content, readFile(paths[i]));
  }
  // The type follows the file's extension. Just the start is compared, so parameters may come
  // after it. "notes" has no extension and falls back to application/octet-stream.
  EXPECT_EQ(r.parts[1].contentType.rfind(quillon::mediaTypeFor("x.pem"), 0), 0u);
  EXPECT_EQ(r.parts[3].contentType.rfind("application/octet-stream", 0), 0u);
  EXPECT_NE(r.raw.find("Content-Transfer-Encoding: base64"), std::string::npos);
}

// CRAM-MD5 is taken even on a cleartext connection when offered, and PLAIN goes before LOGIN. With
// no mechanism offered the mail goes out without a login, which the server reports as null.
TEST_F(MailSender, MechanismFollowsTheOfferAndTheConnection) {
  struct Case {
    std::vector<std::string> offered;
    bool starttls;
    const char* used;
  } cases[] = {
      {{"CRAM-MD5", "LOGIN", "PLAIN"}, false, "CRAM-MD5"},
      {{"LOGIN", "PLAIN"}, true, "PLAIN"},
      {{"LOGIN"}, true, "LOGIN"},
      {{"PLAIN"}, true, "PLAIN"},
      // This host may take a readable password on a cleartext connection.
      {{"PLAIN"}, false, "PLAIN"},
      {{"LOGIN"}, false, "LOGIN"},
      {{}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.offered).dump() + (c.starttls ? " STARTTLS" : " cleartext"));
    // Needed in each round: it drops the previous offer and the previous mail, so exactly one
    // message is expected below.
    control("POST", "reset", R"({"state":true})");
    offer({{"mechanisms", c.offered}, {"starttls", c.starttls}});
    auto sent = send({"x", "s", "a@example.com", {}});
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    json m = messages();
    ASSERT_EQ(m.size(), 1u);
    // Both sides are wrapped in json because the two results of a conditional need a common type.
    EXPECT_EQ(m[0]["mechanism"], c.used ? json(c.used) : json(nullptr));
    EXPECT_EQ(m[0]["tls"], c.starttls);
  }
}

TEST_F(MailSender, FailuresSendNothingAndNeverNameThePassword) {
  // Each of these settings differs from the working ones in one field, so the expected error can
  // be put down to that field.
  quillon::SmtpOptions untrusted = options();
  untrusted.caFile = "";
  quillon::SmtpOptions wrongPassword = options();
  wrongPassword.password = "not-the-password";
  quillon::SmtpOptions noServer = options();
  noServer.port = freePort();
  quillon::SmtpOptions noHost = options();
  noHost.host = "";
  // The last two cases carry line breaks that would start a Bcc header or a second RCPT TO command
  // if they were sent as they stand. They must fail as bad requests, like a missing host or
  // attachment.
  struct Case {
    const char* name;
    Mail mail;
    quillon::SmtpOptions options;
    ErrorKind kind;
  } cases[] = {
      {"certificate not trusted",
       {"x", "s", "a@example.com", {}},
       untrusted,
       ErrorKind::kUnreachable},
      {"wrong password", {"x", "s", "a@example.com", {}}, wrongPassword, ErrorKind::kRefused},
      {"nobody listening", {"x", "s", "a@example.com", {}}, noServer, ErrorKind::kUnreachable},
      {"no MailHost", {"x", "s", "a@example.com", {}}, noHost, ErrorKind::kBadRequest},
      {"recipient refused", {"x", "s", "nobody@example.org", {}}, options(), ErrorKind::kRefused},
      {"missing attachment",
       {"x", "s", "a@example.com", {"/nonexistent/k.pem"}},
       options(),
       ErrorKind::kBadRequest},
      {"header in the subject",
       {"x", "s\r\nBcc: evil@example.org", "a@example.com", {}},
       options(),
       ErrorKind::kBadRequest},
      {"command in the recipient",
       {"x", "s", "a@example.com>\r\nRCPT TO:<evil@example.org", {}},
       options(),
       ErrorKind::kBadRequest},
  };
  // Set once before the loop, as it affects the one recipient it names and the other cases use
  // different addresses.
  offer({{"reject_recipients", {"nobody@example.org"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send(c.mail, c.options);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, c.kind) << sent.error().text;
    // Checks the password used in this case and then the usual one, which differ in the wrong
    // password case.
    EXPECT_EQ(sent.error().text.find(c.options.password), std::string::npos);
    EXPECT_EQ(sent.error().text.find(kPassword), std::string::npos);
  }
  // Checked after all cases: not one of them may have left a message, the refused recipient
  // included.
  EXPECT_EQ(messages(), json::array());
}

}  // namespace

namespace {

// A port whose server takes connections and never says a word.
class SilentServer {
 public:
  // Never calls accept(): the system completes connections within the backlog by itself, so a
  // client connects and then waits for a greeting that does not come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 8);
    // The address was bound with port 0, so the system chose the port, and this call reads it back
    // into the same struct.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST_F(MailSender, AServerThatNeverAnswersEndsTheMailAtItsDeadline) {
  SilentServer silent;
  quillon::SmtpOptions o = options();
  o.port = silent.port();
  // Set far above the total limit, so that waiting for a single reply cannot be what ends the
  // mail. The limit of 1 s for the whole mail has to do it.
  o.replyTimeoutSeconds = 30;
  o.totalTimeoutSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  auto sent = send({"x", "s", "a@example.com", {}}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, ErrorKind::kUnreachable);
  // The text must name the limit that was set, which tells this failure from others of the same
  // kind.
  EXPECT_NE(sent.error().text.find("longer than 1 s"), std::string::npos) << sent.error().text;
  // Well below the 30 s reply limit, so the test fails if that limit was the one that ended the
  // wait, yet generous enough for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10));
}
