// The order and power routes: identifiers for new resources, ordering,
// payment, suspension, the power actions and the changes to a running VM.
#pragma once

#include <string>

#include "http/router.h"
#include "orders/placing.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class BillingClient;
class EngineClient;
class IdentifierStore;
class OrderStore;

// POST "/uuidgen" (field `resource`): always HTTP 200 with the envelope
// {message, origin "uuidgen", code}: the identifier of uuidgen
// (orders/identifiers.h) and 1000, or its failure text and 1001.
Answer answerUuidgen(IdentifierStore& store, const std::string& resource);

// POST "/ovirtAddVM" (orders/placing.h): `AddVMPayment` with the prices and
// the invoice id; a failure as the envelope {message, "ovirt-addvm", 1001}
// with the outcome's status, written as two-blank indented plain text for
// the 400 refusals.
Answer answerAddVm(const OrderOutcome& outcome, const std::string& period);

// POST "/ovirtStartVM": stores a start task for `vmId` (orders/
// start_tasks.h) and answers "Operation Started" (origin "ovirt-StartVM"),
// also when the VM is not the caller's or a bring-up of it is pending
// (nothing is stored then). An id over 255 bytes or not UTF-8 answers 400
// {"Invalid VmUUID", origin, 1001}; a database failure 503 {"Error in DB
// Layer", origin, 1001}, since nothing would start the VM.
Answer answerStartVm(OrderStore& orders, IdentifierStore& identifiers, const OrderKeys& keys,
                     const std::string& credential, const std::string& uid,
                     const std::string& vmId);

// POST "/ovirtStopVM", "/ovirtRebootVM", "/ovirtPowerOffVM": sends the
// engine action ("shutdown", "reboot", "stop") and answers "Operation
// Started" with `origin` whatever the engine replied. An engine that gives
// no reply (or a request that cannot be built): 502 {text, origin, 1001}.
Answer answerPowerAction(EngineClient& engine, const std::string& credential,
                         const std::string& vmId, const std::string& action,
                         const std::string& origin);

// POST "/ovirtResetVM": stores the start task as answerStartVm does, then
// sends "stop" as answerPowerAction does (origin "ovirt-ResetVM"). When
// the task cannot be stored nothing is sent: a VM powered off without a
// start to follow would stay down. A start not stored because the VM is
// not the caller's or a bring-up is pending still sends the stop: the
// engine judges the caller's right to it.
Answer answerResetVm(EngineClient& engine, OrderStore& orders, IdentifierStore& identifiers,
                     const OrderKeys& keys, const std::string& credential, const std::string& uid,
                     const std::string& vmId);

// POST "/ovirtSuspend": sends "suspend", then sets -2 on the caller's
// (`uid`) service row of the VM whatever the engine answered, and answers
// "Done" (origin "ovirtSuspend"). No reply at all: 502, nothing marked.
Answer answerSuspend(EngineClient& engine, OrderStore& store, const std::string& credential,
                     const std::string& uid, const std::string& vmId);

// POST "/ovirtPayment": switches on the creation task of the caller's own
// order with this invoice and answers "Done" (origin
// "ovirt-ovirtPayment"), also when no order matched. A database failure
// answers 503 {"Error in DB Layer", origin, 1001}: nothing was switched on.
Answer answerPayment(OrderStore& store, const std::string& uid, const std::string& invoiceId);

// GET "/ovirtListOrders": the caller's orders (orders/states.h), newest
// first: {"data":[{invoiceUUID, name, template, state, reason, vmId,
// ordered, updated}], "message":"Done", "origin":"ovirt-ListOrders",
// "code":1000}; `data` null when there are none, `reason` and `vmId` null
// when they have no value. A database failure: 503 {"Error in DB Layer",
// origin, 1001}.
Answer answerListOrders(OrderStore& store, const std::string& uid);

namespace routes {
RouteAnswer uuidgen(const Services& services);
RouteAnswer addvm(const Services& services);
RouteAnswer StartVM(const Services& services);
RouteAnswer StopVM(const Services& services);
RouteAnswer RebootVM(const Services& services);
RouteAnswer PowerOffVM(const Services& services);
RouteAnswer ResetVM(const Services& services);
// Placeholders: a fixed envelope whatever the request holds.
RouteAnswer AddNIC(const Services& services);
RouteAnswer AddDisk(const Services& services);
RouteAnswer EditVM(const Services& services);
RouteAnswer ResetPassword(const Services& services);
RouteAnswer ovirtPayment(const Services& services);
RouteAnswer ovirtSuspend(const Services& services);
RouteAnswer listOrders(const Services& services);
}  // namespace routes

}  // namespace quillon
