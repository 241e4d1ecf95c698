// The database: one function per statement, grouped by table. Every value
// that comes from a request or a peer is bound as a statement parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillon {

// url_shortener: what a reset link leads to.
struct ResetLink {
  std::string payload;  // `long`
  std::string user;     // `related_obj`
};

// scheduler: one task row (columns in table order).
struct NewTask {
  std::string taskId;   // `uuid`
  std::string apiCall;  // `task_apiCall`
  int64_t active = 0;
  std::string cronExpression;
  std::string origin;
  std::string description;
  std::string relatedUuid;
  int64_t type = 0;
};

// One row of the due-task selection, every member as the database's text.
// `problem` is non-empty when the row could not be read (a NULL column,
// for instance); the other members are then unreliable.
struct DueTask {
  std::string taskId;  // `uuid`
  std::string apiCall;
  std::string cronExpression;
  std::string relatedUuid;
  std::string type;
  std::string objectActive;  // `active` of the joined service_profile row
  std::string problem;
  // The task's own `active`: "1" due; "2" marked under way — a creation
  // not yet recorded, or a bring-up whose start was sent or about to be.
  std::string taskActive = "1";
  // The owner of the run that selected it (TaskRun::owner), which fences
  // what its handler records; "" when no run claims tasks.
  std::string claimOwner;
  // Seconds since a bring-up was marked under way; -1 when it has no mark.
  int64_t markAgeSeconds = -1;
};

// How a run's claims behave. A claim is a lease held in the database: it
// lasts `lease` from when it was taken or last renewed, so a run that dies
// (or loses its database) gives its tasks up once that has passed. Given
// back, a claim still blocks other runs until `spacing` after it was
// taken: runs of several processes at random offsets then look at a
// waiting task once per spacing between them, not once each.
struct ClaimTerms {
  std::chrono::milliseconds lease{30000};
  std::chrono::milliseconds spacing{0};
};

// The claim key of a task (TaskRun::claim); other keys name other things,
// such as the VM name of a creation.
inline std::string taskClaimKey(const std::string& taskId) { return "task:" + taskId; }

// service_profile: an order as it is recorded (the fixed columns — type
// "VM", empty note, both dates now, active -1 — are written by the store).
struct ServiceOrder {
  std::string invoiceId;   // becomes both `uuid` and `related_invoice`
  std::string uid;         // IPAUid claim; stored and compared as a number
  std::string customerId;  // engine user identifier
  std::string objectName;
  std::string details;  // order details JSON
};

// One order as it is stored, all or nothing (Store::storeOrder): its two
// issued identifiers, the creation task (type 0, inactive), the service
// row (-1) and the initialization task (type 1, inactive).
struct PlacedOrder {
  std::string creationResource;  // `uuid` resource names of the identifiers
  std::string initResource;
  NewTask creation;
  ServiceOrder order;
  NewTask initialization;
};

// One of a customer's orders, for the order list; every member as the
// database's text, "" for NULL.
struct OrderRow {
  std::string invoiceId;   // related_invoice
  std::string uuid;        // the invoice id, or the VM id once created
  std::string active;      // the service row's state
  std::string objectName;  // the VM name at the engine
  std::string customerId;  // the owner's engine user identifier
  std::string details;
  std::string creationTask;  // `active` of its creation task; "" when none
  std::string bringUp;       // `active` of its initialization task (which moves with the
                             // row's uuid); "" when none
  std::string reason;        // the recorded refusal; "" when none
  int64_t ordered = 0;       // creation_date, seconds since 1970 (UTC)
  int64_t updated = 0;       // modification_date, likewise
};

// service_profile: one row of a user's service list, as text.
struct ServiceRow {
  std::string type;
  std::string uuid;
  std::string active;
  std::string objectName;
};

// mail_outbox: a mail waiting to be sent.
struct OutboxRow {
  int64_t id = 0;
  std::string recipient;
  std::string subject;
  std::string body;
  int64_t attempts = 0;
  std::string lastError;
};

// What one scheduler run holds: its connection, for the due-task selection
// and the claims, and its owner token. Claims are rows of the database
// (table task_claim), taken by statements that change a row only when
// its lease has expired or this run holds it already; a multi-writer
// cluster certifies them like any write. Not shared between threads.
class TaskRun {
 public:
  virtual ~TaskRun() = default;
  // This run's token, unique among runs of every process.
  virtual const std::string& owner() const = 0;
  // Active tasks joined to a service_profile row whose uuid is
  // the task's related_uuid, in the order the database returns them; then,
  // joined the same way, the creation tasks left marked under way (2).
  [[nodiscard]] virtual Result<std::vector<DueTask>> dueTasks() = 0;
  // Claims the keys without waiting: for each, true when this run now
  // holds it, false when another run (in any process) does and its lease
  // has not expired. A run may claim a key it already holds (the lease is
  // renewed). A write conflict with another node's claim (1213) means
  // another run has them: false, except for keys then read back as this
  // run's own.
  [[nodiscard]] virtual Result<std::vector<bool>> claim(const std::vector<std::string>& keys) = 0;
  // Renews every lease this run holds for another lease term.
  [[nodiscard]] virtual Result<Unit> renew() = 0;
  // Gives claims back: each stays blocked until `spacing` after it was
  // taken. Failures are ignored: the leases then end by themselves.
  virtual void release(const std::vector<std::string>& keys) = 0;
  // Re-reads, for each task, its own `active` while it is still joined to
  // a service row, "" when it no longer is (another run may have finished
  // or marked it since the selection).
  [[nodiscard]] virtual Result<std::vector<std::string>> currentState(
      const std::vector<std::string>& taskIds) = 0;
};

// The database's statements, one small interface per table (or per pair of
// tables one step writes together), so that a caller names only what it
// uses and a test's fake stubs only that. Store is all of them at once.

// The database itself, for the health checks and start-up.
class DatabaseState {
 public:
  virtual ~DatabaseState() = default;
  // One round trip to the database, for the readiness check.
  [[nodiscard]] virtual Result<Unit> ping() = 0;
  // "host:port" of the database node that serves this process now (the
  // one of the last connection opened); "" when there is none to name.
  virtual std::string servingNode() = 0;
  // The migrations the database records (store/migrations.h), ascending.
  [[nodiscard]] virtual Result<std::vector<int>> appliedMigrations() = 0;
};

// url_shortener: the password-reset links.
class ResetLinkStore {
 public:
  virtual ~ResetLinkStore() = default;
  // Stores a fresh 32-character key (A-Z, a-z, 0-9) for `payload`,
  // expiring one hour from now by the database clock; returns the key.
  [[nodiscard]] virtual Result<std::string> setResetKey(const std::string& payload,
                                                        const std::string& user) = 0;
  // The active, unexpired link with this key: the last row read, or
  // empty texts when there is none.
  [[nodiscard]] virtual Result<ResetLink> getResetKey(const std::string& key) = 0;
  // Sets every link of `user` inactive, the name matched without regard
  // to letter case.
  [[nodiscard]] virtual Result<Unit> expireResetKey(const std::string& user) = 0;
  // A link being redeemed is held out of use (active 2), so that a second
  // redemption of it at the same moment finds no link.
  // Takes the active, unexpired link with this key: true when this caller
  // now holds it, false when there is none to take.
  [[nodiscard]] virtual Result<bool> claimResetKey(const std::string& key) = 0;
  // Puts a held link back in use; one expired meanwhile stays spent.
  [[nodiscard]] virtual Result<Unit> releaseResetKey(const std::string& key) = 0;
};

// uuid: the issued identifiers.
class IdentifierStore {
 public:
  virtual ~IdentifierStore() = default;
  // Records an issued identifier with its resource name and now.
  // Calls made at the same moment may share one statement; each caller is
  // answered once the statement holding its row has committed, and a row
  // that the database refuses fails only its own call.
  [[nodiscard]] virtual Result<Unit> recordIdentifier(const std::string& uuid,
                                                      const std::string& resource) = 0;
  // Records several (identifier, resource) rows with now in one statement:
  // all of them, or none when it fails.
  [[nodiscard]] virtual Result<Unit> recordIdentifiers(
      const std::vector<std::pair<std::string, std::string>>& rows) = 0;
};

// scheduler: what the periodic job reads and switches.
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  // Sets `active` of the task rows with this uuid.
  [[nodiscard]] virtual Result<Unit> setTaskActive(const std::string& taskId, int64_t active) = 0;
  // Opens a connection of its own (outside the pool, so the handlers a
  // run calls can always get one) for one scheduler run, with a fresh
  // owner token; the run opens it again on another node when it breaks.
  [[nodiscard]] virtual Result<std::unique_ptr<TaskRun>> openTaskRun(const ClaimTerms& terms) = 0;
  // Marks a due creation task (1) as under way (2) before its request is
  // sent. False when it was no longer due.
  [[nodiscard]] virtual Result<bool> markCreationUnderWay(const std::string& taskId) = 0;
  // Marks a due bring-up task (1, or 2 whose mark has expired) under way
  // (2) with the time of the mark, before its start is sent. False when it
  // was no longer due.
  [[nodiscard]] virtual Result<bool> markBringUpUnderWay(const std::string& taskId) = 0;
};

// scheduler and service_profile together: what a creation leaves.
class CreationStore {
 public:
  virtual ~CreationStore() = default;
  // A finished creation in one statement, so a crash leaves all or
  // nothing: the invoice's service rows take the VM id, now and active 1;
  // its type-1 tasks move to the VM and turn active; the creation task
  // turns off. Only while the creation task is still marked under way (2)
  // and `claimOwner` holds the task's claim (its lease not expired): false
  // when another run recorded it first or took the task over. The claim's
  // row is written too, so a takeover on another node at the same moment
  // conflicts with the record and one of them fails.
  [[nodiscard]] virtual Result<bool> recordCreation(const std::string& invoiceId,
                                                    const std::string& taskId,
                                                    const std::string& vmId,
                                                    const std::string& claimOwner) = 0;
  // True when a service row carries this VM id.
  [[nodiscard]] virtual Result<bool> vmRecorded(const std::string& vmId) = 0;
  // An order whose creation the engine refused, or whose stored request
  // cannot be opened, in one transaction: its service rows take active -4
  // (keeping the invoice id as uuid), `reason` is recorded beside them,
  // its initialization task and the creation task turn off. Only while
  // the creation task is marked under way (2) and `claimOwner` holds its
  // claim, as for recordCreation: false when another run recorded it first
  // or took the task over.
  [[nodiscard]] virtual Result<bool> recordRefusal(const std::string& invoiceId,
                                                   const std::string& taskId,
                                                   const std::string& reason,
                                                   const std::string& claimOwner) = 0;
  // The VM id the order's own service row carries ("" while it carries the
  // invoice id or nothing).
  [[nodiscard]] virtual Result<std::string> orderVmId(const std::string& invoiceId) = 0;
};

// service_profile and scheduler as a customer's order routes write them.
class OrderStore {
 public:
  virtual ~OrderStore() = default;
  // A new order in one transaction: the two identifiers, the creation
  // task, the service row (active -1) and the initialization task are all
  // stored, or none of them, and never twice: when the connection is lost
  // on the way (its node died), the order is looked for by its own
  // identifiers on a fresh connection and stored again only when it is
  // not there. An error after a loss that could not be settled that way
  // (no node answers) may leave it stored, awaiting payment.
  [[nodiscard]] virtual Result<Unit> storeOrder(const PlacedOrder& order) = 0;
  // Inserts a start task (type 1, active 1) for `task.relatedUuid` only
  // when a service row of `uid` carries that VM id and no bring-up task of
  // the VM is pending (active 1 or 2); true when it was stored.
  [[nodiscard]] virtual Result<bool> insertStartTask(const NewTask& task,
                                                     const std::string& uid) = 0;
  // The type-0 tasks of the invoice turn active, only for an order of
  // `uid` (its service row's related_invoice is the invoice) awaiting
  // payment (row -1) and only while they are idle (0): a creation under
  // way, done or refused is left alone.
  [[nodiscard]] virtual Result<Unit> releaseCreationTask(const std::string& invoiceId,
                                                         const std::string& uid) = 0;
  // Sets the machine's service rows of `uid` to -2.
  [[nodiscard]] virtual Result<Unit> markSuspended(const std::string& vmId,
                                                   const std::string& uid) = 0;
  // The orders (service rows of type "VM") of `uid`, newest first.
  [[nodiscard]] virtual Result<std::vector<OrderRow>> listOrders(const std::string& uid) = 0;
};

// service_profile as the VM details and the dashboard read it.
class ServiceStore {
 public:
  virtual ~ServiceStore() = default;
  // `details` of the caller's row for this machine (last row wins); a
  // row of another user reads as no row. A NULL details reads as "".
  [[nodiscard]] virtual Result<std::optional<std::string>> orderDetails(const std::string& vmId,
                                                                        const std::string& uid) = 0;
  // The user's rows other than those with active -1 (not created yet)
  // and -4 (creation refused), in database order; NULL columns read
  // as "".
  [[nodiscard]] virtual Result<std::vector<ServiceRow>> listServices(const std::string& uid) = 0;
};

// iaasinvoice: the dashboard's counts.
class InvoiceStore {
 public:
  virtual ~InvoiceStore() = default;
  // Rows of the customer with is_paid 1.
  [[nodiscard]] virtual Result<int64_t> countPaidInvoices(const std::string& customerId) = 0;
  // All rows of the customer.
  [[nodiscard]] virtual Result<int64_t> countInvoices(const std::string& customerId) = 0;
};

// mail_outbox. A row is held by writing a claim text and a lease end into
// it, in one UPDATE, so that holding works alike on one server and on a
// cluster.
class OutboxStore {
 public:
  virtual ~OutboxStore() = default;
  // Stores a mail due now that is given up `lifetimeSeconds` from now.
  [[nodiscard]] virtual Result<Unit> queueMail(const std::string& recipient,
                                               const std::string& subject, const std::string& body,
                                               int lifetimeSeconds) = 0;
  // Holds at most `max` due, unexpired rows that no one holds under `claim`
  // until `leaseSeconds` from now, one more attempt counted on each; returns
  // them.
  [[nodiscard]] virtual Result<std::vector<OutboxRow>> claimMail(const std::string& claim,
                                                                 size_t max, int leaseSeconds) = 0;
  // Deletes the row while `claim` holds it.
  [[nodiscard]] virtual Result<Unit> deleteMail(int64_t id, const std::string& claim) = 0;
  // Lets go of a held row, due again `delaySeconds` from now, with `error`
  // as its last error.
  [[nodiscard]] virtual Result<Unit> rescheduleMail(int64_t id, const std::string& claim,
                                                    int delaySeconds, const std::string& error) = 0;
  // Deletes at most `max` expired rows that no one holds and returns them.
  [[nodiscard]] virtual Result<std::vector<OutboxRow>> takeExpiredMail(const std::string& claim,
                                                                       size_t max) = 0;
};

// The whole database, as the composition root holds it.
class Store : public DatabaseState,
              public ResetLinkStore,
              public IdentifierStore,
              public TaskStore,
              public CreationStore,
              public OrderStore,
              public ServiceStore,
              public InvoiceStore,
              public OutboxStore {};

// Where the database is and how it is used (the MySQL... settings).
struct StoreOptions {
  std::string hostPort = "127.0.0.1:3306";  // MySQLHOST: host:port, or nodes "h1:p1,h2:p2"
  std::string user = "apigw";               // MySQLUSER
  std::string password;                     // MySQLPASS
  std::string database = "quillon";         // MySQLDB
  int poolSize = 32;                        // MySQLPoolSize
  int connectTimeoutSeconds = 5;            // MySQLConnectTimeout
};

// The MySQL store: a pool of at most `poolSize` connections, opened on
// demand. No connection is made here, so a database that is down does not
// stop start-up; each operation then fails with kDatabase after at most
// `connectTimeoutSeconds`. Errors never carry the password.
std::shared_ptr<Store> makeMySqlStore(const StoreOptions& options);

// Opens one connection with `options` for migrateSchema (store/migrations.h).
struct MigrateOutcome;
Result<MigrateOutcome> migrateDatabase(const StoreOptions& options,
                                       const std::function<void(const std::string&)>& progress);

}  // namespace quillon
