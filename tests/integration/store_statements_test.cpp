// The statements against a real MariaDB: what each one writes and finds,
// checked through the tables themselves.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <map>
#include <regex>
#include <tuple>

#include "app/wiring.h"
#include "store/store.h"
#include "support/test_db.h"

namespace {

using qtest::DbRow;
using qtest::TestDatabase;
using quillon::makeMySqlStore;
using quillon::Store;

// One database and one store serve all tests of the suite, and rows stay behind from one test to
// the next. Each test therefore keeps to uuids, users or customers of its own; a new test that
// reuses one of them can upset the counts of another.
class StoreStatements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase("statements");
    store_ = makeMySqlStore(quillon::storeOptions(db_->settings()));
  }
  static void TearDownTestSuite() {
    // The store goes before the database it is connected to.
    store_.reset();
    delete db_;
  }
  static TestDatabase* db_;
  static std::shared_ptr<Store> store_;
};
TestDatabase* StoreStatements::db_ = nullptr;
std::shared_ptr<Store> StoreStatements::store_;

template <class T>
T must(quillon::Result<T> r) {
  // A failure is recorded but does not stop the test, because a function that returns a value
  // cannot use the ASSERT macros. The caller goes on with an empty T, so T must be
  // default-constructible.
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? std::move(r).value() : T{};
}

TEST_F(StoreStatements, ResetLinksExpireByTheDatabaseClockAndPerUser) {
  std::string key = must(store_->setResetKey("cipher-payload", "alice"));
  // regex_match must cover the whole key, so this also fixes its length at 32.
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9]{32}"))) << key;
  std::string other = must(store_->setResetKey("bob-payload", "bob"));
  EXPECT_NE(key, other);

  // The remaining life is worked out by the server against its own NOW(), so a difference between
  // the clocks of test and database does not matter.
  DbRow row = db_->query(
      "SELECT created_by, related_obj, active, TIMESTAMPDIFF(SECOND, NOW(), expiration) "
      "FROM url_shortener WHERE short = ?",
      {key})[0];
  EXPECT_EQ(*row[0], "setResetKey");
  EXPECT_EQ(*row[1], "alice");
  EXPECT_EQ(*row[2], "1");
  // A link lives one hour, 3600 seconds; the 2 seconds of slack are for the time between the
  // insert and this query.
  EXPECT_GE(std::stoi(*row[3]), 3598);
  EXPECT_LE(std::stoi(*row[3]), 3600);

  quillon::ResetLink found = must(store_->getResetKey(key));
  EXPECT_EQ(found.payload, "cipher-payload");
  EXPECT_EQ(found.user, "alice");
  // The key matches only itself, letter case included.
  std::string flipped = key;
  // Each letter changes case and digits stay as they are. A lookup with a case-insensitive
  // collation would still find the link by this key.
  for (char& c : flipped)
    c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  // A key that finds nothing is a good result with empty fields, not an error; must() would report
  // an error.
  EXPECT_EQ(must(store_->getResetKey(flipped)).payload, "");

  // One second past its expiration by the database clock, a link is gone.
  db_->exec("UPDATE url_shortener SET expiration = NOW() - INTERVAL 1 SECOND WHERE short = ?",
            {other});
  EXPECT_EQ(must(store_->getResetKey(other)).user, "");

  // A link made with the name as typed is the same account's link.
  std::string typed = must(store_->setResetKey("typed-payload", "Alice"));
  // Links were made for alice and Alice, and one call has to end both: the user name is matched
  // without regard to case.
  ASSERT_TRUE(store_->expireResetKey("alice").ok());
  EXPECT_EQ(must(store_->getResetKey(key)).payload, "");
  EXPECT_EQ(must(store_->getResetKey(typed)).payload, "");
  std::string bobs = must(store_->setResetKey("bob-2", "bob"));
  // Ending alice's links again must leave bob's new one alone.
  ASSERT_TRUE(store_->expireResetKey("alice").ok());
  EXPECT_EQ(must(store_->getResetKey(bobs)).payload, "bob-2");
}

TEST_F(StoreStatements, ALinkBeingRedeemedIsHeldByOneCallerOnly) {
  std::string key = must(store_->setResetKey("payload", "carol"));
  // The first claim wins and the second is told false, which is an answer and not an error. While
  // the link is held it cannot be read either.
  EXPECT_TRUE(must(store_->claimResetKey(key)));
  EXPECT_FALSE(must(store_->claimResetKey(key)));
  EXPECT_EQ(must(store_->getResetKey(key)).payload, "");

  // Letting go gives the link back with its payload, and it can be claimed again.
  ASSERT_TRUE(store_->releaseResetKey(key).ok());
  EXPECT_EQ(must(store_->getResetKey(key)).payload, "payload");
  EXPECT_TRUE(must(store_->claimResetKey(key)));

  // Spent while held (another link of the user was redeemed): stays spent.
  ASSERT_TRUE(store_->expireResetKey("carol").ok());
  // The release succeeds as a call but must not bring back a link that was spent in the meantime,
  // so the claim after it still fails.
  ASSERT_TRUE(store_->releaseResetKey(key).ok());
  EXPECT_FALSE(must(store_->claimResetKey(key)));

  std::string old = must(store_->setResetKey("payload", "carol"));
  db_->exec("UPDATE url_shortener SET expiration = NOW() - INTERVAL 1 SECOND WHERE short = ?",
            {old});
  EXPECT_FALSE(must(store_->claimResetKey(old)));
  // An unknown key is answered like an expired one, with false.
  EXPECT_FALSE(must(store_->claimResetKey("never-issued")));
}

TEST_F(StoreStatements, IdentifiersAreRecordedWithTheDatabaseTime) {
  ASSERT_TRUE(store_->recordIdentifier("0b5e3c1a-0000-4000-8000-000000000001", "APIGW-Ovirt").ok());
  // The age is compared inside the database, with 5 seconds allowed either way for a slow run.
  DbRow row = db_->query(
      "SELECT uuid, resource, ABS(TIMESTAMPDIFF(SECOND, NOW(), creation_date)) < 5 FROM uuid "
      "WHERE uuid = '0b5e3c1a-0000-4000-8000-000000000001'")[0];
  EXPECT_EQ(*row[1], "APIGW-Ovirt");
  EXPECT_EQ(*row[2], "1");
}

// Concurrent identifiers may be written by one statement: its rows are
// stored together, and a row the database refuses stores none of them, so
// that each caller can then be answered by an insert of its own.
TEST_F(StoreStatements, SeveralIdentifiersAreStoredInOneStatementOrNoneAre) {
  // The second resource holds both kinds of quote and a comment mark, which must arrive as data
  // even when several rows share one statement.
  ASSERT_TRUE(store_
                  ->recordIdentifiers({{"multi-1", "APIGW-Ovirt-addVMTask"},
                                       {"multi-2", "o'brien\"; --"},
                                       {"multi-3", "APIGW-Ovirt"}})
                  .ok());
  // The three resources are joined in uuid order, so one value checks them all. A row with a wrong
  // time would drop out of the list and fail the comparison.
  EXPECT_EQ(db_->scalar("SELECT GROUP_CONCAT(resource ORDER BY uuid SEPARATOR '|') FROM uuid "
                        "WHERE uuid LIKE 'multi-%' AND ABS(TIMESTAMPDIFF(SECOND, NOW(), "
                        "creation_date)) < 5"),
            "APIGW-Ovirt-addVMTask|o'brien\"; --|APIGW-Ovirt");

  // multi-2 is already stored. It stands in the middle, so the check below covers a row before the
  // refused one and a row after it.
  quillon::Result<quillon::Unit> taken =
      store_->recordIdentifiers({{"multi-4", "res"}, {"multi-2", "res"}, {"multi-5", "res"}});
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM uuid WHERE uuid IN ('multi-4', 'multi-5')"), "0");
}

// Due tasks of one test: the selection sees the whole table, so each test
// keeps to uuids of its own prefix.
std::vector<quillon::DueTask> dueWithPrefix(Store& store, const std::string& prefix) {
  auto run = must(store.openTaskRun({}));
  std::vector<quillon::DueTask> out;
  // An empty run yields no tasks, so the caller fails on its own counts and not on a null pointer.
  if (!run) return out;
  for (auto& t : must(run->dueTasks()))
    if (t.taskId.rfind(prefix, 0) == 0) out.push_back(t);
  return out;
}

// The uuid is written as the related invoice too, so the row can be found by either. `uid` has to
// begin with a number, or stoll throws. The fixed details '[]' let a later UPDATE pick out a row
// that was just added.
void addService(TestDatabase& db, const std::string& uuid, int active,
                const std::string& uid = "7") {
  db.exec(
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES (?, ?, 'VM', '', "
      "'cust', NOW(), NOW(), ?, 'n', "
      "'[]', ?)",
      {uuid, int64_t{std::stoll(uid)}, active, uuid});
}

quillon::NewTask newTask(const std::string& uuid, const std::string& related, int64_t type,
                         int64_t active) {
  quillon::NewTask t;
  t.taskId = uuid;
  // The call contains the uuid, so a test can tell that a task came back with its own call and not
  // with another's.
  t.apiCall = "{\"url\": \"" + uuid + "\"}";
  t.active = active;
  t.origin = "APIGW";
  t.description = "VM Start";
  t.relatedUuid = related;
  t.type = type;
  return t;
}

// A task row as a fixture, in the columns the store writes.
void addTask(TestDatabase& db, const quillon::NewTask& t) {
  // Writing the row directly lets a test have a task without an order, in whatever state it needs.
  db.exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
      {t.taskId, t.apiCall, t.active, t.cronExpression, t.origin, t.description, t.relatedUuid,
       t.type});
}

// An order as the store places it, with these two tasks.
quillon::PlacedOrder placed(const quillon::ServiceOrder& order, const quillon::NewTask& creation,
                            const quillon::NewTask& initialization) {
  // The fields are filled by position, with the order between the two tasks. Both tasks have the
  // same type, so swapping them would still compile.
  return {"APIGW-Ovirt-addVMTask", "APIGW-Ovirt-CloudInit", creation, order, initialization};
}

TEST_F(StoreStatements, TaskRowsAreWrittenInColumnOrder) {
  // The task under test goes in as the initialization of an order; col-0 is only there because an
  // order needs a creation task as well.
  quillon::NewTask t = newTask("col-1", "vm-col", 1, 1);
  t.cronExpression = "";
  ASSERT_TRUE(store_
                  ->storeOrder(placed({"vm-col", "7", "cust", "n", "[]"},
                                      newTask("col-0", "vm-col", 0, 0), t))
                  .ok());
  // SELECT * returns the columns in table order, so a value bound to the wrong column shows up at
  // the wrong index. The added age check comes after the table's own columns, at index 10.
  DbRow row = db_->query(
      "SELECT *, ABS(TIMESTAMPDIFF(SECOND, NOW(), creation_date)) < 5 "
      "FROM scheduler WHERE uuid = 'col-1'")[0];
  std::vector<std::string> want{"col-1", t.apiCall, "1", "", "APIGW", "VM Start", "vm-col", "1"};
  // A null column reads as the text NULL and fails the comparison. The expected cron expression is
  // an empty string, so it must be stored as one and not as null.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row[i].value_or("NULL"), want[i]) << i;
  EXPECT_EQ(*row[10], "1");  // written now (9 is the row id)

  ASSERT_TRUE(store_->setTaskActive("col-1", 0).ok());
  EXPECT_EQ(db_->scalar("SELECT active FROM scheduler WHERE uuid = 'col-1'"), "0");
}

TEST_F(StoreStatements, DueTasksAreActiveTasksJoinedToAServiceRow) {
  addService(*db_, "due-inv", -1);
  addService(*db_, "due-vm", 1);
  addService(*db_, "due-held", -3);
  // Two service rows with the same uuid: a task related to them joins to both and has to come back
  // twice, which the case due-pair expects.
  addService(*db_, "due-twice", 1);
  addService(*db_, "due-twice", 1);
  struct Case {
    const char* uuid;
    const char* related;
    int64_t type, active;
    int rows;  // result rows expected for it
    const char* objectActive;
  };
  // due-idle is left out because it is not active, and due-orphan because no service row matches.
  // due-skipped does come back, with object state -3: the selection does not judge that state but
  // hands it to the caller in objectActive.
  const Case cases[] = {
      {"due-create", "due-inv", 0, 1, 1, "-1"},   {"due-start", "due-vm", 1, 1, 1, "1"},
      {"due-idle", "due-vm", 1, 0, 0, ""},        {"due-orphan", "due-nowhere", 1, 1, 0, ""},
      {"due-skipped", "due-held", 1, 1, 1, "-3"}, {"due-pair", "due-twice", 1, 1, 2, "1"},
  };
  for (const Case& c : cases) addTask(*db_, newTask(c.uuid, c.related, c.type, c.active));

  std::vector<quillon::DueTask> due = dueWithPrefix(*store_, "due-");
  for (const Case& c : cases) {
    // Rows are counted by uuid and not taken by position, so the test does not depend on the order
    // of the result. A case that expects 0 rows never reaches the checks inside the loop.
    int seen = 0;
    for (const auto& t : due) {
      if (t.taskId != c.uuid) continue;
      ++seen;
      EXPECT_EQ(t.relatedUuid, c.related);
      EXPECT_EQ(t.type, std::to_string(c.type));
      EXPECT_EQ(t.objectActive, c.objectActive);
      EXPECT_EQ(t.apiCall, newTask(c.uuid, c.related, c.type, c.active).apiCall);
      EXPECT_EQ(t.cronExpression, "");
      EXPECT_EQ(t.problem, "");
    }
    // due-start matches its one service row and gives 1; due-pair matches two and gives 2.
    EXPECT_EQ(seen, c.rows) << c.uuid;
  }
}

TEST_F(StoreStatements, ANullColumnMarksOnlyItsRowUnreadable) {
  addService(*db_, "null-vm", 1);
  // The rows are written in plain SQL because the addTask fixture always binds a type and a call,
  // and here each of the two is null once.
  db_->exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES ('null-type', '{}', 1, '', 'APIGW', '', "
      "'null-vm', "
      "NULL, NOW()), ('null-call', NULL, 1, '', 'APIGW', '', 'null-vm', 1, NOW()), "
      "('null-fine', '{}', 1, '', 'APIGW', '', 'null-vm', 1, NOW())");
  std::map<std::string, std::string> problems;
  for (const auto& t : dueWithPrefix(*store_, "null-")) problems[t.taskId] = t.problem;
  // All three rows must come back: one that cannot be read is reported through `problem` and does
  // not fail the whole selection.
  EXPECT_EQ(problems.size(), 3u);
  // The problem names the column that was null, so that the bad row can be found and mended.
  EXPECT_NE(problems["null-type"].find("type"), std::string::npos);
  EXPECT_NE(problems["null-call"].find("task_apiCall"), std::string::npos);
  EXPECT_EQ(problems["null-fine"], "");
}

TEST_F(StoreStatements, PaymentSwitchesOnTheCreationTaskOfItsOwnInvoice) {
  // Three tasks, all switched off: creation (type 0) and initialization (type 1) of one invoice,
  // and the creation of another.
  for (auto [uuid, related, type] :
       {std::tuple{"mv-create", "mv-inv", 0}, std::tuple{"mv-init", "mv-inv", 1},
        std::tuple{"mv-other", "mv-inv-2", 0}})
    addTask(*db_, newTask(uuid, related, type, 0));
  // The service rows say who owns each invoice: 1001 the first, 2002 the second.
  addService(*db_, "mv-inv", -1, "1001");
  addService(*db_, "mv-inv-2", -1, "2002");
  // Gives the active flag and the related uuid as one text, such as "0 mv-inv", so one comparison
  // also shows that the task still belongs to its invoice.
  auto state = [&](const char* uuid) {
    DbRow r = db_->query("SELECT active, related_uuid FROM scheduler WHERE uuid = ?", {uuid})[0];
    return *r[0] + " " + *r[1];
  };

  // Only the owner's payment switches an order on.
  for (const char* stranger : {"2002", "", "1001x"})
    ASSERT_TRUE(store_->releaseCreationTask("mv-inv", stranger).ok());
  // 1001x is among the strangers because the database, comparing a number with text, would read it
  // as 1001. All three calls still return ok: switching on nothing is not an error.
  EXPECT_EQ(state("mv-create"), "0 mv-inv");
  ASSERT_TRUE(store_->releaseCreationTask("mv-inv", "1001").ok());
  EXPECT_EQ(state("mv-create"), "1 mv-inv");
  // A creation under way (2) is not switched back to due by a second payment.
  db_->exec("UPDATE scheduler SET active = 2 WHERE uuid = 'mv-create'");
  ASSERT_TRUE(store_->releaseCreationTask("mv-inv", "1001").ok());
  // Still 2: only a task that is switched off may be switched on, or the machine could be created
  // twice.
  EXPECT_EQ(state("mv-create"), "2 mv-inv");
  db_->exec("UPDATE scheduler SET active = 1 WHERE uuid = 'mv-create'");
  // The initialization of the paid invoice and the creation of the other one must still be off
  // after all these payments.
  EXPECT_EQ(state("mv-init"), "0 mv-inv");
  EXPECT_EQ(state("mv-other"), "0 mv-inv-2");
}

// The service row of an order as its creation leaves it: the machine's id,
// now, active 1.
void recordMachine(TestDatabase& db, const std::string& invoiceId, const std::string& vmId) {
  // The row is found by its invoice because its uuid is what changes here: until now it held the
  // invoice id, from now on the machine's.
  db.exec(
      "UPDATE service_profile SET uuid = ?, modification_date = NOW(), active = 1 "
      "WHERE related_invoice = ?",
      {vmId, invoiceId});
}

TEST_F(StoreStatements, AnOrderIsListedOnlyOnceItsMachineExists) {
  quillon::ServiceOrder order{"ord-inv", "1001", "cust-1", "cust-1-_-web",
                              "[{\"name\":\"Period\"}]"};
  ASSERT_TRUE(store_
                  ->storeOrder(placed(order, newTask("ord-c", "ord-inv", 0, 0),
                                      newTask("ord-i", "ord-inv", 1, 0)))
                  .ok());
  // The comparison of the two dates follows the table's own columns and is read as index 12 below.
  DbRow row = db_->query(
      "SELECT *, creation_date = modification_date FROM service_profile "
      "WHERE related_invoice = 'ord-inv'")[0];
  // Pairs of column index and expected text. The uuid (0) and the related invoice (10) are both
  // the invoice id, because no machine exists yet; state -1 stands at index 7.
  std::vector<std::pair<int, std::string>> want{
      {0, "ord-inv"}, {1, "1001"},         {2, "VM"},          {3, ""},         {4, "cust-1"},
      {7, "-1"},      {8, "cust-1-_-web"}, {9, order.details}, {10, "ord-inv"}, {12, "1"}};
  for (auto& [i, v] : want) EXPECT_EQ(row[i].value_or("NULL"), v) << i;

  EXPECT_TRUE(must(store_->listServices("1001")).empty());  // -1 is hidden

  // Moves the modification date back by a day. Without this the check after the update would also
  // pass if the date had not been set again.
  db_->exec(
      "UPDATE service_profile SET modification_date = NOW() - INTERVAL 1 DAY "
      "WHERE related_invoice = 'ord-inv'");
  recordMachine(*db_, "ord-inv", "ord-vm");
  EXPECT_EQ(db_->scalar("SELECT TIMESTAMPDIFF(SECOND, modification_date, NOW()) < 5 FROM "
                        "service_profile WHERE related_invoice = 'ord-inv'"),
            "1");
  auto list = must(store_->listServices("1001"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, "VM");
  // The list now shows the machine's id where the invoice id stood before.
  EXPECT_EQ(list[0].uuid, "ord-vm");
  EXPECT_EQ(list[0].active, "1");
  EXPECT_EQ(list[0].objectName, "cust-1-_-web");

  ASSERT_TRUE(store_->markSuspended("ord-vm", "1002").ok());  // not the owner
  // The call for user 1002 returned ok but must have changed nothing.
  EXPECT_EQ(must(store_->listServices("1001"))[0].active, "1");
  ASSERT_TRUE(store_->markSuspended("ord-vm", "1001").ok());
  list = must(store_->listServices("1001"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].active, "-2");  // suspended machines are still listed
}

// The user id is compared as a number, so 04242 finds the rows of 4242. Text that is not wholly a
// number finds nothing: 4242x must not be cut down to 4242, nor may abc or an empty text become 0.
TEST_F(StoreStatements, ServicesAndDetailsBelongToTheirNumericUser) {
  addService(*db_, "own-vm", 1, "4242");
  addService(*db_, "own-vm-2", 1, "4343");
  struct Case {
    const char* uid;
    size_t rows;
  } cases[] = {{"4242", 1}, {"04242", 1}, {"4343", 1}, {"abc", 0}, {"", 0}, {"4242x", 0}};
  for (const Case& c : cases) EXPECT_EQ(must(store_->listServices(c.uid)).size(), c.rows) << c.uid;

  // Builds two rows with the same uuid and user. The first is marked before the second exists; the
  // second is then picked out by the '[]' that addService gives it.
  db_->exec("UPDATE service_profile SET details = 'first' WHERE uuid = 'own-vm'");
  addService(*db_, "own-vm", 1, "4242");
  db_->exec(
      "UPDATE service_profile SET details = 'second' WHERE uuid = 'own-vm' AND "
      "details = '[]'");
  // Of two rows with the same uuid, the details of the one added later are returned.
  EXPECT_EQ(must(store_->orderDetails("own-vm", "4242")).value_or("none"), "second");
  // For another user's machine the answer is the same as for one that does not exist: no value,
  // and no error.
  EXPECT_FALSE(must(store_->orderDetails("own-vm", "4343")).has_value());
  EXPECT_FALSE(must(store_->orderDetails("no-such-vm", "4242")).has_value());
}

TEST_F(StoreStatements, QuotesAreStoredAndMatchedUnchanged) {
  // Holds a single and a double quote, a semicolon, a comment mark and a final backslash, which
  // would escape the closing quote if the text were pasted into a statement.
  const std::string odd = "o'neil\"; DROP TABLE uuid; --\\";
  // The same text serves as invoice, customer, object name and details, so each of these columns
  // has to carry it unchanged.
  quillon::ServiceOrder order{odd, "55", odd, odd, odd};
  ASSERT_TRUE(
      store_->storeOrder(placed(order, newTask(odd, odd, 1, 1), newTask(odd + "-i", odd, 1, 0)))
          .ok());
  recordMachine(*db_, odd, odd + "-vm");
  auto list = must(store_->listServices("55"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, odd + "-vm");
  EXPECT_EQ(list[0].objectName, odd);
  EXPECT_EQ(must(store_->orderDetails(odd + "-vm", "55")).value_or(""), odd);

  // It is payload and user name here, so it is both stored and, when the links are expired,
  // matched in a condition.
  std::string key = must(store_->setResetKey(odd, odd));
  EXPECT_EQ(must(store_->getResetKey(key)).user, odd);
  ASSERT_TRUE(store_->expireResetKey(odd).ok());
  EXPECT_EQ(must(store_->getResetKey(key)).user, "");

  // The creation task was stored with this uuid and active 1, so reading 0 afterwards shows that
  // the update found exactly that row.
  ASSERT_TRUE(store_->setTaskActive(odd, 0).ok());
  EXPECT_EQ(db_->scalar("SELECT active FROM scheduler WHERE uuid = ?", {odd}), "0");
  // The text names the table uuid in a DROP, so the table must still be there at the end.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        "DATABASE() AND table_name = 'uuid'"),
            "1");
}

TEST_F(StoreStatements, InvoicesAreCountedPerCustomer) {
  // cust-a has four invoices: two paid, one unpaid and one whose is_paid is null. The null one
  // counts as an invoice but not as paid, which gives 2 and 4 below.
  db_->exec(
      "INSERT INTO iaasinvoice (id, customer_id, is_paid) VALUES ('inv-1', 'cust-a', 1), ('inv-2', "
      "'cust-a', 0), "
      "('inv-3', 'cust-a', 1), ('inv-4', 'cust-b', 1), ('inv-5', 'cust-a', NULL)");
  EXPECT_EQ(must(store_->countPaidInvoices("cust-a")), 2);
  EXPECT_EQ(must(store_->countInvoices("cust-a")), 4);
  EXPECT_EQ(must(store_->countPaidInvoices("cust-b")), 1);
  // A customer without invoices is a count of 0, not an error.
  EXPECT_EQ(must(store_->countInvoices("nobody")), 0);
  EXPECT_EQ(must(store_->countPaidInvoices("")), 0);
}

}  // namespace

TEST_F(StoreStatements, OutboxRowsAreHeldByOneClaimAtATimeUntilSentOrExpired) {
  // The counts below are of the whole table, so it has to start out empty.
  db_->exec("DELETE FROM mail_outbox");
  for (int i = 0; i < 40; ++i)
    must(store_->queueMail("u" + std::to_string(i) + "@x.org", "s", "body", 3600));
  // Eight claimers at once, as eight instances would: every row is held by
  // exactly one of them.
  std::vector<std::future<std::vector<quillon::OutboxRow>>> claimers;
  // With launch::async each claimer runs on a thread of its own. A claimer can take 3 rows in each
  // of 10 rounds, so eight have room for 240 rows, far more than the 40 queued. Every round claims
  // under its own name, such as c0-0.
  for (int c = 0; c < 8; ++c)
    claimers.push_back(std::async(std::launch::async, [c] {
      std::vector<quillon::OutboxRow> mine;
      for (int round = 0; round < 10; ++round)
        for (auto& r :
             must(store_->claimMail("c" + std::to_string(c) + "-" + std::to_string(round), 3, 120)))
          mine.push_back(r);
      return mine;
    }));
  // Counts how often each id was handed out. The futures are read one after another on this
  // thread, so the map needs no lock.
  std::map<int64_t, int> held;
  for (auto& f : claimers)
    for (const auto& r : f.get()) {
      ++held[r.id];
      // Claiming is what counts an attempt, so a row taken for the first time already says 1.
      EXPECT_EQ(r.attempts, 1);
      EXPECT_EQ(r.body, "body");
    }
  EXPECT_EQ(held.size(), 40u);
  for (const auto& [id, times] : held) EXPECT_EQ(times, 1) << id;
  // All 40 rows are held for 120 seconds, so one more claimer gets nothing.
  EXPECT_TRUE(must(store_->claimMail("late", 10, 120)).empty());

  // A held row answers only its own claim; let go, it is due after its pause.
  const int64_t first = held.begin()->first;
  const std::string claim =
      *db_->query("SELECT claim FROM mail_outbox WHERE id = ?", {first})[0][0];
  // Deleting or rescheduling under the wrong claim is no error but touches nothing. This keeps a
  // sender whose lease ran out from changing a row that someone else now holds.
  must(store_->deleteMail(first, "other"));
  must(store_->rescheduleMail(first, "other", 0, "x"));
  EXPECT_EQ(
      db_->scalar("SELECT COUNT(*) FROM mail_outbox WHERE id = ? AND claim = ?", {first, claim}),
      "1");
  // A pause of 0 makes the row due at once, and the claim after it finds this row alone, with its
  // second attempt and the error text kept.
  must(store_->rescheduleMail(first, claim, 0, "421 try later"));
  std::vector<quillon::OutboxRow> again = must(store_->claimMail("again", 10, 120));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 2);
  EXPECT_EQ(again[0].lastError, "421 try later");
  // With a pause of an hour the row is held by no one and still cannot be claimed.
  must(store_->rescheduleMail(first, "again", 3600, "421 try later"));
  EXPECT_TRUE(must(store_->claimMail("too-soon", 10, 120)).empty());
  // The map is ordered by id, so this is the row with the highest id and not `first`. It is
  // deleted under its real claim, which leaves 39 of 40.
  must(store_->deleteMail(
      held.rbegin()->first,
      *db_->query("SELECT claim FROM mail_outbox WHERE id = ?", {held.rbegin()->first})[0][0]));
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM mail_outbox"), "39");

  // A lease that ran out makes the row anyone's again; an expired row is
  // taken out once, and only when no one holds it.
  db_->exec("UPDATE mail_outbox SET claimed_until = NOW() - INTERVAL 1 SECOND WHERE id <> ?",
            {first});
  // 39 rows are left, and `first` is still in its pause, so 38 can be claimed. They are now held
  // again, for 120 seconds.
  EXPECT_EQ(must(store_->claimMail("after-lease", 100, 120)).size(), 38u);
  db_->exec("UPDATE mail_outbox SET expires_at = NOW() - INTERVAL 1 SECOND");
  // All 39 rows are past their expiry, but 38 are held. Only `first` is free: its pause keeps it
  // from being claimed, not from being taken out as expired.
  std::vector<quillon::OutboxRow> unheld = must(store_->takeExpiredMail("sweep", 100));
  ASSERT_EQ(unheld.size(), 1u);  // the others are still held
  EXPECT_EQ(unheld[0].id, first);
  // Lets go of the 38 held rows at once, as if every lease had ended.
  db_->exec("UPDATE mail_outbox SET claimed_until = NULL");
  // An expired row is no longer given out for sending, even when no one holds it.
  EXPECT_TRUE(must(store_->claimMail("expired", 100, 120)).empty());
  EXPECT_EQ(must(store_->takeExpiredMail("sweep-2", 100)).size(), 38u);
  // Nothing comes back a second time, and the final count shows that the rows were removed, not
  // just marked.
  EXPECT_TRUE(must(store_->takeExpiredMail("sweep-3", 100)).empty());
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM mail_outbox"), "0");
}
