// A factory's setup on a throw-away PostgreSQL server, end to end on both builds:
// a job file that pins the server database (reached through a DSN and the
// driver's password file, so that no password is written anywhere), and the
// administrator's SQL taken from the README as it stands, giving the benches' role
// what a whole job and every query command need and no right to make or drop
// tables.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/text.h"

namespace {

using namespace station_test;

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string randomPassword() {
  std::random_device random;
  std::string password = "pw";
  for (int i = 0; i < 16; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  return password;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The ```sql blocks of the README's paragraph that begins with heading, up to the
// next paragraph heading ("**...**" at a line's start).
std::vector<std::string> readmeSqlBlocks(const std::string& heading) {
  const std::string readme = readFile(std::string(FLASHTOOL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  size_t at = readme.find("\n" + heading);
  if (at == std::string::npos) return blocks;
  const size_t end = readme.find("\n**", at + 1);
  const std::string open = "\n```sql\n", close = "\n```\n";
  for (at = readme.find(open, at); at != std::string::npos && at < end;
       at = readme.find(open, at)) {
    const size_t body = at + open.size(), stop = readme.find(close, body);
    if (stop == std::string::npos) break;
    blocks.push_back(readme.substr(body, stop - body + 1));
    at = stop;
  }
  return blocks;
}

// The same from the man page: its literal blocks (".nf" ".ft CR" ... ".ft" ".fi")
// under the subsection heading, with roff's escapes read back.
std::vector<std::string> manPageSqlBlocks(const std::string& heading) {
  const std::string page = readFile(std::string(FLASHTOOL_SOURCE_DIR) + "/docs/readerflash.1");
  std::vector<std::string> blocks;
  size_t at = page.find("\n.SS " + heading + "\n");
  if (at == std::string::npos) return blocks;
  const size_t end = page.find("\n.S", at + 1);
  const std::string open = "\n.nf\n.ft CR\n", close = ".ft\n.fi\n";
  for (at = page.find(open, at); at != std::string::npos && at < end; at = page.find(open, at)) {
    const size_t body = at + open.size(), stop = page.find(close, body);
    if (stop == std::string::npos) break;
    std::string block = page.substr(body, stop - body);
    replaceAll(block, "\\e", "\\");
    replaceAll(block, "\\-", "-");
    blocks.push_back(block);
    at = stop;
  }
  return blocks;
}

class FactorySetupE2e : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
    secrets_.push_back(cluster_.password());
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < 2; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  }
  // readerflash with args and env; line ends as on POSIX. Natively the default
  // database's folder is the test's own.
  ProcessResult station(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    ProcessOptions options;
    options.env = env;
    options.env.push_back("XDG_DATA_HOME=" + dir_ + "/data");
    ProcessResult r = runStation(build(), args, options);
    r.out = plainLineEnds(r.out);
    r.err = plainLineEnds(r.err);
    return r;
  }
  // ODBC as a role with its password, over TCP to the cluster.
  std::string connection(const std::string& database, const std::string& role,
                         const std::string& password) const {
    return "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
           std::to_string(cluster_.port()) + ";Database=" + database + ";UID=" + role +
           ";PWD=" + password;
  }
  // psql as role (trusted on the cluster's socket; "" the superuser) in database.
  bool sqlAs(const std::string& role, const std::string& database, const std::string& query,
             std::string* out = nullptr) {
    return cluster_.superuserSql(
        "\\c " + database + (role.empty() ? "" : " " + role) + "\n" + query, out);
  }
  std::string sql(const std::string& database, const std::string& query) {
    std::string out;
    EXPECT_TRUE(sqlAs("", database, query, &out)) << cluster_.error();
    return out;
  }
  void expectAbsent(const ProcessResult& r, const std::string& secret) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  std::vector<std::string> flashArgs(std::vector<std::string> args) {
    args.insert(args.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return args;
  }

  // The driver's logs of the test's own programs hold none of its passwords, and go
  // with it.
  void TearDown() override {
    for (const std::string& log : driverLogs_.ownFresh()) {
      const std::string text = readFile(log);
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << log;
      }
    }
  }

  PgCluster cluster_;
  std::vector<std::string> secrets_;  // the passwords of the test's roles
  DriverLogs driverLogs_;             // from before the test's programs, removed with it
};

// The engineer saves a job with the factory's DSN; the operator runs it with no --db
// and cannot send its records elsewhere; a password never gets into a job file.
TEST_P(FactorySetupE2e, AJobFilePinsTheServerDatabaseItWasSavedWith) {
  const std::string withPassword = "odbc:" + cluster_.connectionString();
  ASSERT_EQ(station({"--db", withPassword, "--create-database"}).exitCode, 0);
  // The DSN and the driver's password file, as the README sets a bench up.
  const std::string port = std::to_string(cluster_.port());
  ASSERT_TRUE(writeFile(dir_ + "/odbc.ini",
                        "[factory]\nDriver = PostgreSQL Unicode\n"
                        "Servername = 127.0.0.1\nPort = " +
                            port + "\nDatabase = " + cluster_.database() +
                            "\nUsername = " + cluster_.role() + "\n"));
  ASSERT_TRUE(writeFile(dir_ + "/pgpass", "127.0.0.1:" + port + ":*:" + cluster_.role() + ":" +
                                              cluster_.password() + "\n"));
  ASSERT_EQ(chmod((dir_ + "/pgpass").c_str(), 0600), 0);
  const std::vector<std::string> env = {"ODBCINI=" + dir_ + "/odbc.ini",
                                        "PGPASSFILE=" + dir_ + "/pgpass"};

  // A --db with a password is not written into the job file: saved unpinned, as
  // before, with a note on how to pin it.
  std::vector<std::string> save = flashArgs({"--db", withPassword, "--serials", "700-799",
                                             "--save-job", path("job.toml"), ports_[0]->name()});
  ProcessResult unpinned = station(save, env);
  EXPECT_EQ(unpinned.exitCode, 0) << unpinned.out << unpinned.err;
  EXPECT_NE(unpinned.err.find("the job file does not name the server database: --db holds a "
                              "password"),
            std::string::npos)
      << unpinned.err;
  EXPECT_EQ(lineCount(unpinned.err), 1u) << unpinned.err;
  expectAbsent(unpinned, cluster_.password());
  EXPECT_EQ(readFile(dir_ + "/job.toml").find(cluster_.password()), std::string::npos);
  EXPECT_EQ(readFile(dir_ + "/job.toml").find("\ndb = "), std::string::npos);

  save[1] = "odbc:DSN=factory";
  ProcessResult saved = station(save, env);
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  EXPECT_NE(saved.out.find("its records in the run database 'DSN=factory' only, serial numbers "
                           "700-799 from it"),
            std::string::npos)
      << saved.out;
  std::string identity = sql(cluster_.database(), "SELECT identity FROM database_identity;");
  ASSERT_GT(identity.size(), 1u);
  identity.pop_back();
  const std::string text = readFile(dir_ + "/job.toml");
  EXPECT_NE(text.find("\ndb = 'odbc:DSN=factory'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndatabase = '" + identity + "'\n"), std::string::npos) << text;

  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  // Another database named with --db: refused before anything runs, and not made.
  ProcessResult elsewhere =
      station({"--job", path("job.toml"), "--db", path("bench.db"), ports_[0]->name()}, env);
  EXPECT_EQ(elsewhere.exitCode, 2) << elsewhere.out << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("keeps its records in odbc:DSN=factory, and no other: leave --db "
                               "out"),
            std::string::npos)
      << elsewhere.err;
  EXPECT_EQ(lineCount(elsewhere.err), 1u) << elsewhere.err;
  EXPECT_FALSE(fileExists(dir_ + "/bench.db"));
  // A job file edited to carry the password: refused, and the password not shown.
  std::string edited = text;
  replaceAll(edited, "'odbc:DSN=factory'", "'" + withPassword + "'");
  ASSERT_TRUE(writeFile(dir_ + "/edited.toml", edited));
  ProcessResult secret = station({"--job", path("edited.toml"), ports_[0]->name()}, env);
  EXPECT_EQ(secret.exitCode, 2) << secret.out << secret.err;
  EXPECT_NE(secret.err.find("'db' holds a password (odbc:Driver="), std::string::npos)
      << secret.err;
  expectAbsent(secret, cluster_.password());

  // Run as the operator runs it: no --db.
  ProcessResult ran = station({"--job", path("job.toml"), ports_[0]->name()}, env);
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_EQ(serialOf(*sims[0]), 700u);
  EXPECT_EQ(sql(cluster_.database(), "SELECT state FROM serials WHERE number = 700;"), "used\n");
  // The job's hash, kept with its run, is that of the whole file, db included.
  EXPECT_EQ(sql(cluster_.database(), "SELECT job_sha256 FROM runs;"),
            sha256sum(dir_ + "/job.toml") + "\n");
  if (build() == Build::Native) {
    EXPECT_FALSE(fileExists(dir_ + "/data/readerflash/runs.db"));  // no bench database made
  }

  // On a bench whose DSN reaches another factory database, the range is refused
  // there, pointing at the DSN.
  sql("postgres", "CREATE DATABASE elsewhere OWNER " + cluster_.role() + ";");
  std::string other = withPassword;
  replaceAll(other, "Database=" + cluster_.database() + ";", "Database=elsewhere;");
  ASSERT_EQ(station({"--db", other, "--create-database"}).exitCode, 0);
  std::string ini = readFile(dir_ + "/odbc.ini");
  replaceAll(ini, "Database = " + cluster_.database(), "Database = elsewhere");
  ASSERT_TRUE(writeFile(dir_ + "/odbc.ini", ini));
  sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessResult otherBench = station({"--job", path("job.toml"), ports_[0]->name()}, env);
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(otherBench.exitCode, 2) << otherBench.out << otherBench.err;
  EXPECT_NE(otherBench.err.find("the job's serial range 700-799 belongs to another run database, "
                                "not 'DSN=factory', which the job file's db reaches on this "
                                "bench: make it reach the database the job was saved with"),
            std::string::npos)
      << otherBench.err;
  EXPECT_EQ(lineCount(otherBench.err), 1u) << otherBench.err;
  EXPECT_EQ(serialOf(*sims[0]), 70001u);
}

// The README's SQL for the administrator, run as it stands: the benches' role runs a
// whole job and every query command, and may neither make nor drop a table.
TEST_P(FactorySetupE2e, TheReadmesRoleSqlGivesTheBenchesWhatTheyNeedAndNoDdl) {
  std::vector<std::string> blocks = readmeSqlBlocks("**The administrator's steps, once.**");
  ASSERT_EQ(blocks.size(), 2u) << "the README's SQL of the administrator's steps";
  EXPECT_EQ(manPageSqlBlocks("The administrator's steps, once"), blocks)
      << "the man page shows the README's SQL";
  const std::string adminPassword = randomPassword(), benchPassword = randomPassword();
  secrets_.insert(secrets_.end(), {adminPassword, benchPassword});
  replaceAll(blocks[0], "'<admin password>'", "'" + adminPassword + "'");
  replaceAll(blocks[0], "'<bench password>'", "'" + benchPassword + "'");
  ASSERT_NE(blocks[0].find(benchPassword), std::string::npos) << blocks[0];
  ASSERT_TRUE(cluster_.superuserSql(blocks[0])) << cluster_.error() << "\n" << blocks[0];
  const std::string admin = connection("factory", "flash_admin", adminPassword);
  const std::string bench = connection("factory", "flash_bench", benchPassword);

  // A bench's role may not make the tables: one line, no password.
  ProcessResult early = station({"--db", bench, "--create-database"});
  EXPECT_EQ(early.exitCode, 2) << early.out << early.err;
  EXPECT_NE(early.err.find("this role may not create tables there"), std::string::npos)
      << early.err;
  EXPECT_EQ(lineCount(early.err), 1u) << early.err;
  expectAbsent(early, benchPassword);
  ProcessResult made = station({"--db", admin, "--create-database"});
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  ASSERT_TRUE(sqlAs("flash_admin", "factory", blocks[1])) << cluster_.error() << "\n" << blocks[1];

  // A bench's own history to import, then a whole job as the benches' role.
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessResult local =
      station(flashArgs({"--db", path("bench.db"), "--serials", "900-909", ports_[3]->name()}));
  ASSERT_EQ(local.exitCode, 0) << local.out << local.err;
  std::vector<std::string> readers = {"--db", bench, "--serials", "1-100"};
  for (int i = 0; i < 3; ++i) readers.push_back(ports_[i]->name());
  ProcessResult job = station(flashArgs(readers));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(job.exitCode, 0) << job.out << job.err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serialOf(*sims[i]), static_cast<uint32_t>(i + 1));

  struct Query {
    std::vector<std::string> args;
    std::string expected;  // a line of its output
  };
  const std::vector<Query> queries = {
      {{"--serials-status"}, "Serial range 1-100: 3 used, 0 void, 0 reserved, next free: 4"},
      {{"--history", "2"}, ports_[1]->name() + "  serial 2  ok"},
      {{"--export", path("runs.csv")}, "Wrote 3 runs to " + path("runs.csv") + "."},
      {{"--import-history", path("bench.db")}, "Imported 1 jobs, 1 runs and 1 serial numbers"},
      {{"--history", "900"}, ports_[3]->name() + "  serial 900  ok"},
      {{"--create-database"}, "already holds readerflash's tables"},
  };
  for (const Query& q : queries) {
    std::vector<std::string> args = {"--db", bench};
    args.insert(args.end(), q.args.begin(), q.args.end());
    ProcessResult r = station(args);
    EXPECT_EQ(r.exitCode, 0) << q.args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(q.expected), std::string::npos) << q.args[0] << ": " << r.out;
    expectAbsent(r, benchPassword);
  }

  // No DDL for the benches' role, nor a table's contents wiped at once; the same
  // statements as the owner show the refusals are the role's.
  const std::vector<std::string> ddl = {
      "CREATE TABLE scratch (i INTEGER);",
      "CREATE TEMPORARY TABLE scratch (i INTEGER);",
      "CREATE SCHEMA scratch;",
      "CREATE INDEX scratch ON runs (host);",
      "ALTER TABLE runs ADD COLUMN x TEXT;",
      "DROP TABLE serials;",
      "TRUNCATE runs;",
      "DROP INDEX runs_by_start;",
  };
  for (const std::string& statement : ddl)
    EXPECT_FALSE(sqlAs("flash_bench", "factory", statement)) << statement;
  EXPECT_TRUE(sqlAs("flash_admin", "factory",
                    "BEGIN; CREATE TABLE scratch (i INTEGER); DROP TABLE scratch; "
                    "ALTER TABLE runs ADD COLUMN x TEXT; ROLLBACK;"))
      << cluster_.error();
  EXPECT_EQ(sql("factory",
                "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                "'public';"),
            "6\n");
  EXPECT_EQ(sql("factory", "SELECT count(*) FROM runs;"), "4\n");

  // A dump restored as the README says, into a database made by the superuser's
  // steps (the roles are there already): its rows, the benches' rights and its
  // identity come with it, so the benches carry on there.
  std::string bin = sql("postgres", "SELECT setting FROM pg_config WHERE name = 'BINDIR';");
  ASSERT_FALSE(bin.empty());
  bin.pop_back();
  const std::string server = " -h " + cluster_.folder() + " -p " + std::to_string(cluster_.port());
  const std::string dump = cluster_.folder() + "/factory.dump";
  std::string restored;
  for (const std::string& line : splitLines(blocks[0]))
    if (line.compare(0, 11, "CREATE ROLE") != 0) restored += line + "\n";
  replaceAll(restored, "factory", "restored");
  std::string out;
  ASSERT_TRUE(cluster_.superuserSql("\\! " + bin + "/pg_dump -Fc" + server + " -U flash_admin -f " +
                                        dump + " factory || echo dump-failed\n" + restored +
                                        "\\! " + bin + "/pg_restore --exit-on-error" + server +
                                        " -U flash_admin -d restored " + dump +
                                        " || echo restore-failed\n",
                                    &out))
      << cluster_.error();
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(sql("restored", "SELECT identity FROM database_identity;"),
            sql("factory", "SELECT identity FROM database_identity;"));
  const std::string benchRestored = connection("restored", "flash_bench", benchPassword);
  sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessResult carryOn =
      station(flashArgs({"--db", benchRestored, "--serials", "1-100", ports_[0]->name()}));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(carryOn.exitCode, 0) << carryOn.out << carryOn.err;
  EXPECT_EQ(serialOf(*sims[0]), 4u);
  EXPECT_EQ(sql("restored", "SELECT count(*) FROM runs;"), "5\n");
}

INSTANTIATE_FOR_BOTH_BUILDS(FactorySetupE2e);

}  // namespace
