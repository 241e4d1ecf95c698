// The order and power routes: identifiers for new resources, ordering,
// payment, suspension, the power actions and the changes to a running VM.
#pragma once

#include <string>

#include "http/router.h"
#include "routes/answer.h"
#include "routes/services.h"
#include "tasks/order_documents.h"

namespace quillon {

class BillingClient;
class EngineClient;
class Store;

// POST "/uuidgen" (field `resource`): always HTTP 200 with the envelope
// {message, origin "uuidgen", code}. Success: a new random identifier (36
// lower-case characters) and 1000, after its row is stored. A resource
// name under 3 bytes: "resource name should be at least 3 characters!" and
// 1001, nothing stored. A database failure: "Error in DB Layer" and 1001.
Answer answerUuidgen(Store& store, const std::string& resource);

struct IssuedIdentifier {
  std::string text;  // the identifier when code is 1000, else the failure text
  int code = 1001;
};

// The shared identifier call behind "/uuidgen" and every stored task: the
// new identifier and 1000 after its row is stored, or the failure text and
// 1001 (see answerUuidgen).
IssuedIdentifier uuidgen(Store& store, const std::string& resource);

// What the order and power answers read besides their clients.
struct OrderKeys {
  std::string ovirtURL;   // written into stored requests
  std::string cipherKey;  // seals credentials and bodies of stored requests
};

// The order reply: a JSON reply, or a failure written as the two-blank
// indented envelope in a text/plain reply.
struct OrderAnswer {
  int status = 200;
  Json body;
  bool plainText = false;
};

// The caller's side of an order, from the verified token.
struct Orderer {
  std::string credential;  // engine credential
  std::string uid;         // IPAUid claim
  std::string name;        // name claim, for the task description
};

// POST "/ovirtAddVM": prices the order at the billing service (which
// records an invoice) and stores it: the creation task (inactive), the
// service record (-1) and the initialization task (inactive), each with
// its identifier from uuidgen. Answers `AddVMPayment` with the prices and
// the invoice id. The engine user id is asked once; when it cannot be
// learned: 502 {text, "ovirt-addvm", 1001}, nothing sent to billing and
// nothing stored. Billing failure or an invoice id under 5 characters:
// 400 "Error on Invoice Calculation"; any part of the order that cannot be
// stored: 400 "Error on connecting db for save add vm result" (both
// plain text, origin "ovirt-addvm", 1001).
OrderAnswer answerAddVM(EngineClient& engine, BillingClient& billing, Store& store,
                        const OrderKeys& keys, const CloudInitSettings& cloudInit,
                        const Orderer& orderer, const OrderForm& form);

// POST "/ovirtStartVM": stores a start task for `vmId` (identifier from
// uuidgen "APIGW-Ovirt", active, type 1) and answers "Operation Started"
// (origin "ovirt-StartVM"). A task that cannot be stored answers 503
// {"Error in DB Layer", origin, 1001}, since nothing would start the VM.
Answer answerStartVM(Store& store, const OrderKeys& keys, const std::string& credential,
                     const std::string& vmId);

// POST "/ovirtStopVM", "/ovirtRebootVM", "/ovirtPowerOffVM": sends the
// engine action ("shutdown", "reboot", "stop") and answers "Operation
// Started" with `origin` whatever the engine replied. An engine that gives
// no reply (or a request that cannot be built): 502 {text, origin, 1001}.
Answer answerPowerAction(EngineClient& engine, const std::string& credential,
                         const std::string& vmId, const std::string& action,
                         const std::string& origin);

// POST "/ovirtResetVM": stores the start task as answerStartVM does, then
// sends "stop" as answerPowerAction does (origin "ovirt-ResetVM"). When
// the task cannot be stored nothing is sent: a VM powered off without a
// start to follow would stay down.
Answer answerResetVM(EngineClient& engine, Store& store, const OrderKeys& keys,
                     const std::string& credential, const std::string& vmId);

// POST "/ovirtSuspend": sends "suspend", then sets -2 on the caller's
// (`uid`) service row of the VM whatever the engine answered, and answers
// "Done" (origin "ovirtSuspend"). No reply at all: 502, nothing marked.
Answer answerSuspend(EngineClient& engine, Store& store, const std::string& credential,
                     const std::string& uid, const std::string& vmId);

// POST "/ovirtPayment": switches on the creation task of the caller's own
// order with this invoice and answers "Done" (origin
// "ovirt-ovirtPayment"), also when no order matched. A database failure
// answers 503 {"Error in DB Layer", origin, 1001}: nothing was switched on.
Answer answerPayment(Store& store, const std::string& uid, const std::string& invoiceId);

namespace routes {
Handler uuidgen(const Services& services);
Handler addvm(const Services& services);
Handler StartVM(const Services& services);
Handler StopVM(const Services& services);
Handler RebootVM(const Services& services);
Handler PowerOffVM(const Services& services);
Handler ResetVM(const Services& services);
// Placeholders: a fixed envelope whatever the request holds.
Handler AddNIC(const Services& services);
Handler AddDisk(const Services& services);
Handler EditVM(const Services& services);
Handler ResetPassword(const Services& services);
Handler ovirtPayment(const Services& services);
Handler ovirtSuspend(const Services& services);
}  // namespace routes

}  // namespace quillon
