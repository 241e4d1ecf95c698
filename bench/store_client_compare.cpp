// Why the store talks to the MySQL client library itself: the same insert
// as POST "/uuidgen" makes, over 64 connections, once through POCO Data
// (a Session per connection, `use` bindings) and once through the client
// library with one prepared statement kept per connection, as src/store/
// does. Usage (password in $MYSQL_PWD):
//   store_client_compare HOST PORT USER DB SECONDS
// Prints "poco <inserts/s> <errors>" and "client <inserts/s> <errors>".
#include <Poco/Data/MySQL/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/UUIDGenerator.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/mysql_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `insert` on 64 threads, each with its own connection from `open`;
// one second of warm-up, then `seconds` counted.
template <class Open>
void measure(const char* name, int seconds, Open open) {
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<long> done{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      auto insert = open();
      if (!insert) {
        ++errors;
        return;
      }
      while (!stop) {
        std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        bool ok = insert(id);
        if (counting) ++(ok ? done : errors);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto start = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%s %.0f %ld\n", name, static_cast<double>(done) / took, errors.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER DB SECONDS\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], port = argv[2], user = argv[3], db = argv[4];
  const int seconds = std::atoi(argv[5]);
  const char* pwd = std::getenv("MYSQL_PWD");
  const std::string pass = pwd ? pwd : "";
  const std::string resource = "bench-compare";

  Poco::Data::MySQL::Connector::registerConnector();
  measure("poco", seconds, [&]() -> std::function<bool(const std::string&)> {
    try {
      auto s = std::make_shared<Poco::Data::Session>(
          "MySQL", "host=" + host + ";port=" + port + ";db=" + db + ";user=" + user +
                       ";password=" + pass + ";character-set=utf8mb4");
      return [s, resource](const std::string& id) {
        using namespace Poco::Data::Keywords;
        try {
          std::string u = id, r = resource;
          *s << "INSERT INTO uuid (uuid, resource, creation_date) VALUES (?, ?, NOW())", use(u),
              use(r), now;
          return true;
        } catch (const Poco::Exception&) {
          return false;
        }
      };
    } catch (const Poco::Exception&) {
      return nullptr;
    }
  });

  measure("client", seconds, [&]() -> std::function<bool(const std::string&)> {
    quillon::mysql::ConnectOptions o;
    o.host = host;
    o.port = static_cast<unsigned>(std::atoi(port.c_str()));
    o.user = user;
    o.password = pass;
    o.database = db;
    auto c = quillon::mysql::Connection::open(o);
    if (!c) return nullptr;
    std::shared_ptr<quillon::mysql::Connection> conn = std::move(c).value();
    return [conn, resource](const std::string& id) {
      return conn
          ->execute("INSERT INTO uuid (uuid, resource, creation_date) VALUES (?, ?, NOW())",
                    {id, resource})
          .ok();
    };
  });
  return 0;
}
