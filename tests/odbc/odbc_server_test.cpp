// The ODBC connection against a real PostgreSQL server (a throw-away cluster per
// test), through Debian's psqlODBC driver: natively through unixODBC, and the
// Windows build under Wine, whose odbc32 hands the calls to the host's unixODBC.
// Both builds run the same scenarios (odbc_probe) and must print the same lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "round_trip_counter.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/wine.h"

namespace {

struct Build {
  const char* name;
  bool windows;
};

std::string windowsProbe() {
  std::string path = wine::windowsBuildDir() + "/tests/odbc/win/odbc_probe.exe";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of the first "key value" line; "<no KEY line>" when there is none.
std::string valueOf(const std::string& text, const std::string& key) {
  for (const std::string& line : linesOf(text))
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  return "<no " + key + " line>";
}

// A socket that listens on 127.0.0.1 and never accepts: a client's TCP connect
// succeeds (the kernel completes it) and then hears nothing, as from a server
// that has hung or a firewall that swallows packets after the handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 that refuses connections: bound (so no one else takes it)
// but not listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class OdbcServer : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    if (GetParam().windows) {
      std::string why;
      if (wine::loader().empty())
        why = "Wine is not installed";
      else if (windowsProbe().empty())
        why =
            "the Windows build has no tests/odbc/win/odbc_probe.exe (cmake --build --preset "
            "windows)";
      else if (!wine::ensurePrefix())
        why = "the Wine prefix cannot be made";
      if (!why.empty()) {
        if (wine::required()) FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
  }

  // Runs the probe of this build; a failure to start or a time limit fails the test.
  ProcessResult probe(const std::vector<std::string>& args, int timeoutMs = 60000) {
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    ProcessResult result;
    if (GetParam().windows) {
      result = wine::run(windowsProbe(), args, options);
    } else {
      std::vector<std::string> argv = {ODBC_PROBE};
      argv.insert(argv.end(), args.begin(), args.end());
      result = runProcess(argv, options);
    }
    EXPECT_FALSE(result.timedOut) << "odbc_probe " << args[0] << " ran into its time limit";
    return result;
  }

  std::string connectionTo(int port, const std::string& password) const {
    return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port) +
           ";Database=" + cluster_.database() + ";UID=" + cluster_.role() + ";PWD=" + password;
  }

  PgCluster cluster_;
};

const Build kBuilds[] = {{"native", false}, {"windows", true}};

INSTANTIATE_TEST_SUITE_P(Builds, OdbcServer, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(OdbcServer, Explore) {
  ProcessResult r = probe({"basics", cluster_.connectionString()});
  std::fprintf(stderr, "basics exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
  r = probe({"lock", cluster_.connectionString(), "42"});
  std::fprintf(stderr, "lock exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
  r = probe({"terminate", cluster_.connectionString()});
  std::fprintf(stderr, "terminate exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
  r = probe({"connect", cluster_.connectionString("wrong-pass-1234"), "5"});
  std::fprintf(stderr, "wrongpw exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
  ClosedPort closed;
  r = probe({"connect", connectionTo(closed.port(), "x"), "3"});
  std::fprintf(stderr, "closed exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
  SilentListener silent;
  r = probe({"connect", connectionTo(silent.port(), "x"), "2"});
  std::fprintf(stderr, "silent exit %d\n%s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
}

}  // namespace
