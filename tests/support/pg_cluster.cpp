/*
 * Brings up a private PostgreSQL server by running its own command-line programs, and keeps track
 * of the ODBC driver's log files. start() goes through initialise(), which makes the folder,
 * launches the watchdog and runs initdb, then startServer(), then psql for the role and database.
 * The server programs run through runAsOwner(), which leaves the reason of a failure in error_.
 * folder_, port_ and running_ carry the state from step to step, and stopAndRemove() uses them to
 * take everything down again.
 */
#include "pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "process.h"

namespace {

constexpr const char* kSuperuser = "flashtool";
constexpr int kStartTries = 3;

bool isExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// The bin folder of the newest PostgreSQL installed the Debian way; "" if none.
std::string serverBinFolder() {
  glob_t found;
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
    int bestVersion = -1;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      std::string path = found.gl_pathv[i];
      std::string bin = path.substr(0, path.size() - std::string("/initdb").size());
      // atoi stops at the slash after the number, so /usr/lib/postgresql/16/bin gives 16.
      // Comparing numbers matters because glob sorts as text, where 9 comes after 10.
      int version = std::atoi(bin.c_str() + std::string("/usr/lib/postgresql/").size());
      if (version > bestVersion && isExecutable(bin + "/pg_ctl") && isExecutable(bin + "/psql")) {
        bestVersion = version;
        best = bin;
      }
    }
  }
  globfree(&found);
  return best;
}

// A port of 127.0.0.1 that nothing listens on at the moment (the kernel's pick).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port is still 0 here, which makes bind pick a free one; getsockname then tells which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// 24 hex digits from the kernel's random source.
std::string randomPassword() {
  unsigned char bytes[12] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) bytes[0] ^= 0x5a;
    close(fd);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", so 12 bytes give 24 digits.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string quoteSql(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace

bool PgCluster::installed() {
  return !serverBinFolder().empty();
}

std::string PgCluster::missingText() {
  return "PostgreSQL's server programs are not installed (/usr/lib/postgresql/*/bin/initdb, "
         "pg_ctl, psql): run scripts/setup.sh";
}

PgCluster::~PgCluster() {
  stopAndRemove();
}

bool PgCluster::runAsOwner(const std::vector<std::string>& argv, const std::string& input,
                           std::string* output, int timeoutMs) {
  std::vector<std::string> full;
  // The -- ends runuser's own options, so that flags in argv reach the program itself.
  if (geteuid() == 0) full = {"runuser", "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessOptions options;
  options.stdinData = input;
  options.timeoutMs = timeoutMs;
  // The server's messages in English whatever the machine's language.
  options.env = {"LC_ALL=C", "LANG=C"};
  ProcessResult result = runProcess(full, options);
  // Handed over before the exit code is checked, so a caller also gets what a failed command
  // printed.
  if (output) *output = result.out;
  if (result.exitCode == 0) return true;
  error_ = argv[0] + " failed (exit " + std::to_string(result.exitCode) +
           (result.timedOut ? ", time limit" : "") + "): " + result.err + result.out;
  return false;
}

bool PgCluster::initialise() {
  bin_ = serverBinFolder();
  if (bin_.empty()) {
    error_ = missingText();
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/flashtool-pg-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error_ = "cannot make a folder for the cluster from " + pattern;
    return false;
  }
  folder_ = buffer.data();
  // Needs folder_ set, and comes before initdb so that a test dying during the slow steps below
  // still leaves no folder behind.
  startWatchdog();
  password_ = randomPassword();
  // initdb takes the superuser's password from this file. It differs from password_, which belongs
  // to the test role, and is not kept in a member: superuserSql() uses the socket, where none is
  // asked for.
  std::string superPasswordFile = folder_ + "/superuser-password";
  if (!writeFile(superPasswordFile, randomPassword() + "\n")) {
    error_ = "cannot write " + superPasswordFile;
    return false;
  }
  // mkdtemp gives the folder to root with mode 0700, so the postgres user could neither enter it
  // nor read the password file without the chown.
  if (geteuid() == 0) {
    passwd* owner = getpwnam("postgres");
    if (!owner) {
      error_ = "running as root, but there is no postgres user to own the cluster";
      return false;
    }
    if (chown(folder_.c_str(), owner->pw_uid, owner->pw_gid) != 0 ||
        chown(superPasswordFile.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      error_ = "cannot give " + folder_ + " to the postgres user";
      return false;
    }
  }
  return runAsOwner(
      {bin_ + "/initdb", "-D", folder_ + "/data", "-U", kSuperuser, "--pwfile=" + superPasswordFile,
       "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"},
      "", nullptr, 120000);
}

bool PgCluster::startServer() {
  // -c settings: TCP on loopback only, the socket in our folder, no fsync (a
  // test's data need not survive the machine).
  std::string settings = "-p " + std::to_string(port_) + " -k " + folder_ +
                         " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
  // -w returns only once the server accepts connections. pg_ctl gives up after 60 s, before the 90
  // s limit of runProcess, so its own message gets into error_.
  if (!runAsOwner({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w",
                   "-t", "60", "-o", settings, "start"},
                  "", nullptr, 90000)) {
    error_ += " server log: " + readFile(folder_ + "/server.log");
    return false;
  }
  running_ = true;
  return true;
}

bool PgCluster::start() {
  if (!initialise()) return false;
  bool started = false;
  for (int attempt = 0; attempt < kStartTries && !started; ++attempt) {
    // Another process may take the port between our look and the server's bind.
    port_ = freePort();
    // A failed freePort() gives 0 and uses up one of the tries.
    started = port_ != 0 && startServer();
  }
  if (!started) return false;
  // Only the password is quoted; role_ and database_ go in as bare identifiers and must stay plain
  // lower-case names. psql sends the two statements separately, which matters because CREATE
  // DATABASE cannot run inside a transaction block.
  return superuserSql("CREATE ROLE " + role_ + " LOGIN PASSWORD " + quoteSql(password_) +
                      ";\nCREATE DATABASE " + database_ + " OWNER " + role_ + ";\n");
}

bool PgCluster::stopServer() {
  // An immediate stop skips the shutdown checkpoint, so the next start goes through crash
  // recovery. If it fails, running_ stays true and stopAndRemove() tries again.
  if (!runAsOwner({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"}, "",
                  nullptr, 60000))
    return false;
  running_ = false;
  return true;
}

// Reuses port_ and the data folder, so connection strings handed out earlier stay valid. The
// server must have been stopped before.
bool PgCluster::restart() {
  return startServer();
}

// A -h value that begins with a slash is taken as the socket's folder. -A and -t leave bare rows,
// so SELECT 1 outputs just "1" and a newline. Without ON_ERROR_STOP psql would carry on after a
// failed statement and still exit with 0.
bool PgCluster::superuserSql(const std::string& sql, std::string* output) {
  return runAsOwner(
      {bin_ + "/psql", "-X", "-q", "-A", "-t", "-h", folder_, "-p", std::to_string(port_), "-U",
       kSuperuser, "-d", "postgres", "-v", "ON_ERROR_STOP=1"},
      sql, output, 60000);
}

std::string PgCluster::connectionString() const {
  return connectionString(password_);
}

std::string PgCluster::connectionString(const std::string& password) const {
  return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port_) +
         ";Database=" + database_ + ";UID=" + role_ + ";PWD=" + password;
}

// A detached process (reparented to init, out of our process group, so a time
// limit's kill of the test does not take it along) that waits for the end of a
// pipe only we hold: when this process ends, however it ends, the watchdog stops
// the server and removes the folder.
void PgCluster::startWatchdog() {
  int fds[2];
  // Close-on-exec keeps the write end out of the server and other programs started later; a copy
  // held there would keep the watchdog's cat waiting after this process has ended.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string pgCtl = serverBinFolder() + "/pg_ctl";
  std::string script = "cat >/dev/null; ";
  if (geteuid() == 0) script += "runuser -u postgres -- ";
  // The paths arrive as $1 and $2, so the shell does not parse their characters. The semicolon
  // lets rm run even when there was no server to stop.
  script += "\"$1\" -D \"$2/data\" -m immediate -w stop >/dev/null 2>&1; rm -rf \"$2\"";
  // Everything the child needs is made before fork: it only calls async-signal-safe
  // functions until exec.
  const char* argv[] = {"/bin/sh",       "-c",   script.c_str(), "pg-watchdog", pgCtl.c_str(),
                        folder_.c_str(), nullptr};
  pid_t child = fork();
  if (child == 0) {
    // The second fork lets the middle child exit at once: the waitpid below returns quickly, and
    // init inherits the watchdog.
    if (fork() == 0) {
      setsid();
      int devNull = open("/dev/null", O_RDWR);
      // dup2 clears close-on-exec on the copy, so descriptor 0 survives the exec while both
      // original pipe ends close.
      dup2(fds[0], 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
      execv("/bin/sh", const_cast<char* const*>(argv));
    }
    // _exit, not exit, so that the test's buffered output is not flushed twice and its exit
    // handlers do not run here. A failed execv ends here too.
    _exit(0);
  }
  close(fds[0]);
  if (child > 0) {
    waitpid(child, nullptr, 0);
    watchdogPipe_ = fds[1];
  } else {
    close(fds[1]);
  }
}

void PgCluster::stopAndRemove() {
  // The server stops before its files go, and the pipe closes last, so that the watchdog wakes to
  // find nothing left to do. On a cluster never started, or already removed, none of the steps
  // applies.
  if (running_) stopServer();
  if (!folder_.empty()) runProcess({"rm", "-rf", folder_});
  if (watchdogPipe_ >= 0) close(watchdogPipe_);
  watchdogPipe_ = -1;
  folder_.clear();
}

namespace {

std::vector<std::string> driverLogFiles() {
  std::vector<std::string> logs;
  glob_t found;
  if (glob("/tmp/psqlodbc_*.log", 0, nullptr, &found) == 0)
    logs.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  return logs;
}

}  // namespace

DriverLogs::DriverLogs() : before_(driverLogFiles()) {}

DriverLogs::~DriverLogs() {
  for (const std::string& log : ownFresh()) unlink(log.c_str());
}

std::vector<std::string> DriverLogs::fresh() const {
  std::vector<std::string> logs;
  // Logs are compared by path, so an older log that merely grew is not fresh.
  for (const std::string& log : driverLogFiles())
    if (std::find(before_.begin(), before_.end(), log) == before_.end()) logs.push_back(log);
  return logs;
}

std::vector<std::string> DriverLogs::ownFresh() const {
  std::vector<std::string> logs;
  for (const std::string& log : fresh()) {
    struct stat info;
    // A log that vanished since the glob fails stat and is left out.
    if (stat(log.c_str(), &info) == 0 && info.st_uid == geteuid()) logs.push_back(log);
  }
  return logs;
}
