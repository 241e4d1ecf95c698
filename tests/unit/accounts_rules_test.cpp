// The pure parts of the account routes and key pairs: the password expiry
// date in local time, and where a key pair's files go and what a failure
// to make them reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "auth/key_pair.h"
#include "routes/accounts.h"
#include "support/harness.h"

namespace {

std::time_t utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    const char* old = std::getenv("TZ");
    old_ = old ? old : "";
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST(PasswordExpiry, SixtyCalendarDaysAheadInLocalTime) {
  struct Case {
    const char* zone;
    std::time_t arrival;
    const char* date;
  } cases[] = {
      {"UTC", utc(2026, 12, 19, 12, 0), "2027-02-17Z"},
      {"UTC", utc(2028, 1, 1, 0, 0), "2028-03-01Z"},  // across a leap day
      // 23:30 UTC is already the next day in Berlin, and summer time starts
      // within the 60 days.
      {"Europe/Berlin", utc(2027, 2, 28, 23, 30), "2027-04-30Z"},
      {"America/New_York", utc(2027, 1, 1, 3, 0), "2027-03-01Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    LocalZone zone(c.zone);
    EXPECT_EQ(quillon::passwordExpiryDate(c.arrival), c.date);
  }
}

TEST(KeyPairFiles, FreshPrivateFilesOrOneLinePerFailedStep) {
  quillon::KeyPairPem pem{"private text\n", "public text\n"};
  const std::string dir = qtest::tempDir("keyfiles");
  quillon::KeyPairFiles f = quillon::saveKeyPair(dir, pem);  // no final "/"
  EXPECT_TRUE(f.problems.empty());
  EXPECT_EQ(f.privatePath.rfind(dir + "/", 0), 0u);
  EXPECT_EQ(f.privatePath.substr(f.privatePath.size() - 12), "-private.pem");
  EXPECT_EQ(f.publicPath, f.privatePath.substr(0, f.privatePath.size() - 12) + "-public.pem");
  EXPECT_EQ(qtest::readFile(f.privatePath), pem.privatePem);
  EXPECT_EQ(qtest::readFile(f.publicPath), pem.publicPem);
  struct stat st {};
  ASSERT_EQ(stat(f.privatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  quillon::KeyPairFiles g = quillon::saveKeyPair(dir + "/", pem);
  EXPECT_NE(g.privatePath, f.privatePath);

  quillon::KeyPairFiles missing = quillon::saveKeyPair(dir + "/no/such/dir", pem);
  ASSERT_EQ(missing.problems.size(), 2u);
  EXPECT_EQ(missing.problems[0], "error when create private.pem: No such file or directory ");
  EXPECT_EQ(missing.problems[1], "error when create public.pem: No such file or directory ");
}
