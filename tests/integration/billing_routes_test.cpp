// The invoice routes and the price quote over HTTP against the real binary,
// the simulated engine and billing service, and a real database.
#include <gtest/gtest.h>

#include <ctime>

#include "support/engine_world.h"

using namespace enginetest;

namespace {

// RFC 3339 text of `seconds` since 1970 written in the zone `offsetMinutes`
// east of UTC, with `fraction` (".500", say) after the seconds.
std::string stamp(int64_t seconds, int offsetMinutes = 0, const std::string& fraction = "") {
  std::time_t local = static_cast<std::time_t>(seconds + offsetMinutes * 60);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  int off = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', off / 60,
                off % 60);
  return buf + fraction + zone;
}

// The same moment as the server writes it in UTC: "Z" for the offset.
std::string zulu(int64_t seconds, const std::string& fraction = "") {
  std::string text = stamp(seconds);
  return text.substr(0, 19) + fraction + "Z";
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

const int64_t kHour = 3600;

json invoice(const std::string& uuid, const std::string& customer, const std::string& createdAt,
             double sum) {
  return {{"uuid", uuid}, {"customerId", customer}, {"createdAt", createdAt}, {"sum", sum}};
}

}  // namespace

class BillingRoutes : public WorldSuite<BillingRoutes> {
 public:
  static constexpr const char* kName = "billing";

 protected:
  void SetUp() override {
    world_->resetEngine();
    world_->resetBilling();
  }

  static qtest::Response call(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& fields = {},
                              int port = 0) {
    return world_->call("POST", path, *token_, fields, port);
  }
  static void seedBilling(const json& doc) { world_->billing("POST", "seed", doc); }
  static std::vector<std::string> billingPaths() {
    std::vector<std::string> out;
    for (const auto& e : world_->billingLog()) out.push_back(e["path"]);
    return out;
  }
};

TEST_F(BillingRoutes, ListShowsTheCallersInvoicesWithTheirRemainingDays) {
  qtest::Response empty = call("/billingList");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"data":null,"message":"Done","origin":"Billing-listInvoices","code":1000})");

  const int64_t t = now();
  seedBilling({{"invoices",
                {invoice("inv-old", kJdoeEngineId, stamp(t - 36 * kHour, 0, ".500"), 125.75),
                 invoice("inv-other", "someone-else", stamp(t), 1),
                 invoice("inv-recent", kJdoeEngineId, stamp(t - 20 * kHour, 0, ".000"), 30),
                 invoice("inv-ahead", kJdoeEngineId, stamp(t + 50 * kHour, 120, ".250"), -2.5)}}});
  qtest::Response r = call("/billingList");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":[)"
                    R"({"sum":125.75,"paidstate":false,"duedate":")" +
                        zulu(t - 36 * kHour, ".5") +
                        R"(","remaineddays":-1,"invoiceUUID":"inv-old"},)"
                        R"({"sum":30.0,"paidstate":false,"duedate":")" +
                        zulu(t - 20 * kHour) +
                        R"(","remaineddays":0,"invoiceUUID":"inv-recent"},)"
                        R"({"sum":-2.5,"paidstate":false,"duedate":")" +
                        stamp(t + 50 * kHour, 120, ".25") +
                        R"(","remaineddays":2,"invoiceUUID":"inv-ahead"}],)"
                        R"("message":"Done","origin":"Billing-listInvoices","code":1000})");
  EXPECT_EQ(billingPaths(),
            (std::vector<std::string>{
                "/iaaSInvoices/search/findByCustomerIdEquals?customerId=" + kJdoeEngineId,
                "/iaaSInvoices/search/findByCustomerIdEquals?customerId=" + kJdoeEngineId}));
}

TEST_F(BillingRoutes, ShowAnswersOnlyTheCallersOwnInvoice) {
  json full = invoice("inv-1", kJdoeEngineId, "2026-12-18T09:30:00.25+01:00", 64.13);
  full.update({{"updatedAt", "2026-12-18T08:30:00Z"},
               {"id", 41},
               {"durationDay", 90},
               {"vcoreQuantity", 2},
               {"vcoreCost", 30},
               {"ramQuantity", 4},
               {"ramCost", 30},
               {"storageQuantity", 50},
               {"storageCost", 15},
               {"extraIpCount", 1},
               {"extraIpCost", 9},
               {"extraBwQuantity", 10},
               {"extraBwCost", 1.5}});
  seedBilling({{"invoices",
                {full, invoice("inv-2", "someone-else", "2026-12-18T09:30:00Z", 1),
                 invoice("inv-3", "", "2026-12-18T09:30:00Z", 1)}}});

  qtest::Response r = call("/billingShow", {{"InvoiceUUID", "inv-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"createdAt":"2026-12-18T09:30:00.25+01:00","updatedAt":"2026-12-18T08:30:00Z",)"
      R"("id":41,"uuid":"inv-1","customerId":")" +
          kJdoeEngineId +
          R"(","plan":"IaaS","durationDay":90,"vcoreQuantity":2,"vcoreCost":30.0,)"
          R"("ramQuantity":4,"ramCost":30.0,"storageQuantity":50,"storageCost":15.0,)"
          R"("extraIpCount":1,"extraIpCost":9.0,"extraBwQuantity":10,"extraBwCost":1.5,)"
          R"("sum":64.13},"message":"Done","origin":"Billing-ShowInvoice","code":1000})");

  // Another customer's invoice, one the service does not know (its 404 carries no
  // customerId), one without a customer, and no id at all.
  for (const std::string id : {"inv-2", "no-such-invoice", "inv-3", ""}) {
    qtest::Response refused = call("/billingShow", {{"InvoiceUUID", id}});
    EXPECT_EQ(refused.status, 403) << id;
    EXPECT_EQ(refused.body,
              R"({"message":"Unauthorized Access","origin":"Billing-ShowInvoice","code":1001})");
  }
  EXPECT_EQ(billingPaths().back(), "/invoice/iaas/get?uuid=");
  call("/billingShow", {{"InvoiceUUID", "a&uuid=inv-1"}});
  EXPECT_EQ(billingPaths().back(), "/invoice/iaas/get?uuid=a%26uuid%3Dinv-1");
}

TEST_F(BillingRoutes, PriceCalcCreatesOneInvoiceAndAnswersItsWholeTotal) {
  // 3 months of 2 cores, 4 GiB, 50 GiB, 1 address and 10 bandwidth at the sim's prices:
  // 85.50, less coupon 25's quarter: 64.125, rounded by the service to 64.13.
  qtest::Response r = call("/PriceCalc", {{"cpu", "2"},
                                          {"mem", "4294967296"},
                                          {"hdd", "53687091200"},
                                          {"period", "3"},
                                          {"VmNIC", "1"},
                                          {"extraBW", "10"},
                                          {"coupon", "25"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":{"TotalPrice":"64"},"origin":"PriceCalc","code":1000})");
  json log = world_->billingLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/invoice/iaas/create");
  EXPECT_EQ(json::parse(std::string(log[0]["body"])),
            json::parse(R"({"customerId":")" + kJdoeEngineId +
                        R"(","durationDay":"90","vCoreCount":"2","ramVolume":"4",)"
                        R"("storageVolume":"50","extraIPCount":"1","extraBW":"10",)"
                        R"("isTransient":"false","coupon":"25"})"));
  ASSERT_EQ(world_->billing("GET", "state")["invoices"].size(), 1u);

  qtest::Response odd = call("/PriceCalc", {{"cpu", "two"}, {"coupon", "abc"}});
  EXPECT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(odd.body, R"({"message":{"TotalPrice":"0"},"origin":"PriceCalc","code":1000})");
  json sent = json::parse(std::string(world_->billingLog()[1]["body"]));
  EXPECT_EQ(sent["vCoreCount"], "0");
  EXPECT_EQ(sent["coupon"], "0");
  EXPECT_EQ(sent["durationDay"], "0");
}

TEST_F(BillingRoutes, PriceCalcTruncatesWhateverTotalTheServiceReplies) {
  struct Case {
    std::string reply;
    std::string total;
  } cases[] = {
      {R"({"sum":125.75})", "125"},
      {R"({"sum":-12.7})", "-12"},
      {R"({"SUM":"99.99","uuid":"x"})", "99"},
      {R"({"sum":1e300})", "9223372036854775807"},
      {R"({"sum":"lots"})", "0"},
      {R"({"status":400,"error":"Bad Request"})", "0"},  // a refusal as JSON is still read
  };
  for (const auto& c : cases) {
    seedBilling({{"faults", {{{"path", "/invoice/iaas/create"}, {"body", c.reply}}}}});
    qtest::Response r = call("/PriceCalc", {{"cpu", "1"}});
    EXPECT_EQ(r.status, 200) << c.reply;
    EXPECT_EQ(r.body,
              R"({"message":{"TotalPrice":")" + c.total + R"("},"origin":"PriceCalc","code":1000})")
        << c.reply;
  }
}

TEST_F(BillingRoutes, AnUnreachableOrUnreadableBillingServiceIsABadGateway) {
  seedBilling({{"invoices", {invoice("inv-1", kJdoeEngineId, "2026-12-18T09:30:00Z", 1)}}});
  const json faults[] = {
      {{"drop", true}},
      {{"status", 500},
       {"body", "<html>Internal Server Error</html>"},
       {"content_type", "text/html"}},
      {{"body", R"({"_embedded":{"iaaSInvoices":[{"uuid":"inv-1")"}, {"truncate", true}},
      {{"body", ""}},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"/billingList", "Billing-listInvoices"},
      {"/billingShow", "Billing-ShowInvoice"},
      {"/PriceCalc", "PriceCalc"},
  };
  for (const json& fault : faults) {
    json all = json::array();
    for (const char* path : {"/iaaSInvoices/search/findByCustomerIdEquals", "/invoice/iaas/get",
                             "/invoice/iaas/create"}) {
      json f = fault;
      f["path"] = path;
      all.push_back(f);
    }
    seedBilling({{"faults", all}});
    for (const auto& [path, origin] : routes) {
      qtest::Response r = call(path, {{"InvoiceUUID", "inv-1"}, {"cpu", "1"}});
      EXPECT_EQ(r.status, 502) << path << " " << fault.dump() << " " << r.body;
      json body = json::parse(r.body, nullptr, false);
      EXPECT_EQ(body["origin"], origin) << r.body;
      EXPECT_EQ(body["code"], 1001) << r.body;
      EXPECT_TRUE(body["message"].is_string() && !body["message"].get<std::string>().empty());
    }
  }

  // A service that answers later than OutboundTimeout: the reply comes when the limit passes.
  auto env = serverEnv(world_->peers, world_->db.env());
  env["OutboundTimeout"] = "1";
  qtest::ServerProcess impatient(env);
  seedBilling({{"faults", json::array()}});
  world_->billing("POST", "latency", {{"ms", 10000}});
  auto start = std::chrono::steady_clock::now();
  qtest::Response slow = call("/billingList", {}, impatient.port());
  auto waited = std::chrono::steady_clock::now() - start;
  world_->billing("POST", "latency", {{"ms", 0}});
  EXPECT_EQ(slow.status, 502) << slow.body;
  // At the limit (1 s), long before the service's answer (10 s).
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST_F(BillingRoutes, NoCustomerIdNoBillingCall) {
  seedBilling({{"invoices", {invoice("inv-3", "", "2026-12-18T09:30:00Z", 1)}}});
  const json faults[] = {
      // The engine refuses the credential (its HTML 401), or cannot be reached.
      {{"path", "/ovirt-engine/api"},
       {"status", 401},
       {"body", "<html><body>Unauthorized</body></html>"},
       {"content_type", "text/html"}},
      {{"path", "/ovirt-engine/api"}, {"drop", true}},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"/billingList", "Billing-listInvoices"},
      {"/billingShow", "Billing-ShowInvoice"},
      {"/PriceCalc", "PriceCalc"},
  };
  for (const json& fault : faults) {
    world_->engine("POST", "seed", {{"faults", {fault}}});
    for (const auto& [path, origin] : routes) {
      qtest::Response r = call(path, {{"InvoiceUUID", "inv-3"}, {"cpu", "1"}});
      EXPECT_EQ(r.status, 502) << path << " " << r.body;
      json body = json::parse(r.body, nullptr, false);
      EXPECT_EQ(body["origin"], origin) << r.body;
      EXPECT_EQ(body["code"], 1001) << r.body;
    }
  }
  EXPECT_TRUE(world_->billingLog().empty()) << world_->billingLog().dump();
}

TEST_F(BillingRoutes, TheCustomerIdTravelsAsOneQueryValue) {
  const std::string odd = "odd&customerId=" + kJdoeEngineId + " x";
  world_->engine("POST", "seed",
                 {{"accounts", {{{"login", "jdoe@IPA"}, {"password", "Passw0rd!"}, {"id", odd}}}}});
  seedBilling({{"invoices",
                {invoice("inv-odd", odd, "2026-12-18T09:30:00Z", 7),
                 invoice("inv-jdoe", kJdoeEngineId, "2026-12-18T09:30:00Z", 1)}}});
  qtest::Response r = call("/billingList");
  ASSERT_EQ(r.status, 200) << r.body;
  json data = json::parse(r.body)["data"];
  ASSERT_EQ(data.size(), 1u) << r.body;
  EXPECT_EQ(data[0]["invoiceUUID"], "inv-odd");
  EXPECT_EQ(billingPaths().back(),
            "/iaaSInvoices/search/findByCustomerIdEquals?customerId=odd%26"
            "customerId%3D" +
                kJdoeEngineId + "%20x");
  EXPECT_EQ(call("/billingShow", {{"InvoiceUUID", "inv-odd"}}).status, 200);
}
