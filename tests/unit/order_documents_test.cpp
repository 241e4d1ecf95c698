// The stored documents of an order, exactly as written, and the order
// fields as they travel into them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orders/documents.h"

namespace {

using namespace quillon;

// Compares the documents written for an order with literal texts, byte for byte, because key
// order, spacing and escaping are part of what is stored. The tests start from this one form,
// whose description, key and password hold quotes, backslashes and markup, and change single
// fields where a case needs it. What was written is then read back, to show that the escaping
// loses nothing.
OrderForm sampleForm() {
  OrderForm f;
  f.VmName = "web02";
  f.VmDescr = "say \"hi\" \\ <b>";
  f.VmComment = "c";
  f.VmTempl = "CloudDebian12";
  f.VmCPU = "2";
  f.VmMem = "2147483648";
  f.VmDisk = "21474836480";
  f.VmPeriod = "3";
  f.VmNIC = "1";
  f.extraBW = "0";
  f.sshKey = "ssh-ed25519 AAAA \"me\\host\"";
  f.rootpass = "p\"a\\ss'&<";
  f.coupon = "12";
  return f;
}

TEST(OrderFields, NameCouponAndDetails) {
  struct Case {
    std::string coupon;
    // The whole text must be a number, with a sign allowed; otherwise the value is 0. So "12a"
    // gives 0 and not 12, and a leading space is refused as well.
    int64_t value;
  } cases[] = {{"12", 12}, {"-3", -3}, {"", 0}, {"12a", 0}, {"two", 0}, {" 5", 0}, {"+7", 7}};
  for (const Case& c : cases) EXPECT_EQ(couponValue(c.coupon), c.value) << c.coupon;

  // The separator is written even when one side is empty, so the two parts can still be told
  // apart.
  EXPECT_EQ(orderVmName("9805366c", "web02"), "9805366c-_-web02");
  EXPECT_EQ(orderVmName("9805366c", ""), "9805366c-_-");
  EXPECT_EQ(orderVmName("", "web02"), "-_-web02");

  OrderForm f = sampleForm();
  // The two bad numbers fare differently: the coupon goes through couponValue and becomes 0, while
  // the period is written as the customer typed it, although its type says int.
  f.coupon = "x1";
  f.VmPeriod = "three";
  EXPECT_EQ(orderDetails(f), R"([{"name":"Period","value":"three","type":"int"},)"
                             R"({"name":"cpuThread","value":"2","type":"int"},)"
                             R"({"name":"mem","value":"2147483648","type":"int"},)"
                             R"({"name":"Disk","value":"21474836480","type":"int"},)"
                             R"({"name":"nic","value":"1","type":"int"},)"
                             R"({"name":"extraBW","value":"0","type":"int"},)"
                             R"({"name":"coupon","value":"0","type":"int"},)"
                             R"({"name":"Template","value":"CloudDebian12","type":"string"}])");
}

TEST(CreationRequest, IsWrittenInStoredOrderAndReadBackUnchanged) {
  OrderForm f = sampleForm();
  // A plain description keeps the literal below free of escapes; the difficult one follows further
  // down.
  f.VmDescr = "d";
  std::string text = writeAddVMRequest("https://e.example", "u-_-web02", f, "SEALED");
  // VmCPU becomes the threads of a single core, and VmMem is written twice, as the memory and as
  // the guaranteed part. Numbers and booleans are JSON strings here. Disk, network card, key and
  // password of the form are not in this document.
  EXPECT_EQ(text, R"({
  "url": "https://e.example/ovirt-engine/api/vms",
  "JSON": {
    "name": "u-_-web02",
    "description": "d",
    "comment": "c",
    "cluster": {
      "name": "Default"
    },
    "template": {
      "name": "CloudDebian12"
    },
    "cpu": {
      "topology": {
        "sockets": "1",
        "cores": "1",
        "threads": "2"
      }
    },
    "memory": "2147483648",
    "memory_policy": {
      "ballooning": "true",
      "guaranteed": "2147483648",
      "over_commit": {
        "percent": "10"
      }
    }
  },
  "method": "POST",
  "headers": [
    {
      "Name": "Accept",
      "Value": "application/json"
    },
    {
      "Name": "Authorization",
      "Value": "SEALED"
    },
    {
      "Name": "Content-Type",
      "Value": "application/json"
    }
  ]
})");

  AddVMRequest back = readAddVMRequest(text);
  EXPECT_EQ(back.url, "https://e.example/ovirt-engine/api/vms");
  EXPECT_EQ(back.method, "POST");
  ASSERT_EQ(back.headers.size(), 3u);
  EXPECT_EQ(back.headers[1].Value, "SEALED");
  // Reading keeps the stored key order; sorted keys would put "cluster" first. The 45 characters
  // end inside "comment".
  EXPECT_EQ(compactJson(back.JSON).substr(0, 45),
            R"({"name":"u-_-web02","description":"d","commen)");

  // Quotes, backslashes and markup in the customer's texts survive the trip.
  f.VmDescr = sampleForm().VmDescr;
  back = readAddVMRequest(writeAddVMRequest("https://e", "n", f, "S"));
  EXPECT_EQ(back.JSON["description"], f.VmDescr);

  std::string error;
  // Keys are matched whatever their case.
  AddVMRequest odd = readAddVMRequest(R"({"Url":"u","json":{"name":"x"},"METHOD":"POST"})");
  EXPECT_EQ(odd.url, "u");
  EXPECT_EQ(odd.JSON["name"], "x");
  // Text that isn't JSON gives a request with a null body and fills `error`, instead of throwing.
  // The calls above show that the error argument can be left out.
  EXPECT_TRUE(readAddVMRequest("not json", &error).JSON.is_null());
  EXPECT_FALSE(error.empty());
}

TEST(CloudInitBody, CarriesTheCustomersTextsAndTheSettingsInOrder) {
  OrderForm f = sampleForm();
  // In this order: host name, address, netmask, gateway, DNS server. All are strings, so a swap
  // would still compile.
  CloudInitSettings s{"vm.example.com", "192.0.2.10", "255.255.255.0", "192.0.2.1", "192.0.2.53"};
  std::string body = cloudInitBody(f, s);
  // Only quotes and backslashes are escaped; the password's '&< goes through as it is.
  EXPECT_EQ(body,
            R"({"async":"true","use_cloud_init":"true","vm":{"initialization":{)"
            R"("authorized_ssh_keys":"ssh-ed25519 AAAA \"me\\host\"","host_name":"vm.example.com",)"
            R"("user_name":"root","root_password":"p\"a\\ss'&<","nic_configurations":{)"
            R"("nic_configuration":[{"name":"eth0","on_boot":"true","boot_protocol":"static",)"
            R"("ip":{"address":"192.0.2.10","netmask":"255.255.255.0","gateway":"192.0.2.1"}}]},)"
            R"("dns_servers":"192.0.2.53"}}})");
  // Parsing the body shows that the escapes turn back into exactly what the customer entered.
  auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["vm"]["initialization"]["root_password"], f.rootpass);
  EXPECT_EQ(parsed["vm"]["initialization"]["authorized_ssh_keys"], f.sshKey);
}

TEST(StartRequest, NamesTheGivenIdAndCarriesItsHeadersInOrder) {
  // Here the body is stored as a JSON string, not as an object like in the creation request, and
  // the Authorization header comes last.
  EXPECT_EQ(writeStartRequest("https://e", "inv-1", "BODY", "CRED"), R"({
  "url": "https://e/ovirt-engine/api/vms/inv-1/start",
  "JSON": "BODY",
  "method": "POST",
  "headers": [
    {
      "Name": "Version",
      "Value": "4"
    },
    {
      "Name": "Accept",
      "Value": "application/json"
    },
    {
      "Name": "Content-Type",
      "Value": "application/json"
    },
    {
      "Name": "Authorization",
      "Value": "CRED"
    }
  ]
})");
  // Fixes the length of the body, so a change to its size shows up here.
  EXPECT_EQ(kActionBody.size(), 16u);
}

}  // namespace
