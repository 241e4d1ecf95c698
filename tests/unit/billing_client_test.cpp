// The billing client without a server: the creation body, lenient decoding
// of the service's documents, RFC 3339 date-times, remaining days, and what
// the HTTP implementation sends and refuses.
#include "billing/billing_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "billing/date_time.h"
#include "support/recording_http.h"

namespace {

using namespace quillon;

// Parsing throws on malformed JSON, so a conversion that breaks the body fails the test even
// before a member is compared.
nlohmann::json bodyOf(const IaaSCreate& order) {
  return nlohmann::json::parse(createInvoiceBody(order));
}

TEST(BillingCreateBody, MembersInOrderAllStrings) {
  // Three periods of 30 days give 90; 4294967296 and 53687091200 bytes divided by 1073741824 give
  // 4 and 50. The quote and backslash in the customer id check the escaping. The comparison is on
  // the exact text, so member order counts, and the flag and the coupon must be quoted like the
  // rest.
  IaaSCreate order{"9805366c\"\\x", "3", "2", "4294967296", "53687091200", "1", "100", false, 25};
  EXPECT_EQ(createInvoiceBody(order),
            R"({"customerId":"9805366c\"\\x","durationDay":"90","vCoreCount":"2",)"
            R"("ramVolume":"4","storageVolume":"50","extraIPCount":"1","extraBW":"100",)"
            R"("isTransient":"false","coupon":"25"})");
  order.isTransient = true;
  EXPECT_EQ(bodyOf(order)["isTransient"], "true");
}

TEST(BillingCreateBody, Conversions) {
  // The first four are the order's texts, the last four what the body must say. Division drops the
  // remainder toward zero, so 1073741823 bytes give 0 and so do -1073741823. One leading sign is
  // accepted; a blank, a fraction, an exponent or two signs make the value 0. So does overflow:
  // 307445734561825861 times 30 is 23 more than the largest 64-bit signed number.
  struct Case {
    std::string period, cpu, memory, storage;
    std::string days, vcores, ram, disk;
  } cases[] = {
      {"3", "2", "2147483648", "1073741824", "90", "2", "2", "1"},
      {"1", "two", "1073741823", "0", "30", "0", "0", "0"},
      {"", " 2", "2.5", "1e9", "0", "0", "0", "0"},
      {"-2", "+4", "-2147483648", "-1073741823", "-60", "4", "-2", "0"},
      {"307445734561825861", "1", "9223372036854775807", "x", "0", "1", "8589934591", "0"},
      {"+-3", "-+2", "+-2147483648", "+1073741824", "0", "0", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period + " " + c.cpu + " " + c.memory + " " + c.storage);
    auto body = bodyOf({"cust", c.period, c.cpu, c.memory, c.storage, "", "", false, 0});
    EXPECT_EQ(body["durationDay"], c.days);
    EXPECT_EQ(body["vCoreCount"], c.vcores);
    EXPECT_EQ(body["ramVolume"], c.ram);
    EXPECT_EQ(body["storageVolume"], c.disk);
  }
}

TEST(BillingDecode, RepliesAreReadLeniently) {
  // Member names match whatever their case, and numbers may come in quotes. A value of the wrong
  // kind, such as the id 1.5 or the sum "nan", leaves its field at zero and is reported in the
  // problems, while the rest of the record is still read. Unknown or absent members are no
  // problem.
  struct Case {
    const char* reply;
    const char* uuid;
    const char* customer;
    double sum;
    double vcoreCost;
    int64_t id;
    std::string createdAt;  // as written back
    bool problem;
  } cases[] = {
      {R"({"uuid":"u1","customerId":"c1","sum":125.75,"vcoreCost":10,"id":7,
           "createdAt":"2026-12-20T10:00:00.500+02:00"})",
       "u1", "c1", 125.75, 10, 7, "2026-12-20T10:00:00.5+02:00", false},
      {R"({"UUID":"u2","CustomerID":"c2","SUM":"3.5","VCORECOST":1,"Id":"8",
           "createdat":"2026-12-20t10:00:00z","extra":{"x":1}})",
       "u2", "c2", 3.5, 1, 8, "2026-12-20T10:00:00Z", false},
      {R"({"uuid":7,"customerId":null,"sum":"abc","vcoreCost":true,"id":1.5})", "", "", 0, 0, 0,
       "0001-01-01T00:00:00Z", true},
      {R"({"uuid":"u4","customerId":null,"sum":null,"id":"+-1","durationDay":"99999999999999999999"})",
       "u4", "", 0, 0, 0, "0001-01-01T00:00:00Z", true},
      {R"({"uuid":"u5","sum":"nan","vcoreCost":"-inf"})", "u5", "", 0, 0, 0, "0001-01-01T00:00:00Z",
       true},
      {R"({"uuid":"u3","createdAt":"20 Dec 2026"})", "u3", "", 0, 0, 0, "0001-01-01T00:00:00Z",
       true},
      {R"({"timestamp":"x","status":404,"error":"Not Found"})", "", "", 0, 0, 0,
       "0001-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string problems;
    Invoice i = decodeInvoice(lenient::parse(c.reply), &problems);
    EXPECT_EQ(i.uuid, c.uuid);
    EXPECT_EQ(i.customerId, c.customer);
    EXPECT_EQ(i.sum, c.sum);
    EXPECT_EQ(i.vcoreCost, c.vcoreCost);
    EXPECT_EQ(i.id, c.id);
    // An invoice without a readable date keeps the default DateTime, which is written as the first
    // day of year 1.
    EXPECT_EQ(writeRfc3339(i.createdAt), c.createdAt);
    EXPECT_EQ(!problems.empty(), c.problem) << problems;
  }
}

TEST(BillingDecode, CreateResponseAndResults) {
  auto reply = decodeCreateResponse(lenient::parse(
      R"({"uuid":"inv-1","vcoreCost":30,"ramCost":30,"storageCost":15,"extraIpCost":9,
          "extraBwCost":1.5,"sum":64.13,"SumRaw":85.5})"));
  IaaSCreateResult r = resultsOf(reply);
  // The sample's raw sum, 85.5, is the five costs added up: 30 + 30 + 15 + 9 + 1.5. Both sums are
  // taken from the reply as they stand.
  EXPECT_EQ((std::vector<double>{r.CPUPrice, r.memPrice, r.StoragePrice, r.IPPrice, r.extraBWPrice,
                                 r.sum, r.sumRaw}),
            (std::vector<double>{30, 30, 15, 9, 1.5, 64.13, 85.5}));
  EXPECT_EQ(r.InvoiceID, "inv-1");
}

TEST(BillingDecode, SearchListKeepsOrderAndSkipsNothing) {
  std::string problems;
  auto list = decodeInvoiceLists(
      lenient::parse(
          R"({"_Embedded":{"IaaSInvoices":[{"uuid":"b","sum":2},"junk",{"uuid":"a","sum":1}]},
          "_links":{"self":{"href":"x"}}})"),
      &problems);
  // Has to be an ASSERT, since the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(problems.find("\"junk\""), std::string::npos) << problems;
  EXPECT_EQ(list[0].uuid, "b");
  // The text "junk" is not an invoice, yet it keeps its place as an empty record so that the later
  // ones do not move up.
  EXPECT_EQ(list[1].uuid, "");
  EXPECT_EQ(list[2].sum, 1);
  // A missing list and one that is an object instead of an array both read as no invoices.
  EXPECT_TRUE(decodeInvoiceLists(lenient::parse(R"({"_embedded":{}})")).empty());
  EXPECT_TRUE(decodeInvoiceLists(lenient::parse(R"({"_embedded":{"iaaSInvoices":{}}})")).empty());
}

TEST(Rfc3339, ReadAndWrittenBackInTheirOwnOffset) {
  // The seconds count from 1970 in UTC whatever the offset: 14:47:18+02:00 and 12:47:18Z are both
  // 1797770838, and each is written back in its own offset. Trailing zeros of the fraction go, and
  // digits past the ninth are cut, not rounded. Half a second before 1970 is second -1 with a
  // fraction of .5 going forward.
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a date-time
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0},
      {"2026-12-20T12:47:18.842+00:00", "2026-12-20T12:47:18.842Z", 1797770838},
      {"2026-12-20T14:47:18.000+02:00", "2026-12-20T14:47:18+02:00", 1797770838},
      {"2026-12-20T07:17:18.123456789-05:30", "2026-12-20T07:17:18.123456789-05:30", 1797770838},
      {"2026-12-20T12:47:18.1234567891Z", "2026-12-20T12:47:18.123456789Z", 1797770838},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800},
      {"2000-03-01 00:00:00z", "2000-03-01T00:00:00Z", 951868800},
      {"2023-02-29T00:00:00Z", nullptr, 0},
      {"2026-12-20T24:00:00Z", nullptr, 0},
      {"2026-12-20T12:00:60Z", nullptr, 0},
      {"2026-12-20T12:00:00", nullptr, 0},
      {"2026-12-20T12:00:00.Z", nullptr, 0},
      {"2026-12-20T12:00:00+24:00", nullptr, 0},
      {"2026-12-20T12:00:00Z ", nullptr, 0},
      {"2026-12-20", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRfc3339(c.in);
    ASSERT_EQ(t.has_value(), c.out != nullptr);
    if (!t) continue;
    EXPECT_EQ(writeRfc3339(*t), c.out);
    EXPECT_EQ(t->seconds, c.seconds);
  }
  EXPECT_EQ(writeRfc3339(DateTime{}), "0001-01-01T00:00:00Z");
  // The offset shifts the clock reading, not the instant: second 0 seen one hour west of UTC is
  // 23:00 on the day before.
  EXPECT_EQ(writeRfc3339(DateTime{0, 0, -3600}), "1969-12-31T23:00:00-01:00");
}

// Seconds become whole hours, then hours become whole days. For -48 hours and one second that is
// -172799 / 3600 = -47, then -47 / 24 = -1. Rounding toward zero means a moment 20 hours past
// still counts as 0 days.
TEST(RemainingDays, TwoDivisionsTowardZero) {
  const int64_t now = 1797770838;
  const int64_t hour = 3600;
  struct Case {
    int64_t offset;
    int64_t days;
  } cases[] = {{-36 * hour, -1},   {-20 * hour, 0}, {50 * hour, 2},   {-48 * hour + 1, -1},
               {24 * hour - 1, 0}, {-hour + 1, 0},  {-25 * hour, -1}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(remainingDays(now + c.offset, now), c.days) << c.offset;
}

// The recording client, answering an empty document to every request.
std::shared_ptr<qtest::RecordingHttp> cannedHttp() {
  auto http = std::make_shared<qtest::RecordingHttp>();
  // An empty object is the smallest reply the client accepts as a document, so calls succeed and
  // the test can look at the requests alone.
  http->otherwise(HttpResponse{200, {}, "{}"});
  return http;
}

TEST(BillingHttp, RequestsAsTheServiceExpects) {
  auto http = cannedHttp();
  // The base address ends in a slash here and not in the next test; the URLs below must still have
  // a single one before the path.
  auto billing = makeBillingClient("http://billing.test:8000/", http);
  // Characters with a meaning in a query have to be escaped: a blank becomes %20 rather than "+",
  // and the two UTF-8 bytes of the accented letter are escaped one by one.
  ASSERT_TRUE(billing->listInvoices("a&b c/\xC3\xA9%").ok());
  ASSERT_TRUE(billing->showInvoice("inv?1#x").ok());
  ASSERT_TRUE(billing->createInvoice({"cust", "1", "1", "0", "0", "0", "0", false, 0}).ok());
  ASSERT_EQ(http->sent().size(), 3u);
  EXPECT_EQ(http->sent()[0].method, "GET");
  EXPECT_EQ(http->sent()[0].url,
            "http://billing.test:8000/iaaSInvoices/search/findByCustomerIdEquals"
            "?customerId=a%26b%20c%2F%C3%A9%25");
  EXPECT_TRUE(http->sent()[0].headers.empty());
  EXPECT_EQ(http->sent()[1].url, "http://billing.test:8000/invoice/iaas/get?uuid=inv%3F1%23x");
  EXPECT_EQ(http->sent()[2].method, "POST");
  EXPECT_EQ(http->sent()[2].url, "http://billing.test:8000/invoice/iaas/create");
  EXPECT_EQ(http->sent()[2].headers, (HeaderList{{"Content-Type", "application/json"}}));
  EXPECT_EQ(nlohmann::json::parse(http->sent()[2].body)["customerId"], "cust");
}

TEST(BillingHttp, FailuresAreErrorsAndEmptyCustomersSendNothing) {
  auto http = cannedHttp();
  auto billing = makeBillingClient("http://billing.test", http);
  auto noCustomer = billing->listInvoices("");
  EXPECT_EQ(noCustomer.error().kind, ErrorKind::kBadRequest);
  EXPECT_FALSE(billing->createInvoice({"", "1", "1", "1", "1", "1", "1", false, 0}).ok());
  // Shows that both calls were refused before anything reached the HTTP client, not after a reply.
  EXPECT_TRUE(http->sent().empty());

  // When ok is true the kind is not looked at; the value in that row merely fills the field.
  struct Case {
    Result<HttpResponse> reply;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {makeError(ErrorKind::kUnreachable, "connection refused"), false, ErrorKind::kUnreachable},
      {HttpResponse{502, {}, "<html>Bad Gateway</html>"}, false, ErrorKind::kBadReply},
      {HttpResponse{200, {}, ""}, false, ErrorKind::kBadReply},
      {HttpResponse{200, {}, R"({"uuid":"cut)"}, false, ErrorKind::kBadReply},
      {HttpResponse{200, {}, R"(["not","an","object"])"}, false, ErrorKind::kBadReply},
      // The status is not examined: a JSON refusal is a record without members.
      {HttpResponse{404, {}, R"({"status":404,"error":"Not Found"})"}, true, ErrorKind::kInternal},
  };
  for (const auto& c : cases) {
    // Replaces the answer given so far, so one client can serve all the cases.
    http->otherwise(c.reply);
    auto shown = billing->showInvoice("u");
    auto listed = billing->listInvoices("c");
    auto created = billing->createInvoice({"c", "1", "1", "1", "1", "1", "1", false, 0});
    // These three must stop the test on a mismatch, because the branches below read either the
    // value or the error of each result.
    ASSERT_EQ(shown.ok(), c.ok);
    ASSERT_EQ(listed.ok(), c.ok);
    ASSERT_EQ(created.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(shown->customerId, "");
      EXPECT_TRUE(listed->empty());
      EXPECT_EQ(created->uuid, "");
    } else {
      EXPECT_EQ(shown.error().kind, c.kind);
      EXPECT_EQ(listed.error().kind, c.kind);
      EXPECT_EQ(created.error().kind, c.kind);
    }
  }
}

}  // namespace
