// The frame's pure pieces: the reply writer, form reading, settings, the
// router's own replies and the audit record format.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "app/settings.h"
#include "audit/audit.h"
#include "base/executor.h"
#include "base/json_reply.h"
#include "base/trusted_proxies.h"
#include "base/work_pool.h"
#include "http/request.h"
#include "http/router.h"
#include "routes/envelope.h"
#include "transport/outbound.h"

using namespace quillon;

TEST(ReplyWriter, EscapesMarkupAndWritesEmptyListsAsNull) {
  Json j;
  j["message"] = "a&b <script>x</script>";
  j["vm"] = listOrNull(std::vector<int>{}, [](int i) { return i; });
  j["ids"] = listOrNull(std::vector<int>{1, 2}, [](int i) { return i; });
  EXPECT_EQ(
      writeJson(j, false),
      R"({"message":"a\u0026b \u003cscript\u003ex\u003c/script\u003e","vm":null,"ids":[1,2]})");
  EXPECT_EQ(writeJson(envelope("Done", "x", 1000), true),
            "{\n  \"message\": \"Done\",\n  \"origin\": \"x\",\n  \"code\": 1000\n}");
}

TEST(ReplyWriter, InvalidUtf8IsReplacedNotThrown) {
  Json j;
  j["message"] = std::string("bad \xff byte");
  std::string out = writeJson(j, false);
  EXPECT_NE(out.find("bad "), std::string::npos);
}

Request formRequest(const std::string& query, const std::string& contentType,
                    const std::string& body) {
  Request r;
  r.rawQuery = query;
  r.body = body;
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  EXPECT_EQ(parseForm(r), FormRead::kRead);
  return r;
}

// The `pretty` key is read with the form's own decoding: its name counts
// whatever its value, and a damaged value still drops the form field.
TEST(FormReading, PrettyKeyIsANameOfTheQueryWhateverItsValue) {
  struct Case {
    const char* query;
    bool pretty;
    const char* field;  // the form's "pretty" field, nullptr for none
  };
  for (const Case& c : std::vector<Case>{
           {"pretty", true, ""},
           {"a=1&pretty=0", true, "0"},
           {"pre%74ty=x+y", true, "x y"},
           {"pretty=%zz", true, nullptr},
           {"pretty+=1", false, nullptr},
           {"%zzpretty=1&&", false, nullptr},
           {"xpretty&prettyx", false, nullptr},
           {"", false, nullptr},
       }) {
    EXPECT_EQ(queryHasName(c.query, "pretty"), c.pretty) << c.query;
    Request r = formRequest(c.query, "", "");
    auto it = r.form.find("pretty");
    if (c.field)
      EXPECT_TRUE(it != r.form.end() && it->second == c.field) << c.query;
    else
      EXPECT_TRUE(it == r.form.end()) << c.query;
  }
}

TEST(FormReading, BodyWinsOverQueryAndMissingReadsEmpty) {
  struct Case {
    const char* name;
    std::string contentType, body;
  };
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nbody-user\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile-content\r\n--XyZ--\r\n";
  for (const Case& c :
       {Case{"urlencoded", "application/x-www-form-urlencoded", "user=body-user&pass=a%26b%3Dc+d"},
        Case{"multipart", "multipart/form-data; boundary=XyZ", multipart}}) {
    SCOPED_TRACE(c.name);
    Request r = formRequest("user=query-user&only=q", c.contentType, c.body);
    EXPECT_EQ(r.field("user"), "body-user");
    EXPECT_EQ(r.field("only"), "q");
    EXPECT_EQ(r.field("missing"), "");
    EXPECT_EQ(r.field("file"), "");  // uploaded files are not fields
  }
  EXPECT_EQ(formRequest("", "application/x-www-form-urlencoded", "pass=a%26b%3Dc+d").field("pass"),
            "a&b=c d");
  // Field names are case-sensitive.
  EXPECT_EQ(formRequest("User=x", "", "").field("user"), "");
}

TEST(FormReading, AMultipartHeaderWithByte0xFFEndsTheBody) {
  // Found by bench/fuzz-inputs: the reader used to loop forever on this
  // 12-byte body, holding a request thread at full CPU. Run aside, so a
  // regression fails here instead of hanging the suite.
  auto parsed = std::async(std::launch::async, [] {
    return formRequest("a=1", "multipart/form-data; boundary=XyZ",
                       std::string("--XyZ\r\nA: b\xff", 12));
  });
  if (parsed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the form reader did not return";
    std::quick_exit(1);
  }
  EXPECT_EQ(parsed.get().field("a"), "1");
}

TEST(FormReading, DamagedBodiesAddNoFields) {
  Request r = formRequest("a=1", "multipart/form-data; boundary=XyZ", "--XyZ\r\ngarbage");
  EXPECT_EQ(r.field("a"), "1");
  Request bad = formRequest("", "application/x-www-form-urlencoded", "a=%zz&b=2");
  EXPECT_EQ(bad.field("a"), "");
  EXPECT_EQ(bad.field("b"), "2");
}

TEST(FormReading, FieldsCountTowardTheLimitAsTheyAreRead) {
  const std::string twoParts =
      "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n2\r\n--XY--\r\n";
  struct Case {
    const char* name;
    std::string query, contentType, body;
    size_t limit;
    FormRead outcome;
  };
  for (const Case& c : {
           // Damaged and value-less pairs count; empty ones do not.
           Case{"pairs at the limit", "a=1&&b", "application/x-www-form-urlencoded", "c=%zz&d=4&",
                4, FormRead::kRead},
           Case{"pairs over the limit", "a=1&&b", "application/x-www-form-urlencoded", "c=%zz&d=4&",
                3, FormRead::kTooManyFields},
           Case{"query alone over", "a&b", "", "", 1, FormRead::kTooManyFields},
           // File parts are no fields but count all the same.
           Case{"parts at the limit", "", "multipart/form-data; boundary=XY", twoParts, 2,
                FormRead::kRead},
           Case{"parts over the limit", "", "multipart/form-data; boundary=XY", twoParts, 1,
                FormRead::kTooManyFields},
           // POCO's reader would guess the boundary from the first line and
           // read every part.
           Case{"empty boundary", "", "multipart/form-data; boundary=\"\"", twoParts, 10000,
                FormRead::kNoBoundary},
           Case{"no boundary", "", "multipart/form-data", twoParts, 10000, FormRead::kNoBoundary},
           Case{"boundary too long", "", "multipart/form-data; boundary=" + std::string(71, 'X'),
                twoParts, 10000, FormRead::kNoBoundary},
           Case{"no body, no boundary needed", "a=1", "multipart/form-data", "", 10000,
                FormRead::kRead},
       }) {
    SCOPED_TRACE(c.name);
    Request r;
    r.rawQuery = c.query;
    r.body = c.body;
    if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
    EXPECT_EQ(parseForm(r, c.limit), c.outcome);
    if (c.outcome == FormRead::kNoBoundary) {
      EXPECT_EQ(r.field("a"), "");
    }
  }
}

TEST(OutboundEncoding, OnlyLettersDigitsAndFourMarksStayUnescaped) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const bool plain = std::isalnum(b) || byte == "-" || byte == "." || byte == "_" || byte == "~";
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%%%02X", b);
    const std::string escaped = plain ? byte : hex;
    SCOPED_TRACE(b);
    EXPECT_EQ(percentEncode("a" + byte), "a" + escaped);
    EXPECT_EQ(pathSegment("a" + byte), "a" + escaped);
    EXPECT_EQ(formEncode("a" + byte), "a" + (b == ' ' ? std::string("+") : escaped));
  }
  EXPECT_EQ(pathSegment("."), "%2E");
  EXPECT_EQ(pathSegment(".."), "%2E%2E");
  EXPECT_EQ(pathSegment("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(formEncode("100% %20"), "100%25+%2520");
}

TEST(SettingsLoading, FileThenEnvironmentAndValidation) {
  const std::string key(32, 'k');
  auto s = loadSettingsFrom(
      "# comment\nJWTSecret = from-file-0123456789abcdef0123456789\nCipherKey = " + key +
          "\nMySQLDB = filedb\nOutboundTimeout = 7\n",
      {{"MySQLDB", "envdb"}});
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->JWTSecret, "from-file-0123456789abcdef0123456789");
  EXPECT_EQ(s->MySQLDB, "envdb");
  EXPECT_EQ(s->OutboundTimeout, 7);
  EXPECT_EQ(s->MySQLUSER, "apigw");
  EXPECT_EQ(s->CloudInitNetmask, "255.255.255.0");

  struct Case {
    std::map<std::string, std::string> env;
    std::string named;
  };
  for (const Case& c :
       {Case{{{"CipherKey", key}}, "JWTSecret"}, Case{{{"JWTSecret", "x"}}, "CipherKey"},
        Case{{{"JWTSecret", "x"}, {"CipherKey", "short"}}, "CipherKey"},
        Case{{{"JWTSecret", "x"}, {"CipherKey", key}, {"HTTPThreads", "many"}}, "HTTPThreads"}}) {
    auto bad = loadSettingsFrom("", c.env);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text.find(c.named), std::string::npos) << bad.error().text;
    EXPECT_EQ(bad.error().text.find("short"), std::string::npos) << "a key value was shown";
  }
}

TEST(RouterReplies, ErrorsEmptyRepliesAndFailures) {
  Router r;
  r.add({"GET", "/silent", [](Request&, Reply&) {}, "silent"});
  r.add({"POST", "/boom", [](Request&, Reply&) { throw std::runtime_error("x"); }, "boom"});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"GET", "/silent", 200, ""},
                        Case{"POST", "/silent", 405, R"({"message":"Method Not Allowed"})"},
                        Case{"GET", "/nowhere", 404, R"({"message":"Not Found"})"},
                        Case{"POST", "/boom", 500, R"({"message":"Internal Server Error"})"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Reply rep;
    r.dispatch(req, rep);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.body, c.body);
  }
}

TEST(AuditRecord, SyslogFormat) {
  std::string rec = auditRecord("Recieved request from: 10.0.0.1");
  std::regex shape(
      R"(<6>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )"
      R"(Quillon-API\[\d+\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Recieved request from: 10\.0\.0\.1\n)");
  EXPECT_TRUE(std::regex_match(rec, shape)) << rec;
  // The two time stamps name the same second.
  EXPECT_EQ(rec.substr(rec.find(": ") + 2 + 11, 8), rec.substr(10, 8)) << rec;
}

TEST(AuditRecord, ControlAndNonAsciiBytesAreEscaped) {
  std::string rec = auditRecord("from: 10.9.9.9\r\n<6>forged\x1b[2K\\x41\xff");
  EXPECT_NE(rec.find("from: 10.9.9.9\\x0D\\x0A<6>forged\\x1B[2K\\x5Cx41\\xFF\n"), std::string::npos)
      << rec;
  EXPECT_EQ(rec.find('\n'), rec.size() - 1);
}

TEST(TrustedProxiesSetting, AddressesAndBlocks) {
  auto t = TrustedProxies::parse(" 10.0.0.0/8, 192.0.2.7 ,2001:db8::/32,::1");
  ASSERT_TRUE(t.ok()) << t.error().text;
  struct Case {
    const char* peer;
    bool trusted;
  };
  for (const Case& c :
       {Case{"10.1.2.3", true}, Case{"11.0.0.1", false}, Case{"192.0.2.7", true},
        Case{"192.0.2.8", false}, Case{"2001:db8::5", true}, Case{"2001:db9::5", false},
        Case{"::1", true}, Case{"::ffff:10.9.9.9", true}, Case{"not an address", false},
        Case{"", false}})
    EXPECT_EQ(t->trusts(c.peer), c.trusted) << c.peer;

  EXPECT_TRUE(TrustedProxies::parse("").value().trusts("203.0.113.1"));
  for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0.1/", "10.0.0.1/x", "::1/129"})
    EXPECT_FALSE(TrustedProxies::parse(bad).ok()) << bad;
}

namespace {

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();)
    if (std::chrono::steady_clock::now() > end)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

}  // namespace

TEST(RequestThreads, EveryJobRunsWithinTheLimitAndIdleThreadsEnd) {
  Executor pool(2, std::chrono::milliseconds(100));
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  // Both threads held: a posted job waits, and runs as soon as a thread is
  // free; a job that may not wait is refused and left with the caller.
  for (int i = 0; i < 2; ++i)
    pool.post([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    });
  pool.post([&] { ++ran; });
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return pool.busy() == 2; }));
  EXPECT_FALSE(pool.tryRun([&] { ++ran; }));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.threads(), 2u);
  release = true;
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return ran == 3; }));

  for (int i = 0; i < 200; ++i) pool.post([&] { ++ran; });
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return ran == 203; }));
  EXPECT_LE(pool.threads(), 2u);
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return pool.threads() == 0; }));
  EXPECT_TRUE(pool.tryRun([&] { ++ran; }));
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return ran == 204; }));
}

// Jobs posted from many threads at once, past the limit: every one runs,
// never more than the limit at a time. Each round ends with the threads
// going idle as the last jobs are posted; the idle time is long, so a job
// left waiting while every thread parks would never run here.
TEST(RequestThreads, JobsPostedFromManyThreadsAtOnceAllRunWithinTheLimit) {
  Executor pool(2, std::chrono::seconds(30));
  constexpr int kPosters = 4, kRounds = 300;
  std::atomic<int> running{0}, most{0}, ran{0}, refused{0}, round{0};
  auto job = [&] {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    --running;
    ++ran;
  };
  std::vector<std::thread> posters;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&, t] {
      for (int r = 1; r <= kRounds && !failed; ++r) {
        while (round.load() < r && !failed) std::this_thread::yield();
        if (t != 0)
          pool.post(job);
        else if (!pool.tryRun(job))
          ++refused;
      }
    });
  for (int r = 1; r <= kRounds; ++r) {
    round = r;
    if (!within(std::chrono::seconds(20), [&] { return ran + refused == r * kPosters; })) {
      failed = true;
      ADD_FAILURE() << "round " << r << ": " << ran + refused << " of " << r * kPosters;
      break;
    }
  }
  for (auto& p : posters) p.join();
  EXPECT_LE(most, 2);
  EXPECT_LE(pool.threads(), 2u);
}

// A job posted at the limit just as the last thread reaches the end of its
// idle time runs then (on that thread or a new one), not only once another
// job is posted. Several pools side by side, each posting about when its
// thread's idle time ends, so that the moment comes up often.
TEST(RequestThreads, AJobPostedAsTheLastThreadEndsStillRuns) {
  constexpr int kPools = 4, kRounds = 1500;
  std::atomic<bool> failed{false};
  std::vector<std::thread> pools;
  for (int p = 0; p < kPools; ++p)
    pools.emplace_back([&, p] {
      for (int r = 0; r < kRounds && !failed; ++r) {
        std::atomic<bool> ran{false};
        Executor pool(1, std::chrono::milliseconds(1));
        pool.post([] {});
        std::this_thread::sleep_for(std::chrono::microseconds(800 + (r * 37 + p * 131) % 400));
        pool.post([&] { ran = true; });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ran && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!ran) {
          failed = true;
          ADD_FAILURE() << "pool " << p << ", round " << r << ": the job waited for another";
          pool.post([] {});  // which takes it, so the pool can end
        }
      }
    });
  for (auto& t : pools) t.join();
}

// A request's side-by-side lookups borrow the request threads' spare ones,
// never more than the limit, and all run when none is spare.
TEST(RequestThreads, LookupsBorrowWithinTheRequestThreadsLimit) {
  Executor pool(3, std::chrono::milliseconds(100));
  std::atomic<int> running{0}, most{0}, ran{0};
  std::atomic<bool> done{false};
  std::atomic<bool> onPool{true};
  pool.post([&] {
    WorkPool lookups(8);
    lookups.forEach(8, [&](size_t) {
      if (Executor::current() != &pool) onPool = false;
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      ++ran;
    });
    done = true;
  });
  EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return done.load(); }));
  EXPECT_EQ(ran, 8);
  EXPECT_TRUE(onPool);
  EXPECT_LE(most, 3);
  EXPECT_LE(pool.threads(), 3u);
}

// Threads lent to a fan-out go back once its queue is empty, not when its
// request ends: a request waiting for a thread must not wait on one that
// sits idle in another request's finished lookups.
TEST(RequestThreads, LentThreadsGoBackOnceTheLookupsAreDone) {
  Executor pool(2, std::chrono::seconds(30));
  std::atomic<int> started{0};
  std::atomic<bool> lent{false}, ranNext{false}, meanwhile{false}, done{false};
  pool.post([&] {
    WorkPool lookups(2);
    lookups.forEach(2, [&](size_t) {
      ++started;
      // Side by side, so the second ran on a lent thread.
      lent = within(std::chrono::seconds(10), [&] { return started == 2; });
    });
    // The request goes on with `lookups` alive; the next request needs the
    // second thread.
    pool.post([&] { ranNext = true; });
    meanwhile = within(std::chrono::seconds(10), [&] { return ranNext.load(); });
    done = true;
  });
  EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return done.load(); }));
  EXPECT_TRUE(lent);
  EXPECT_TRUE(meanwhile);
}
