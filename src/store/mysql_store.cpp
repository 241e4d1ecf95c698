// The store's statements on MySQL. Times come from the database clock
// (NOW()), so expiry and creation dates do not depend on this host's clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/lenient.h"
#include "base/log.h"
#include "base/random.h"
#include "store/insert_combiner.h"
#include "store/migrations.h"
#include "store/pool.h"
#include "store/store.h"

namespace quillon {
namespace {

using mysql::Connection;
using mysql::Param;
using mysql::Pool;
using mysql::Row;

// The uid is compared as a number: a text that is not a decimal integer is
// bound as NULL and matches no row.
Param uidParam(const std::string& uid) {
  size_t start = !uid.empty() && (uid[0] == '-' || uid[0] == '+') ? 1 : 0;
  if (start == uid.size() || uid.size() - start > 18) return Param::null();
  for (size_t i = start; i < uid.size(); ++i)
    if (uid[i] < '0' || uid[i] > '9') return Param::null();
  return Param(lenient::parseInt(uid));
}

std::string text(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// 32 characters from A-Z, a-z and 0-9, drawn without modulo bias.
Result<std::string> newResetKey() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  while (key.size() < 32) {
    Result<std::string> bytes = randomBytes(32);
    if (!bytes) return bytes.error();
    for (unsigned char c : bytes.value())
      if (c < 62 * 4 && key.size() < 32) key.push_back(kAlphabet[c % 62]);
  }
  return key;
}

std::string placeholders(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item;
  return out;
}

int64_t micros(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000; }

// Claims are keyed by a digest of their text, so a key of any length fits
// the primary key; the text is kept beside it for whoever reads the table.
constexpr const char* kClaimKey = "SHA2(?, 256)";

Result<std::string> newOwnerToken() {
  Result<std::string> bytes = randomBytes(12);
  if (!bytes) return bytes.error();
  static const char* kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char c : bytes.value()) {
    token.push_back(kHex[c >> 4]);
    token.push_back(kHex[c & 15]);
  }
  return token;
}

class MySqlTaskRun : public TaskRun {
 public:
  MySqlTaskRun(Pool& pool, std::unique_ptr<Connection> c, ClaimTerms terms, std::string owner)
      : pool_(pool), c_(std::move(c)), terms_(terms), owner_(std::move(owner)) {}

  const std::string& owner() const override { return owner_; }

  Result<std::vector<DueTask>> dueTasks() override {
    Result<Connection*> c = connection();
    if (!c) return c.error();
    Result<std::vector<Row>> rows = c.value()->query(
        "SELECT s.uuid, s.task_apiCall, s.cron_expression, s.related_uuid, s.type, p.active, "
        "s.active, TIMESTAMPDIFF(SECOND, m.marked_at, NOW()) FROM scheduler s "
        "JOIN service_profile p ON p.uuid = s.related_uuid "
        "LEFT JOIN bring_up_marks m ON m.task_uuid = s.uuid AND s.type = 1 "
        "WHERE s.active IN (1, 2)",
        {});
    if (!rows) return rows.error();
    static const char* kColumns[] = {"uuid",         "task_apiCall", "cron_expression",
                                     "related_uuid", "type",         "service active"};
    std::vector<DueTask> out;
    out.reserve(rows->size());
    for (const Row& r : rows.value()) {
      DueTask t{text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]),
                text(r[5]), "",         text(r[6]), owner_};
      if (r[7]) t.markAgeSeconds = lenient::parseInt(*r[7]);
      for (size_t i = 0; i < std::size(kColumns); ++i) {
        if (!r[i]) {
          t.problem = std::string(kColumns[i]) + " is NULL";
          break;
        }
      }
      out.push_back(std::move(t));
    }
    // The marked ones last, here rather than by the server: sorting rows
    // that carry their stored requests costs it more than the selection.
    std::stable_partition(out.begin(), out.end(),
                          [](const DueTask& t) { return t.taskActive != "2"; });
    return out;
  }

  // Statements that name their keys go by the primary key: a run holds
  // thousands of claims under one owner, and the owner's index would have
  // the server walk all of them.
  //
  // A claim is one UPDATE of the keys whose lease has expired or is this
  // run's own (the rows of tasks looked at before), then, when it did not
  // take them all, one insert of the keys that have no row yet. Each
  // statement counts a key at most once and never a key another run holds,
  // so when the two counts add up to every key, this run holds them all;
  // otherwise which ones is read back.
  Result<std::vector<bool>> claim(const std::vector<std::string>& keys) override {
    std::vector<bool> held(keys.size(), false);
    if (keys.empty()) return held;
    Result<Connection*> c = connection();
    if (!c) return c.error();
    std::vector<Param> params{owner_, micros(terms_.lease)};
    params.insert(params.end(), keys.begin(), keys.end());
    params.emplace_back(owner_);
    Result<int64_t> taken = c.value()->execute(
        "UPDATE task_claim FORCE INDEX (PRIMARY) SET owner = ?, "
        "lease_until = NOW(6) + INTERVAL ? MICROSECOND, taken_at = NOW(6), renewed_at = NOW(6) "
        "WHERE claim_key IN (" +
            placeholders(kClaimKey, keys.size()) + ") AND (lease_until <= NOW(6) OR owner = ?)",
        params);
    // A conflict rolled the whole statement back: another node's run has them.
    if (!taken) {
      if (c.value()->lastErrorCode() == mysql::kDeadlock) return held;
      return taken.error();
    }
    if (static_cast<size_t>(taken.value()) == keys.size())
      return std::vector<bool>(keys.size(), true);
    params.clear();
    params.reserve(keys.size() * 4);
    for (const std::string& k : keys) {
      params.emplace_back(k);
      params.emplace_back(k);
      params.emplace_back(owner_);
      params.emplace_back(micros(terms_.lease));
    }
    Result<int64_t> added = c.value()->execute(
        "INSERT INTO task_claim (claim_key, name, owner, lease_until, taken_at, renewed_at) "
        "VALUES " +
            placeholders(std::string("(") + kClaimKey +
                             ", ?, ?, NOW(6) + INTERVAL ? MICROSECOND, NOW(6), NOW(6))",
                         keys.size()) +
            " ON DUPLICATE KEY UPDATE owner = owner",
        params);
    // After a conflict here the update above may still have taken some.
    if (!added && c.value()->lastErrorCode() != mysql::kDeadlock) return added.error();
    if (added && static_cast<size_t>(taken.value() + added.value()) == keys.size())
      return std::vector<bool>(keys.size(), true);
    std::vector<Param> look{owner_};
    look.insert(look.end(), keys.begin(), keys.end());
    Result<std::vector<Row>> mine = c.value()->query(
        "SELECT name FROM task_claim FORCE INDEX (PRIMARY) "
        "WHERE owner = ? AND lease_until > NOW(6) AND claim_key IN (" +
            placeholders(kClaimKey, keys.size()) + ")",
        look);
    if (!mine) return mine.error();
    std::unordered_set<std::string> names;
    for (const Row& r : mine.value()) names.insert(text(r[0]));
    for (size_t i = 0; i < keys.size(); ++i) held[i] = names.count(keys[i]) > 0;
    return held;
  }

  Result<Unit> renew() override {
    Result<Connection*> c = connection();
    if (!c) return c.error();
    Result<int64_t> r = c.value()->execute(
        "UPDATE task_claim SET lease_until = NOW(6) + INTERVAL ? MICROSECOND, renewed_at = NOW(6) "
        "WHERE owner = ? AND lease_until > NOW(6) AND renewed_at >= taken_at",
        {micros(terms_.lease), owner_});
    if (!r) return r.error();
    return Unit{};
  }

  // A claim given back is marked by a renewal time before its taking, so
  // that renew() leaves it to end at its spacing.
  void release(const std::vector<std::string>& keys) override {
    if (keys.empty()) return;
    std::vector<Param> params{micros(terms_.spacing), owner_};
    params.insert(params.end(), keys.begin(), keys.end());
    const std::string sql =
        "UPDATE task_claim FORCE INDEX (PRIMARY) "
        "SET lease_until = LEAST(lease_until, taken_at + INTERVAL ? MICROSECOND), "
        "renewed_at = taken_at - INTERVAL 1 MICROSECOND "
        "WHERE owner = ? AND claim_key IN (" +
        placeholders(kClaimKey, keys.size()) + ")";
    // A conflict here only delays the tasks until their leases end; a few
    // more tries make that rare.
    for (int attempt = 0; attempt < 3; ++attempt) {
      Result<Connection*> c = connection();
      if (!c) return;
      if (c.value()->execute(sql, params).ok() || c.value()->lastErrorCode() != mysql::kDeadlock)
        return;
    }
  }

  Result<std::vector<std::string>> currentState(const std::vector<std::string>& taskIds) override {
    std::vector<std::string> state(taskIds.size());
    if (taskIds.empty()) return state;
    Result<Connection*> c = connection();
    if (!c) return c.error();
    std::vector<Param> params(taskIds.begin(), taskIds.end());
    Result<std::vector<Row>> rows = c.value()->query(
        "SELECT s.uuid, s.active FROM scheduler s "
        "JOIN service_profile p ON p.uuid = s.related_uuid WHERE s.uuid IN (" +
            placeholders("?", taskIds.size()) + ")",
        params);
    if (!rows) return rows.error();
    std::unordered_map<std::string, std::string> now;
    for (const Row& r : rows.value())
      if (r[0]) now[*r[0]] = text(r[1]);
    for (size_t i = 0; i < taskIds.size(); ++i)
      if (auto it = now.find(taskIds[i]); it != now.end()) state[i] = it->second;
    return state;
  }

 private:
  // The leases live in the table, not in the session: a connection that
  // broke (its node went away) is replaced and the run goes on.
  Result<Connection*> connection() {
    if (c_ && !c_->broken()) return c_.get();
    c_.reset();
    Result<std::unique_ptr<Connection>> fresh = pool_.openDirect();
    if (!fresh) return fresh.error();
    c_ = std::move(fresh).value();
    return c_.get();
  }

  Pool& pool_;
  std::unique_ptr<Connection> c_;
  const ClaimTerms terms_;
  const std::string owner_;
};

// Runs of a statement after a certification failure: enough for the
// bursts of one customer's orders on three writers, bounded so that a
// statement that can never pass still ends.
constexpr int kConflictRetries = 8;
// Ended claims are deleted at most this often per process, this many at a
// time.
constexpr std::chrono::minutes kClaimPruneEvery{10};
constexpr size_t kClaimPruneBatch = 5000;
// Runs again of a transaction after a lost connection (inTransactionOnce).
constexpr int kLostConnectionRetries = 3;

void pauseAfterConflict(int conflicts) {
  thread_local std::minstd_rand draw(std::random_device{}());
  int ceiling = 2 << std::min(conflicts, 6);  // 4 ms .. 128 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + draw() % ceiling));
}

constexpr const char* kInsertTask =
    "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
    "related_uuid, type, creation_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())";

std::vector<Param> taskParams(const NewTask& t) {
  return {t.taskId, t.apiCall,     t.active,      t.cronExpression,
          t.origin, t.description, t.relatedUuid, t.type};
}

class MySqlStore : public Store {
 public:
  MySqlStore(mysql::ConnectOptions options, size_t poolSize, std::vector<mysql::Node> nodes,
             std::string configError)
      : pool_(std::move(options), poolSize, std::move(nodes)),
        configError_(std::move(configError)),
        identifiers_(kIdentifierStatements,
                     [this](const std::vector<const InsertCombiner::Row*>& rows, bool* unknown) {
                       return insertIdentifiers(rows, unknown);
                     }) {}

  Result<Unit> ping() override {
    Result<std::vector<Row>> rows = select("SELECT 1", {});
    if (!rows) return rows.error();
    return Unit{};
  }

  std::string servingNode() override { return configError_.empty() ? pool_.serving() : ""; }

  Result<std::vector<int>> appliedMigrations() override {
    return withConnection<std::vector<int>>(true,
                                            [](Connection& c) { return readAppliedVersions(c); });
  }

  Result<std::string> setResetKey(const std::string& payload, const std::string& user) override {
    Result<std::string> key = newResetKey();
    if (!key) return key.error();
    Result<Unit> r = exec(
        "INSERT INTO url_shortener (short, `long`, expiration, created_by, related_obj, active) "
        "VALUES (?, ?, NOW() + INTERVAL 1 HOUR, 'setResetKey', ?, 1)",
        {key.value(), payload, user});
    if (!r) return r.error();
    return key;
  }

  Result<ResetLink> getResetKey(const std::string& key) override {
    Result<std::vector<Row>> rows = select(
        "SELECT `long`, related_obj FROM url_shortener "
        "WHERE active = 1 AND short = ? AND expiration > NOW()",
        {key});
    if (!rows) return rows.error();
    ResetLink link;
    if (!rows->empty()) link = {text(rows->back()[0]), text(rows->back()[1])};
    return link;
  }

  // The identity server takes user names in any letter case (a welcome link
  // keeps the name as typed, a forgotten-password link the stored uid), so
  // every link of the account is spent, whatever case it was made with.
  Result<Unit> expireResetKey(const std::string& user) override {
    return exec("UPDATE url_shortener SET active = 0 WHERE LOWER(related_obj) = LOWER(?)", {user});
  }

  Result<bool> claimResetKey(const std::string& key) override {
    return withConnection<bool>(false, [&](Connection& c) -> Result<bool> {
      Result<int64_t> changed = c.execute(
          "UPDATE url_shortener SET active = 2 "
          "WHERE active = 1 AND short = ? AND expiration > NOW()",
          {key});
      if (!changed) return changed.error();
      return changed.value() > 0;
    });
  }

  Result<Unit> releaseResetKey(const std::string& key) override {
    return exec("UPDATE url_shortener SET active = 1 WHERE active = 2 AND short = ?", {key});
  }

  Result<Unit> recordIdentifier(const std::string& uuid, const std::string& resource) override {
    return identifiers_.insert({uuid, resource});
  }

  Result<Unit> recordIdentifiers(
      const std::vector<std::pair<std::string, std::string>>& rows) override {
    std::vector<InsertCombiner::Row> held;
    held.reserve(rows.size());
    for (const auto& [uuid, resource] : rows) held.push_back({uuid, resource});
    std::vector<const InsertCombiner::Row*> all;
    for (const InsertCombiner::Row& r : held) all.push_back(&r);
    bool unknown = false;
    return insertIdentifiers(all, &unknown);
  }

  Result<Unit> setTaskActive(const std::string& taskId, int64_t active) override {
    return exec("UPDATE scheduler SET active = ? WHERE uuid = ?", {active, taskId});
  }

  // Claims that ended long ago say nothing any more (a task looked at
  // again has its row taken over, a new one gets a row of its own): now
  // and then a run's opening deletes a batch of them, so the table holds
  // about the tasks of the last hour.
  Result<std::unique_ptr<TaskRun>> openTaskRun(const ClaimTerms& terms) override {
    if (!configError_.empty()) return makeError(ErrorKind::kDatabase, configError_);
    Result<std::string> owner = newOwnerToken();
    if (!owner) return owner.error();
    Result<std::unique_ptr<Connection>> c = pool_.openDirect();
    if (!c) return c.error();
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = nextClaimPrune_.load();
    if (now >= due &&
        nextClaimPrune_.compare_exchange_strong(
            due, now + std::chrono::steady_clock::duration(kClaimPruneEvery).count())) {
      Result<int64_t> pruned = c.value()->execute(
          "DELETE FROM task_claim WHERE lease_until < NOW(6) - INTERVAL 1 HOUR LIMIT ?",
          {static_cast<int64_t>(kClaimPruneBatch)});
      if (!pruned) printLine("Task run: deleting ended claims failed: " + pruned.error().text);
    }
    return std::unique_ptr<TaskRun>(
        new MySqlTaskRun(pool_, std::move(c).value(), terms, std::move(owner).value()));
  }

  Result<bool> markCreationUnderWay(const std::string& taskId) override {
    return changed("UPDATE scheduler SET active = 2 WHERE uuid = ? AND type = 0 AND active = 1",
                   {taskId});
  }

  Result<bool> recordCreation(const std::string& invoiceId, const std::string& taskId,
                              const std::string& vmId, const std::string& claimOwner) override {
    return changed(
        "UPDATE scheduler c JOIN service_profile p ON p.related_invoice = c.related_uuid "
        "JOIN task_claim k ON k.claim_key = SHA2(?, 256) AND k.owner = ? "
        "AND k.lease_until > NOW(6) "
        "LEFT JOIN scheduler i ON i.related_uuid = c.related_uuid AND i.type = 1 "
        "SET p.uuid = ?, p.modification_date = NOW(), p.active = 1, "
        "i.related_uuid = ?, i.active = 1, c.active = 0, k.renewed_at = NOW(6) "
        "WHERE c.uuid = ? AND c.related_uuid = ? AND c.type = 0 AND c.active = 2",
        {taskClaimKey(taskId), claimOwner, vmId, vmId, taskId, invoiceId});
  }

  Result<bool> vmRecorded(const std::string& vmId) override {
    Result<std::vector<Row>> rows =
        select("SELECT 1 FROM service_profile WHERE uuid = ? LIMIT 1", {vmId});
    if (!rows) return rows.error();
    return !rows->empty();
  }

  // Switching on a task that is on already changes nothing, so a payment
  // whose connection broke runs again on a fresh one, applied or not.
  Result<Unit> releaseCreationTask(const std::string& invoiceId, const std::string& uid) override {
    return withConnection<Unit>(true, [&](Connection& c) -> Result<Unit> {
      Result<int64_t> r = c.execute(
          "UPDATE scheduler s SET s.active = 1 WHERE s.related_uuid = ? AND s.type = 0 AND "
          "s.active = 0 AND EXISTS (SELECT 1 FROM service_profile p "
          "WHERE p.related_invoice = s.related_uuid AND p.uid = ? AND p.active = -1)",
          {invoiceId, uidParam(uid)});
      if (!r) return r.error();
      return Unit{};
    });
  }

  Result<bool> recordRefusal(const std::string& invoiceId, const std::string& taskId,
                             const std::string& reason, const std::string& claimOwner) override {
    return inTransaction<bool>([&](Connection& c) -> Result<bool> {
      Result<int64_t> off = c.execute(
          "UPDATE scheduler c JOIN task_claim k ON k.claim_key = SHA2(?, 256) AND k.owner = ? "
          "AND k.lease_until > NOW(6) SET c.active = 0, k.renewed_at = NOW(6) "
          "WHERE c.uuid = ? AND c.related_uuid = ? AND c.type = 0 AND c.active = 2",
          {taskClaimKey(taskId), claimOwner, taskId, invoiceId});
      if (!off) return off.error();
      if (off.value() == 0) return false;
      for (auto [sql, params] : std::initializer_list<std::pair<const char*, std::vector<Param>>>{
               {"UPDATE service_profile SET active = -4, modification_date = NOW() "
                "WHERE related_invoice = ?",
                {invoiceId}},
               {"UPDATE scheduler SET active = 0 WHERE related_uuid = ? AND type = 1", {invoiceId}},
               {"REPLACE INTO order_refusals (related_invoice, reason, refused_at) "
                "VALUES (?, ?, NOW())",
                {invoiceId, reason}}}) {
        Result<int64_t> r = c.execute(sql, params);
        if (!r) return r.error();
      }
      return true;
    });
  }

  Result<std::string> orderVmId(const std::string& invoiceId) override {
    Result<std::vector<Row>> rows = select(
        "SELECT uuid FROM service_profile WHERE related_invoice = ? AND uuid <> related_invoice "
        "AND uuid <> '' LIMIT 1",
        {invoiceId});
    if (!rows) return rows.error();
    return rows->empty() ? std::string() : text(rows->front()[0]);
  }

  Result<bool> markBringUpUnderWay(const std::string& taskId) override {
    return inTransaction<bool>([&](Connection& c) -> Result<bool> {
      // Read first: marking again a task already marked (a start sent
      // again) changes no row, and the changed-row count would call it
      // finished.
      Result<std::vector<Row>> row = c.query(
          "SELECT active FROM scheduler WHERE uuid = ? AND type = 1 AND active IN (1, 2) "
          "FOR UPDATE",
          {taskId});
      if (!row) return row.error();
      if (row->empty()) return false;
      if (text(row->front()[0]) == "1") {
        Result<int64_t> marked =
            c.execute("UPDATE scheduler SET active = 2 WHERE uuid = ? AND type = 1", {taskId});
        if (!marked) return marked.error();
      }
      Result<int64_t> at = c.execute(
          "REPLACE INTO bring_up_marks (task_uuid, marked_at) VALUES (?, NOW())", {taskId});
      if (!at) return at.error();
      return true;
    });
  }

  // The caller's service row is locked first, so two starts of one VM at
  // the same moment take turns, and the second sees the first's task.
  Result<bool> insertStartTask(const NewTask& t, const std::string& uid) override {
    return inTransaction<bool>([&](Connection& c) -> Result<bool> {
      Result<std::vector<Row>> owned =
          c.query("SELECT COUNT(*) FROM service_profile WHERE uuid = ? AND uid = ? FOR UPDATE",
                  {t.relatedUuid, uidParam(uid)});
      if (!owned) return owned.error();
      if (owned->empty() || text(owned->front()[0]) == "0") return false;
      Result<std::vector<Row>> pending = c.query(
          "SELECT COUNT(*) FROM scheduler WHERE related_uuid = ? AND type = 1 "
          "AND active IN (1, 2) FOR UPDATE",
          {t.relatedUuid});
      if (!pending) return pending.error();
      if (pending->empty() || text(pending->front()[0]) != "0") return false;
      Result<int64_t> stored = c.execute(kInsertTask, taskParams(t));
      if (!stored) return stored.error();
      return true;
    });
  }

  // The creation task's row, with its own identifier and invoice, says
  // whether an attempt whose connection was lost committed.
  Result<Unit> storeOrder(const PlacedOrder& o) override {
    auto stored = [&](Connection& c) -> Result<bool> {
      Result<std::vector<Row>> rows = c.query(
          "SELECT 1 FROM scheduler WHERE uuid = ? AND related_uuid = ? AND type = 0 LIMIT 1",
          {o.creation.taskId, o.order.invoiceId});
      if (!rows) return rows.error();
      return !rows->empty();
    };
    return inTransactionOnce(stored, [&](Connection& c) -> Result<Unit> {
      const ServiceOrder& p = o.order;
      const std::vector<std::pair<const char*, std::vector<Param>>> statements = {
          {"INSERT INTO uuid (uuid, resource, creation_date) VALUES (?, ?, NOW())",
           {o.creation.taskId, o.creationResource}},
          {"INSERT INTO uuid (uuid, resource, creation_date) VALUES (?, ?, NOW())",
           {o.initialization.taskId, o.initResource}},
          {kInsertTask, taskParams(o.creation)},
          {"INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
           "modification_date, active, objectName, details, related_invoice) "
           "VALUES (?, ?, 'VM', '', ?, NOW(), NOW(), -1, ?, ?, ?)",
           {p.invoiceId, uidParam(p.uid), p.customerId, p.objectName, p.details, p.invoiceId}},
          {kInsertTask, taskParams(o.initialization)}};
      for (const auto& [sql, params] : statements) {
        Result<int64_t> r = c.execute(sql, params);
        if (!r) return r.error();
      }
      return Unit{};
    });
  }

  Result<std::vector<OrderRow>> listOrders(const std::string& uid) override {
    Result<std::vector<Row>> rows = select(
        "SELECT p.related_invoice, p.uuid, p.active, p.objectName, p.customer_id, p.details, "
        "c.active, i.active, r.reason, UNIX_TIMESTAMP(p.creation_date), "
        "UNIX_TIMESTAMP(p.modification_date) FROM service_profile p "
        "LEFT JOIN scheduler c ON c.related_uuid = p.related_invoice AND c.type = 0 "
        "LEFT JOIN scheduler i ON i.related_uuid = p.uuid AND i.type = 1 "
        "AND i.description = 'VM Initialization' "
        "LEFT JOIN order_refusals r ON r.related_invoice = p.related_invoice "
        "WHERE p.uid = ? AND p.type = 'VM' "
        "ORDER BY p.creation_date DESC, p.related_invoice DESC, p.uuid",
        {uidParam(uid)});
    if (!rows) return rows.error();
    std::vector<OrderRow> out;
    out.reserve(rows->size());
    for (const Row& r : rows.value()) {
      // An order joined to two tasks of one kind (rows an earlier build may
      // have left) is listed once, its rows being adjacent.
      if (!out.empty() && out.back().invoiceId == text(r[0]) && out.back().uuid == text(r[1]))
        continue;
      out.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5]),
                     text(r[6]), text(r[7]), text(r[8]), lenient::parseInt(text(r[9])),
                     lenient::parseInt(text(r[10]))});
    }
    return out;
  }

  Result<std::optional<std::string>> orderDetails(const std::string& vmId,
                                                  const std::string& uid) override {
    Result<std::vector<Row>> rows = select(
        "SELECT details FROM service_profile WHERE uuid = ? AND uid = ?", {vmId, uidParam(uid)});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<std::string>();
    return std::optional<std::string>(text(rows->back()[0]));
  }

  Result<Unit> markSuspended(const std::string& vmId, const std::string& uid) override {
    return exec("UPDATE service_profile SET active = -2 WHERE uuid = ? AND uid = ?",
                {vmId, uidParam(uid)});
  }

  Result<std::vector<ServiceRow>> listServices(const std::string& uid) override {
    Result<std::vector<Row>> rows = select(
        "SELECT type, uuid, active, objectName FROM service_profile "
        "WHERE uid = ? AND active NOT IN (-1, -4)",
        {uidParam(uid)});
    if (!rows) return rows.error();
    std::vector<ServiceRow> out;
    out.reserve(rows->size());
    for (const Row& r : rows.value())
      out.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3])});
    return out;
  }

  Result<int64_t> countPaidInvoices(const std::string& customerId) override {
    return count("SELECT COUNT(id) FROM iaasinvoice WHERE customer_id = ? AND is_paid = 1",
                 customerId);
  }

  Result<int64_t> countInvoices(const std::string& customerId) override {
    return count("SELECT COUNT(*) FROM iaasinvoice WHERE customer_id = ?", customerId);
  }

  // Outbox rows are held by a claim text and a lease end written with one
  // UPDATE: row locks order two claims on one server, certification orders
  // them on a cluster (the loser's statement runs again and finds the rows
  // held), so no row is ever held twice.
  Result<Unit> queueMail(const std::string& recipient, const std::string& subject,
                         const std::string& body, int lifetimeSeconds) override {
    return exec(
        "INSERT INTO mail_outbox (recipient, subject, body, created, expires_at, next_attempt) "
        "VALUES (?, ?, ?, NOW(), NOW() + INTERVAL ? SECOND, NOW())",
        {recipient, subject, body, static_cast<int64_t>(lifetimeSeconds)});
  }

  Result<std::vector<OutboxRow>> claimMail(const std::string& claim, size_t max,
                                           int leaseSeconds) override {
    return withConnection<std::vector<OutboxRow>>(
        false, [&](Connection& c) -> Result<std::vector<OutboxRow>> {
          Result<int64_t> held = c.execute(
              "UPDATE mail_outbox SET claim = ?, claimed_until = NOW() + INTERVAL ? SECOND, "
              "attempts = attempts + 1 WHERE next_attempt <= NOW() AND expires_at > NOW() AND "
              "(claimed_until IS NULL OR claimed_until < NOW()) ORDER BY next_attempt, id LIMIT ?",
              {claim, static_cast<int64_t>(leaseSeconds), static_cast<int64_t>(max)});
          if (!held) return held.error();
          if (held.value() == 0) return std::vector<OutboxRow>{};
          return heldMail(c, claim);
        });
  }

  Result<Unit> deleteMail(int64_t id, const std::string& claim) override {
    return exec("DELETE FROM mail_outbox WHERE id = ? AND claim = ?", {id, claim});
  }

  Result<Unit> rescheduleMail(int64_t id, const std::string& claim, int delaySeconds,
                              const std::string& error) override {
    return exec(
        "UPDATE mail_outbox SET claim = NULL, claimed_until = NULL, "
        "next_attempt = NOW() + INTERVAL ? SECOND, last_error = ? WHERE id = ? AND claim = ?",
        {static_cast<int64_t>(delaySeconds), error, id, claim});
  }

  Result<std::vector<OutboxRow>> takeExpiredMail(const std::string& claim, size_t max) override {
    return withConnection<std::vector<OutboxRow>>(
        false, [&](Connection& c) -> Result<std::vector<OutboxRow>> {
          Result<int64_t> held = c.execute(
              "UPDATE mail_outbox SET claim = ?, claimed_until = NOW() + INTERVAL 60 SECOND "
              "WHERE expires_at <= NOW() AND (claimed_until IS NULL OR claimed_until < NOW()) "
              "LIMIT ?",
              {claim, static_cast<int64_t>(max)});
          if (!held) return held.error();
          if (held.value() == 0) return std::vector<OutboxRow>{};
          Result<std::vector<OutboxRow>> rows = heldMail(c, claim);
          if (!rows) return rows;
          Result<int64_t> gone = c.execute("DELETE FROM mail_outbox WHERE claim = ?", {claim});
          if (!gone) return gone.error();
          return rows;
        });
  }

 private:
  static Result<std::vector<OutboxRow>> heldMail(Connection& c, const std::string& claim) {
    Result<std::vector<Row>> rows = c.query(
        "SELECT id, recipient, subject, body, attempts, last_error FROM mail_outbox "
        "WHERE claim = ? ORDER BY id",
        {claim});
    if (!rows) return rows.error();
    std::vector<OutboxRow> out;
    for (const Row& r : rows.value())
      out.push_back({lenient::parseInt(text(r[0])), text(r[1]), text(r[2]), text(r[3]),
                     lenient::parseInt(text(r[4])), text(r[5])});
    return out;
  }

  Result<Pool::Lease> connection() {
    if (!configError_.empty()) return makeError(ErrorKind::kDatabase, configError_);
    return pool_.acquire();
  }

  // A reused connection can still have died unseen (the server closed it
  // a moment ago, or its node left the cluster): then the operation runs
  // once more on a fresh one, as long as that cannot apply a change twice
  // — reads always, changes only when the first attempt never reached the
  // server. A certification failure or deadlock (1213) rolled the
  // statement back whole: it runs again, a bounded number of times, after
  // a short random pause so that the two writers do not meet again.
  // `again`: the operation may run twice (a read, or a change that a
  // second run leaves as the first did).
  template <class T, class F>
  Result<T> withConnection(bool again, F run) {
    bool reconnected = false;
    for (int conflicts = 0;;) {
      Result<Pool::Lease> c = connection();
      if (!c) return c.error();
      Result<T> r = run(*c.value());
      if (r.ok()) return r;
      Connection& used = *c.value();
      if (used.lastErrorCode() == mysql::kDeadlock && conflicts < kConflictRetries) {
        ++conflicts;
        pauseAfterConflict(conflicts);
        continue;
      }
      if (reconnected || !c->reused() || !used.broken()) return r;
      if (!again && !used.failedUnsent()) return r;
      reconnected = true;
    }
  }

  // Runs `body` in one transaction on `c`: committed when it succeeds,
  // rolled back when it fails.
  template <class T, class F>
  static Result<T> transaction(Connection& c, F& body) {
    if (Result<Unit> begun = c.begin(); !begun) return begun.error();
    Result<T> r = body(c);
    if (!r) {
      c.rollback();
      return r;
    }
    if (Result<Unit> committed = c.commit(); !committed) return committed.error();
    return r;
  }

  // One transaction on one connection. A conflict (1213) rolls the whole
  // transaction back, so withConnection runs the whole body again.
  template <class T, class F>
  Result<T> inTransaction(F body) {
    return withConnection<T>(false, [&](Connection& c) { return transaction<T>(c, body); });
  }

  // A transaction whose connection broke on the way may or may not have
  // committed (its node may have died after certifying it, or before).
  // `landed` then looks for its rows on a fresh connection — on another
  // node if need be, where the read waits until the node has applied
  // what the cluster committed — and the transaction runs again only when
  // they are not there, a bounded number of times. Its rows carry keys of
  // their own, so an attempt that did commit after all (the server still
  // finishing it as we looked) turns the next one into a duplicate key,
  // which `landed` settles the same way: it is never stored twice.
  template <class G, class F>
  Result<Unit> inTransactionOnce(G landed, F body) {
    for (int lost = 0;; ++lost) {
      bool unsure = false;
      Result<Unit> r = withConnection<Unit>(false, [&](Connection& c) {
        Result<Unit> t = transaction<Unit>(c, body);
        unsure = !t && (c.broken() || c.lastErrorCode() == mysql::kDuplicateEntry);
        return t;
      });
      if (r || !unsure) return r;
      // Looked for after the last attempt too: it may have committed.
      Result<bool> there = withConnection<bool>(true, landed);
      if (!there) return r;
      const bool again = !there.value() && lost < kLostConnectionRetries;
      printLine(std::string("Database: a transaction met ") + r.error().text + "; it " +
                (there.value() ? "had committed"
                 : again       ? "had not committed and runs again"
                               : "had not committed"));
      if (there.value()) return Unit{};
      if (!again) return r;
    }
  }

  Result<Unit> exec(const char* sql, const std::vector<Param>& params) {
    return withConnection<Unit>(false, [&](Connection& c) -> Result<Unit> {
      Result<int64_t> r = c.execute(sql, params);
      if (!r) return r.error();
      return Unit{};
    });
  }

  // A change whose caller needs to know whether any row took it.
  Result<bool> changed(const char* sql, const std::vector<Param>& params) {
    return withConnection<bool>(false, [&](Connection& c) -> Result<bool> {
      Result<int64_t> r = c.execute(sql, params);
      if (!r) return r.error();
      return r.value() > 0;
    });
  }

  Result<std::vector<Row>> select(const char* sql, const std::vector<Param>& params) {
    return withConnection<std::vector<Row>>(true,
                                            [&](Connection& c) { return c.query(sql, params); });
  }

  Result<int64_t> count(const char* sql, const std::string& customerId) {
    Result<std::vector<Row>> rows = select(sql, {customerId});
    if (!rows) return rows.error();
    if (rows->empty() || !rows->front()[0])
      return makeError(ErrorKind::kDatabase, "mysql: no count returned");
    return lenient::parseInt(*rows->front()[0]);
  }

  // Identifier inserts running at once before further ones are combined.
  static constexpr size_t kIdentifierStatements = 4;

  // One statement for `rows` (identifier, resource), each stored with now.
  Result<Unit> insertIdentifiers(const std::vector<const InsertCombiner::Row*>& rows,
                                 bool* unknown) {
    if (rows.empty()) return Unit{};
    const std::string sql = "INSERT INTO uuid (uuid, resource, creation_date) VALUES " +
                            placeholders("(?, ?, NOW())", rows.size());
    std::vector<Param> params;
    params.reserve(rows.size() * 2);
    for (const InsertCombiner::Row* r : rows) {
      params.emplace_back((*r)[0]);
      params.emplace_back((*r)[1]);
    }
    return withConnection<Unit>(false, [&](Connection& c) -> Result<Unit> {
      *unknown = false;
      Result<int64_t> r = c.execute(sql, params);
      if (r) return Unit{};
      // Lost after it was sent: the server may have committed it.
      *unknown = c.broken() && !c.failedUnsent();
      return r.error();
    });
  }

  Pool pool_;
  const std::string configError_;  // set when the settings cannot work at all
  InsertCombiner identifiers_;
  std::atomic<std::chrono::steady_clock::rep> nextClaimPrune_{0};
};

}  // namespace

namespace {

mysql::ConnectOptions connectOptions(const StoreOptions& options, std::vector<mysql::Node>& nodes,
                                     std::string* configError) {
  mysql::ConnectOptions o;
  if (!mysql::parseNodeList(options.hostPort, nodes))
    *configError = "mysql: setting MySQLHOST is not host:port or a comma-separated list of them";
  else
    o.host = nodes.front().host, o.port = nodes.front().port;
  o.user = options.user;
  o.password = options.password;
  o.database = options.database;
  o.connectTimeoutSeconds = options.connectTimeoutSeconds;
  return o;
}

}  // namespace

std::shared_ptr<Store> makeMySqlStore(const StoreOptions& options) {
  std::string configError;
  std::vector<mysql::Node> nodes;
  mysql::ConnectOptions o = connectOptions(options, nodes, &configError);
  return std::make_shared<MySqlStore>(std::move(o), static_cast<size_t>(options.poolSize),
                                      std::move(nodes), std::move(configError));
}

Result<MigrateOutcome> migrateDatabase(const StoreOptions& options,
                                       const std::function<void(const std::string&)>& progress) {
  std::string configError;
  std::vector<mysql::Node> nodes;
  mysql::ConnectOptions o = connectOptions(options, nodes, &configError);
  if (!configError.empty()) return makeError(ErrorKind::kDatabase, configError);
  // Schema changes of a large table can take long: no read timeout.
  o.ioTimeoutSeconds = 0;
  mysql::Pool pool(std::move(o), 1, std::move(nodes));
  Result<std::unique_ptr<mysql::Connection>> c = pool.openDirect();
  if (!c) return c.error();
  return migrateSchema(*c.value(), knownMigrations(), progress);
}

}  // namespace quillon
