// A syslog sink for load runs: receives datagrams on a Unix socket and
// drops them, counting, so that the sink is not what sets the pace.
// Usage: syslog_sink PATH   (prints the count on SIGTERM/SIGINT)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static volatile sig_atomic_t stop = 0;
static void onSignal(int) { stop = 1; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unlink(argv[1]);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, argv[1], sizeof(a.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[8192];
  unsigned long long count = 0;
  while (!stop) {
    if (recv(fd, buf, sizeof(buf), 0) > 0) ++count;
  }
  std::printf("%llu records\n", count);
  unlink(argv[1]);
  return 0;
}
