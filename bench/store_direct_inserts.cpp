// The reference of bench/store-load: the inserts POST "/uuidgen" makes,
// sent straight to the database by one prepared statement per connection,
// with a fresh identifier each. Usage:
//   store_direct_inserts HOST PORT USER DB SECONDS CONNECTIONS   (password in $MYSQL_PWD)
// Prints "inserts/s errors".
#include <Poco/UUIDGenerator.h>
#include <mysql/mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Measures how many inserts per second the database takes over a given number of connections. Each
// thread owns one connection and one prepared statement and inserts until stop is set; the threads
// share two flags and two counters, which are atomic. The main thread keeps the time: one second
// of warm-up, counting on for the given seconds, counting off, then stop. It reads the counters
// after the joins, when no thread can still change them.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER DB SECONDS CONNECTIONS\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], user = argv[3], db = argv[4];
  const unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
  const int seconds = std::atoi(argv[5]), connections = std::atoi(argv[6]);
  const char* pwd = std::getenv("MYSQL_PWD");
  const std::string pass = pwd ? pwd : "";
  // Runs before any thread starts: the library's set-up, which mysql_init would otherwise trigger,
  // is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  std::atomic<bool> counting{false}, stop{false};
  std::atomic<long> done{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      MYSQL* m = mysql_init(nullptr);
      if (!mysql_real_connect(m, host.c_str(), user.c_str(), pass.c_str(), db.c_str(), port,
                              nullptr, 0)) {
        ++errors;
        return;
      }
      mysql_set_character_set(m, "utf8mb4");
      MYSQL_STMT* st = mysql_stmt_init(m);
      const char* sql = "INSERT INTO uuid (uuid, resource, creation_date) VALUES (?, ?, NOW())";
      if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) {
        ++errors;
        return;
      }
      const std::string resource = "bench-direct";
      while (!stop) {
        std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        MYSQL_BIND b[2];
        std::memset(b, 0, sizeof(b));
        // The binds hold pointers to these lengths and to the strings, so both must live until
        // mysql_stmt_execute returns.
        unsigned long l0 = id.size(), l1 = resource.size();
        b[0].buffer_type = MYSQL_TYPE_STRING;
        b[0].buffer = id.data();
        b[0].buffer_length = l0;
        b[0].length = &l0;
        b[1].buffer_type = MYSQL_TYPE_STRING;
        b[1].buffer = const_cast<char*>(resource.data());
        b[1].buffer_length = l1;
        b[1].length = &l1;
        bool ok = mysql_stmt_bind_param(st, b) == 0 && mysql_stmt_execute(st) == 0;
        // Tested after the insert, so warm-up rows reach the table but not the result.
        if (!counting) continue;
        if (ok)
          ++done;
        else
          ++errors;
      }
      mysql_stmt_close(st);
      mysql_close(m);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up, not counted
  auto start = std::chrono::steady_clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  // The sleep may overrun, so the rate uses the measured time: 5000 inserts in 2.5 s print as
  // 2000.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%.0f %ld\n", static_cast<double>(done) / took, errors.load());
  return 0;
}
