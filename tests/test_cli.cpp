// trellick-cli run as a process, as an operator or a script runs it: on
// real SQLite files read back directly, and against the SQL Server stand-in
// through the real FreeTDS driver. Exit codes, JSON lines, passwords, the
// refusal to write unasked, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.h"
#include "support/files.h"
#include "support/mariadb_server.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/sqlite_file.h"
#include "support/tds_standin.h"
#include "support/terminal.h"

namespace {

using nlohmann::json;
using testsupport::CliProcess;
using testsupport::CliRun;
using testsupport::TdsStandin;
using testsupport::TempDir;
using testsupport::Terminal;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const char* const kTables =
    "create table articles(id integer primary key, title varchar(100), body text);"
    "insert into articles values(1, 'see old.example.com', 'body old.example.com'),"
    "  (2, 'nothing', 'here'), (3, null, 'old.example.com/x');"
    "create table numbers(id integer primary key, n integer, r real);"
    "insert into numbers values(1, 5, 1.5);"
    "create table notes(id integer primary key, note text, tag char(8));"
    "insert into notes values(1, 'plain note', '-x');"
    "create table guarded(id integer primary key, v varchar(50));"
    "insert into guarded values(1, 'old.example.com'), (2, 'old.example.com too');"
    "create trigger guard before update on guarded begin "
    "  select raise(abort, 'guarded rows stay'); end;"
    "create table blank(t text);"
    "create table links(id integer primary key, url text);"
    "insert into links values(1, 'http://old.example.com/'), (2, 'http://other/');";

Args sqliteArgs(const std::string& command, const std::string& path) {
  return {command, "--server", "sqlite", "--database", path};
}

using testsupport::operator+;

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string s;
  for (size_t k = 0; k < words.size(); ++k) s += (k ? separator : "") + words[k];
  return s;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string scalar(const std::string& path, const std::string& sql) {
  return testdb::query(path, sql).at(0).at(0);
}

using testsupport::get;
using testsupport::item;

// A JSON string's text; empty for anything else.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

json byTable(const std::vector<json>& lines, const std::string& table) {
  for (const auto& o : lines)
    if (get(o, "type") == "table" && get(o, "table") == table) return o;
  return json::object();
}

std::vector<std::string> loginPasswords(const TdsStandin& server) {
  std::vector<std::string> passwords;
  for (const auto& e : server.log())
    if (get(e, "type") == "login") passwords.push_back(text(get(e, "password")));
  return passwords;
}

CliRun cli(const Args& args, const std::string& input = {},
           const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  return testsupport::runCli(args, input, environment);
}

// Reads standard output line by line until `until` says so or the
// process ends.
void readLines(CliProcess& p, std::vector<json>& seen,
               const std::function<bool(const json&)>& until, int ms = 30000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const std::optional<std::string> line =
        p.readLine(static_cast<int>(std::max<long long>(1, left)));
    if (!line) return;
    json o = json::parse(*line, nullptr, false);
    seen.push_back(o.is_object() ? std::move(o) : json::object());
    if (until(seen.back())) return;
  }
}

// Whether `condition` holds within ms, asked every 50 ms.
bool waitUntil(const std::function<bool()>& condition, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Cli : public ::testing::Test {
 protected:
  // Replaces keep their journal under the data directory: a private one.
  static void SetUpTestSuite() {
    data_ = new TempDir;
    ASSERT_TRUE(data_->valid()) << data_->error();
    ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  // A fresh directory for one test's files.
  void SetUp() override { ASSERT_TRUE(dir.valid()) << dir.error(); }
  TempDir dir;

 private:
  static TempDir* data_;
};

TempDir* Cli::data_ = nullptr;

TEST_F(Cli, findReportsEveryTableAsJson) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const CliRun r = cli(sqliteArgs("find", path) + Args{"--find", "old.example.com", "--json"});
  ASSERT_TRUE(r.exitCode == 0) << r.describe();
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 7u);
  std::vector<std::string> order;
  for (int k = 0; k < 6; ++k) {
    ASSERT_EQ(get(lines[k], "type"), "table");
    ASSERT_EQ(get(lines[k], "index"), k);
    order.push_back(text(get(lines[k], "table")));
  }
  ASSERT_EQ(order, (Args{"articles", "numbers", "notes", "guarded", "blank", "links"}));
  const json articles = byTable(lines, "articles");
  ASSERT_EQ(get(articles, "status"), "found");
  ASSERT_EQ(get(articles, "records"),
            std::stoll(scalar(path,
                              "select count(*) from articles where instr(title, "
                              "'old.example.com') or instr(body, 'old.example.com')")));
  ASSERT_EQ(get(articles, "columns"), json::array({"title", "body"}));
  ASSERT_TRUE(articles.contains("update_statement"));
  ASSERT_TRUE(get(articles, "update_statement").is_null());
  ASSERT_EQ(get(byTable(lines, "numbers"), "status"), "no_searchable_column");
  ASSERT_EQ(get(byTable(lines, "notes"), "status"), "not_found");
  ASSERT_EQ(get(byTable(lines, "blank"), "has_rows"), false);
  ASSERT_EQ(get(byTable(lines, "guarded"), "records"), 2);
  const json summary = lines.back();
  ASSERT_EQ(get(summary, "type"), "summary");
  ASSERT_EQ(get(summary, "command"), "find");
  ASSERT_EQ(get(summary, "tables"), 6);
  ASSERT_EQ(get(summary, "found"), 3);
  ASSERT_EQ(get(summary, "records"), 5);
  ASSERT_EQ(get(summary, "failed"), 0);
  ASSERT_EQ(get(summary, "exit"), 0);
  ASSERT_TRUE(r.err.empty()) << r.err;  // no terminal: no progress line

  // The same run on two connections: the same lines, in the same order.
  const CliRun two =
      cli(sqliteArgs("find", path) + Args{"--find", "old.example.com", "--json", "--jobs", "2"});
  ASSERT_EQ(two.exitCode, 0);
  ASSERT_EQ(two.out, r.out);
}

TEST_F(Cli, replaceWritesAndPrintsWhatFailedReadyToRun) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const CliRun r = cli(sqliteArgs("replace", path) +
                       Args{"--find", "old.example.com", "--replace", "new.example.org", "--yes"});
  // One table failed: not everything ran.
  ASSERT_TRUE(r.exitCode == 1) << r.describe();
  ASSERT_EQ(testdb::query(path, "select title, body from articles order by id"),
            (std::vector<std::vector<std::string>>{{"see new.example.org", "body new.example.org"},
                                                   {"nothing", "here"},
                                                   {"<NULL>", "new.example.org/x"}}));
  ASSERT_EQ(scalar(path, "select group_concat(url, ' ') from links"),
            std::string("http://new.example.org/ http://other/"));
  ASSERT_EQ(scalar(path, "select count(*) from guarded where instr(v, 'old.example.com')"),
            std::string("2"));
  const std::string& out = r.out;
  ASSERT_TRUE(std::regex_search(out, std::regex("\\narticles +replaced +2  title, body\\n")))
      << out;
  ASSERT_TRUE(std::regex_search(out, std::regex("\\nguarded +failed +- +v\\n"))) << out;
  ASSERT_TRUE(contains(out, "replace: replaced in 2 of 6 tables, 3 records; 1 failed."));
  // The failed statement, as printed, mends the table once the trigger
  // is gone.
  const size_t at = out.find("-- guarded: HY000 [SQLite]guarded rows stay (19)\n");
  ASSERT_TRUE(at != std::string::npos && at > 0) << out;
  const size_t lineStart = out.find('\n', at) + 1;
  const std::string statement = out.substr(lineStart, out.find('\n', lineStart) - lineStart);
  ASSERT_TRUE(startsWith(statement, "Update [guarded] set "));
  testdb::exec(path, "drop trigger guard;" + statement);
  ASSERT_EQ(scalar(path, "select group_concat(v, '|') from guarded"),
            std::string("new.example.org|new.example.org too"));
  ASSERT_EQ(r.err, std::string());
}

TEST_F(Cli, tablesAreChosenByPatternsAndTextsTakenAsGiven) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  // Comma-separated and repeated; skipping wins over choosing.
  CliRun r = cli(sqliteArgs("find", path) + Args{"--find", "-x", "--json", "--tables", "n*,links",
                                                 "--tables=gu?rded", "--skip-tables", "numbers"});
  ASSERT_TRUE(r.exitCode == 0) << r.describe();
  auto lines = r.lines();
  std::vector<std::string> names;
  for (const auto& o : lines)
    if (get(o, "type") == "table") names.push_back(text(get(o, "table")));
  ASSERT_EQ(names, (Args{"notes", "guarded", "links"}));
  ASSERT_EQ(get(byTable(lines, "notes"), "records"), 1);  // "-x" is the text
  r = cli(sqliteArgs("find", path) + Args{"--find=-x", "--json", "--tables", "notes"});
  ASSERT_EQ(get(item(r.lines(), 0), "records"), 1);
  // A pattern that matches nothing is said, and nothing is done.
  r = cli(sqliteArgs("tables", path) + Args{"--tables", "nope*,links"});
  ASSERT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.out, std::string());
  ASSERT_TRUE(contains(r.err, "no table matches \"nope*\""));
}

TEST_F(Cli, badUsageAndFailedConnectionsExitWithTwo) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = testdb::query(path, "select * from articles");
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "no command given"},
      {sqliteArgs("find", path), "--find TEXT is required"},
      {sqliteArgs("replace", path) + Args{"--find", "x", "--yes"}, "needs --replace"},
      {sqliteArgs("find", path) + Args{"--find", "x", "--password", "pw"},
       "never taken as an argument"},
      {sqliteArgs("preview", path) + Args{"--find", "x", "--replace", "y", "--jobs", "2"},
       "--jobs works for find and replace only"},
      {sqliteArgs("find", path) + Args{"--find", "x", "--jobs", "0"}, "--jobs takes"},
      {sqliteArgs("wipe", path), "unknown command"},
      {sqliteArgs("find", path) + Args{"--find"}, "--find needs a value"},
      {{"find", "--database", "x.db", "--find", "x"}, "--server is required"},
      {sqliteArgs("find", dir.file("missing.db")) + Args{"--find", "x"}, "cannot connect"},
      {sqliteArgs("find", path) + Args{"--find", "x", "--password-env", "TRELLICK_UNSET_VAR"},
       "TRELLICK_UNSET_VAR is not set"},
  };
  for (const Case& c : cases) {
    const CliRun r = cli(c.args);
    ASSERT_TRUE(r.exitCode == 2) << joined(c.args, " ") << "\n" << r.describe();
    ASSERT_TRUE(contains(r.err, c.message)) << r.describe();
    ASSERT_TRUE(r.out.empty());
  }
  // Standard input is no terminal here: a replace without --yes is
  // refused before anything is written.
  const CliRun refused = cli(
      sqliteArgs("replace", path) + Args{"--find", "old.example.com", "--replace", "new"}, "y\n");
  ASSERT_EQ(refused.exitCode, 2);
  ASSERT_TRUE(contains(refused.err, "add --yes"));
  ASSERT_EQ(testdb::query(path, "select * from articles"), before);
  // Help and everything ran: 0.
  ASSERT_EQ(cli({"--help"}).exitCode, 0);
  ASSERT_TRUE(contains(cli({"--help"}).out, "journals one table at a time"));
}

TEST_F(Cli, tablesAndShrink) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, std::string(kTables) +
                         "create virtual table docs using fts5(body);"
                         "insert into docs values('old.example.com');"
                         "create table filler(v text);"
                         "with recursive n(i) as (select 1 union all select i + 1 from n where i < "
                         "3000) insert into filler select printf('%.200c', 'x') from n;"
                         "delete from filler;");
  CliRun r = cli(sqliteArgs("tables", path) + Args{"--json"});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> names;
  for (const auto& o : r.lines()) names.push_back(text(get(o, "table")));
  // The index tables behind the virtual table are not user tables.
  ASSERT_EQ(names,
            (Args{"articles", "numbers", "notes", "guarded", "blank", "links", "docs", "filler"}));
  const auto sizeBefore = std::filesystem::file_size(path);
  r = cli(sqliteArgs("shrink", path) + Args{"--json"});
  ASSERT_TRUE(r.exitCode == 0) << r.describe();
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(get(lines[1], "statement"), "vacuum");
  for (int k = 0; k < 3; ++k) ASSERT_EQ(get(lines[k], "ok"), true);
  ASSERT_EQ(get(lines[3], "failed"), 0);
  ASSERT_LT(std::filesystem::file_size(path), sizeBefore);
}

TEST_F(Cli, passwordsReachTheServerFromTheEnvironmentAndStandardInput) {
  const std::string main = dir.file("main.db");
  testdb::exec(main,
               "create table Orders(id int primary key, note nvarchar(200));"
               "insert into Orders values(1, 'see a.com'), (2, 'none');");
  TdsStandin server(main);
  ASSERT_TRUE(server.port() > 0) << server.errorText();
  const Args args{
      "find",  "--server", server.serverField(), "--database", "shop", "--user", "sa", "--find",
      "a.com", "--json"};
  const auto env = testsupport::environmentWith({{"TRELLICK_TEST_PW", "s3cr;et} 密"}});
  CliRun r = cli(args + Args{"--password-env", "TRELLICK_TEST_PW"}, {}, env);
  ASSERT_TRUE(r.exitCode == 0) << r.describe();
  ASSERT_EQ(get(byTable(r.lines(), "Orders"), "records"), 1);
  r = cli(args + Args{"--password-stdin"}, "from stdin\n");
  ASSERT_TRUE(r.exitCode == 0) << r.describe();
  ASSERT_EQ(loginPasswords(server), (Args{"s3cr;et} 密", "from stdin"}));
}

TEST_F(Cli, onATerminalItAsksAndShowsProgress) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = testdb::query(path, "select * from links");
  const Args replace =
      sqliteArgs("replace", path) + Args{"--find", "old.example.com", "--replace", "new"};
  {
    // Answering no changes nothing.
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    CliProcess p(replace, {}, tty.slave());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(contains(tty.readUntil("[y/N] "), "in 6 tables of "));
    ASSERT_TRUE(tty.type("n\n"));
    ASSERT_TRUE(p.waitFor(20000));
    ASSERT_EQ(p.exitCode(), 1);
    ASSERT_TRUE(contains(tty.readUntil("Nothing was changed."), "Nothing was changed."));
    ASSERT_EQ(testdb::query(path, "select * from links"), before);
  }
  {
    // Yes replaces, with the progress line on the terminal only.
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    CliProcess p(replace, {}, tty.slave());
    ASSERT_TRUE(p.started());
    tty.readUntil("[y/N] ");
    ASSERT_TRUE(tty.type("y\n"));
    ASSERT_TRUE(p.waitFor(20000));
    ASSERT_EQ(p.exitCode(), 1);  // the guarded table
    const std::string shown = tty.readUntil("\x1b[K", 2000);
    ASSERT_TRUE(contains(shown, "\r\x1b[K[") && contains(shown, "] 6/6")) << shown;
    const std::string out = p.out();
    ASSERT_FALSE(contains(out, "\x1b"));
    ASSERT_TRUE(contains(out, "replaced in 2 of 6 tables"));
    ASSERT_EQ(scalar(path, "select count(*) from links where instr(url, 'new')"), std::string("1"));
  }
}

TEST_F(Cli, thePasswordIsAskedWithoutEcho) {
  const std::string main = dir.file("main.db");
  testdb::exec(main,
               "create table Orders(id int primary key, note nvarchar(200));"
               "insert into Orders values(1, 'see a.com');");
  TdsStandin server(main);
  ASSERT_TRUE(server.port() > 0) << server.errorText();
  Terminal tty;
  ASSERT_TRUE(tty.ok());
  CliProcess p({"find", "--server", server.serverField(), "--database", "shop", "--user", "sa",
                "--find", "a.com", "--json"},
               {}, tty.slave());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(contains(tty.readUntil("Password for sa@"), "Password for sa@127.0.0.1,"));
  tty.readUntil(": ");
  ASSERT_TRUE(tty.type("typed secret\n"));
  ASSERT_TRUE(p.waitFor(20000));
  ASSERT_EQ(p.exitCode(), 0);
  ASSERT_FALSE(contains(tty.readUntil("typed", 500), "typed secret"));
  ASSERT_EQ(loginPasswords(server), Args{"typed secret"});
}

TEST_F(Cli, ctrlCStopsBetweenTablesAndNamesTheDoneOnes) {
  const std::string path = dir.file("many.db");
  // Every table takes a while to replace (its trigger reads a table for
  // each row), so that the Ctrl-C lands while tables are left.
  std::string sql =
      "create table weight(w text); with recursive n(i) as (select 1 union all select i + 1 "
      "from n where i < 5000) insert into weight select printf('%.20c', 'w') from n;";
  const int tables = 30;
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    sql += "create table " + name +
           "(v text); with recursive n(i) as (select 1 union all select i + 1 from n where i "
           "< 400) insert into " +
           name + " select 'row ' || i || ' old.example.com' from n; create trigger slow_" + name +
           " before update on " + name + " begin select sum(length(w)) from weight; end;";
  }
  testdb::exec(path, sql);
  CliProcess p(sqliteArgs("replace", path) + Args{"--find", "old.example.com", "--replace",
                                                  "new.example.org", "--yes", "--json",
                                                  "--skip-tables", "weight"});
  ASSERT_TRUE(p.started());
  std::vector<json> seen;
  // Ctrl-C once the first table is reported.
  readLines(p, seen, [](const json& o) { return get(o, "type") == "table"; });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.waitFor(30000));
  ASSERT_TRUE(p.exitedNormally());
  ASSERT_EQ(p.exitCode(), 1);
  readLines(p, seen, [](const json&) { return false; });
  const std::string err = p.err();
  const json summary = seen.back();
  ASSERT_EQ(get(summary, "type"), "summary");
  ASSERT_EQ(get(summary, "stopped"), true);
  const json& runJson = get(summary, "run");
  ASSERT_TRUE(runJson.is_number_integer()) << summary.dump();
  const int run = runJson.get<int>();
  ASSERT_TRUE(run >= 1 && run < tables) << run;
  ASSERT_EQ(get(summary, "not_run"), tables - run);
  std::vector<std::string> done;
  for (const auto& d : get(summary, "done")) done.push_back(text(d));
  ASSERT_EQ(done.size(), static_cast<size_t>(run));
  // Counted, with at most ten names of each list.
  const std::vector<std::string> shown(done.begin(), done.begin() + std::min<size_t>(10, run));
  ASSERT_TRUE(contains(err, "Stopped by Ctrl-C after " + std::to_string(run) + " of 30 tables. " +
                                "Done (each as its row says): " + std::to_string(run) + " (" +
                                joined(shown, ", ") +
                                (run > 10 ? ", and " + std::to_string(run - 10) + " more" : "") +
                                "). Not run: " + std::to_string(tables - run) + " ("))
      << err;
  ASSERT_TRUE(contains(err, ", and " + std::to_string(tables - run - 10) + " more).\n") ||
              tables - run <= 10)
      << err;
  ASSERT_EQ(get(summary, "not_run_tables").size(), static_cast<size_t>(tables - run));
  // Every table wholly replaced or untouched, and replaced exactly when
  // it was named done.
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    const std::string replaced =
        scalar(path, "select count(*) from " + name + " where instr(v, 'new.example.org')");
    const bool isDone = std::find(done.begin(), done.end(), name) != done.end();
    ASSERT_EQ(replaced, std::string(isDone ? "400" : "0")) << name;
  }
}

// Killed when a table's update has run but before it commits, a replace
// leaves that table as it was (the server rolls the session's transaction
// back), the tables before it complete in the journal; undo gives back
// every value.
TEST_F(Cli, aReplaceKilledBeforeACommitLeavesThatTableUnchanged) {
  const std::string main = dir.file("shop.db");
  testdb::exec(main,
               "create table A(id int primary key, v nvarchar(50)); insert into A values(1, "
               "'a.com'), (2, 'x a.com');"
               "create table Slow(id int primary key, v nvarchar(50)); insert into Slow "
               "values(1, 'a.com');"
               "create table Z(id int primary key, v nvarchar(50)); insert into Z values(1, "
               "'a.com');");
  const auto before = scalar(main,
                             "select group_concat(v, '|') from (select v from A union "
                             "all select v from Slow union all select v from Z)");
  TdsStandin server(main);
  ASSERT_TRUE(server.port() > 0) << server.errorText();
  server.setControl({{"held", {{"Update [Slow]", 60.0}}}});
  const std::string journal = dir.path() + "/journal.db";
  const Args connection{"--server", server.serverField(), "--database", "shop",      "--user",
                        "sa",       "--password-env",     "PW",         "--journal", journal};
  testsupport::ProcessOptions options;
  options.setEnv = {{"PW", "pw"}};
  CliProcess p(Args{"replace", "--find", "a.com", "--replace", "b.org", "--yes"} + connection,
               options);
  ASSERT_TRUE(p.started());
  // Slow's update has run when its request is in the log and the reply
  // is held.
  auto updated = [&] {
    for (const auto& e : server.log())
      if (startsWith(text(item(get(e, "params"), 0)), "Update [Slow]") ||
          startsWith(text(get(e, "text")), "Update [Slow]"))
        return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(updated, 20000));
  sleepMs(300);
  ASSERT_TRUE(p.signal(SIGKILL));
  ASSERT_TRUE(p.waitFor(5000));
  auto rolledBack = [&] {
    for (const auto& e : server.log())
      if (get(e, "op") == "rollback" && get(e, "cause") == "disconnect") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(rolledBack, 10000));
  ASSERT_EQ(scalar(main, "select group_concat(v, '|') from A"), std::string("b.org|x b.org"));
  ASSERT_EQ(scalar(main, "select v from Slow"), std::string("a.com"));
  ASSERT_EQ(scalar(main, "select v from Z"), std::string("a.com"));

  // A is complete in the journal; Slow's rows, read again after its
  // update to be sealed with it, never were.
  const CliRun runs = cli({"runs", "--json", "--journal", journal});
  const json tables = get(item(runs.lines(), 0), "tables");
  ASSERT_TRUE(tables.is_array()) << runs.describe();
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(get(tables[0], "rows"), 2);
  ASSERT_EQ(get(tables[0], "state"), "done");
  server.setControl(json::object());
  const CliRun undone =
      cli(Args{"undo", "--yes"} + connection, {}, testsupport::environmentWith({{"PW", "pw"}}));
  ASSERT_TRUE(undone.exitCode == 0) << undone.describe();
  ASSERT_EQ(scalar(main,
                   "select group_concat(v, '|') from (select v from A union all select v "
                   "from Slow union all select v from Z)"),
            before);
}

TEST_F(Cli, secondCtrlCCancelsTheStatementUnderWay) {
  const std::string main = dir.file("main.db");
  testdb::exec(main,
               "create table A(id int primary key, v nvarchar(50)); insert into A values(1, "
               "'a.com');"
               "create table Slow(id int primary key, v nvarchar(50)); insert into Slow "
               "values(1, 'a.com');"
               "create table Z(id int primary key, v nvarchar(50)); insert into Z values(1, "
               "'a.com');");
  TdsStandin server(main);
  ASSERT_TRUE(server.port() > 0) << server.errorText();
  // Slow's statements take longer than the whole test may.
  server.setControl({{"delays", {{"Slow", 60.0}}}});
  testsupport::ProcessOptions options;
  options.setEnv = {{"PW", "pw"}};
  const auto start = Clock::now();
  CliProcess p({"replace", "--server", server.serverField(), "--database", "shop", "--user", "sa",
                "--password-env", "PW", "--find", "a.com", "--replace", "b.org", "--yes", "--json",
                "--timeout", "0"},
               options);
  ASSERT_TRUE(p.started());
  std::vector<json> seen;
  readLines(p, seen, [](const json& o) { return get(o, "table") == "A"; });
  ASSERT_FALSE(seen.empty());
  sleepMs(300);
  ASSERT_TRUE(p.signal(SIGINT));
  sleepMs(300);
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.waitFor(20000));
  ASSERT_TRUE(msSince(start) < 20000) << msSince(start);
  ASSERT_EQ(p.exitCode(), 1);
  readLines(p, seen, [](const json&) { return false; });
  const json slow = byTable(seen, "Slow");
  ASSERT_EQ(get(slow, "status"), "failed");
  ASSERT_EQ(get(item(get(get(slow, "failure"), "records"), 0), "sqlstate"), "HY008");
  ASSERT_EQ(get(seen.back(), "stopped"), true);
  ASSERT_EQ(get(seen.back(), "not_run"), 1);
  ASSERT_EQ(scalar(main, "select v from A"), std::string("b.org"));
  ASSERT_EQ(scalar(main, "select v from Slow"), std::string("a.com"));
  ASSERT_EQ(scalar(main, "select v from Z"), std::string("a.com"));
  bool attention = false;
  for (const auto& e : server.log()) attention = attention || get(e, "type") == "attention";
  ASSERT_TRUE(attention);  // the cancel reached the server
}

}  // namespace

// The text tables' rows as SQLite reads them.
std::vector<std::vector<std::string>> textRows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  for (const char* table : {"articles", "notes", "guarded", "links"})
    for (auto& row : testdb::query(path, std::string("select * from ") + table + " order by id"))
      rows.push_back(std::move(row));
  return rows;
}

// --format table|json|count and --changed-only on find, replace and
// preview: the default and --json stay as they were, count is one line of
// totals, and --changed-only leaves out the tables without the text while
// the totals still count them.
TEST_F(Cli, formatsAndChangedOnlyOfFindAndPreview) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = textRows(path);
  const Args find = sqliteArgs("find", path) + Args{"--find", "old.example.com"};
  // Records that hold the text, as SQLite counts them.
  long long records = 0;
  for (const char* where :
       {"select count(*) from articles where instr(title, 'old.example.com') or instr(body, "
        "'old.example.com')",
        "select count(*) from guarded where instr(v, 'old.example.com')",
        "select count(*) from links where instr(url, 'old.example.com')"})
    records += std::stoll(scalar(path, where));

  const CliRun plain = cli(find);
  ASSERT_EQ(plain.exitCode, 0) << plain.describe();
  const CliRun table = cli(find + Args{"--format", "table"});
  ASSERT_EQ(table.exitCode, 0) << table.describe();
  ASSERT_EQ(table.out, plain.out);
  const CliRun asJson = cli(find + Args{"--json"});
  const CliRun format = cli(find + Args{"--format=json"});
  ASSERT_EQ(format.exitCode, 0) << format.describe();
  ASSERT_EQ(format.out, asJson.out);

  const CliRun count = cli(find + Args{"--format", "count"});
  ASSERT_EQ(count.exitCode, 0) << count.describe();
  ASSERT_EQ(count.out, "tables 6, records " + std::to_string(records) + ", found 3, failed 0\n");

  // Only the tables that hold the text, in the list's order, with the same
  // total line as the full listing.
  const CliRun changed = cli(find + Args{"--changed-only"});
  ASSERT_EQ(changed.exitCode, 0) << changed.describe();
  std::vector<std::string> names;
  std::istringstream out(changed.out);
  for (std::string line; std::getline(out, line);) names.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(names, (Args{"TABLE", "articles", "guarded", "links", "", "find:"}));
  ASSERT_EQ(changed.out.substr(changed.out.rfind("\nfind:")),
            plain.out.substr(plain.out.rfind("\nfind:")));
  const CliRun changedJson = cli(find + Args{"--changed-only", "--format", "json"});
  ASSERT_EQ(changedJson.exitCode, 0) << changedJson.describe();
  const auto lines = changedJson.lines();
  ASSERT_EQ(lines.size(), 4u) << changedJson.out;
  std::vector<std::pair<std::string, long long>> listed;
  for (size_t k = 0; k + 1 < lines.size(); ++k)
    listed.push_back({text(get(lines[k], "table")), get(lines[k], "index").get<long long>()});
  ASSERT_EQ(listed, (std::vector<std::pair<std::string, long long>>{
                        {"articles", 0}, {"guarded", 3}, {"links", 5}}));
  ASSERT_EQ(get(lines.back(), "tables"), 6);
  ASSERT_EQ(get(lines.back(), "records"), records);

  // preview: a line of totals, and JSON lines for the tables that would
  // change only.
  const Args preview = sqliteArgs("preview", path) +
                       Args{"--find", "old.example.com", "--replace", "new.example.org"};
  const CliRun previewCount = cli(preview + Args{"--format", "count"});
  ASSERT_EQ(previewCount.exitCode, 0) << previewCount.describe();
  ASSERT_EQ(previewCount.out,
            "tables 6, records " + std::to_string(records) + ", changing 3, failed 0\n");
  const CliRun previewChanged = cli(preview + Args{"--json", "--changed-only"});
  ASSERT_EQ(previewChanged.exitCode, 0) << previewChanged.describe();
  std::vector<std::string> previewed;
  for (const auto& o : previewChanged.lines())
    previewed.push_back(get(o, "type") == "preview" ? text(get(o, "table")) : "summary");
  ASSERT_EQ(previewed, (Args{"articles", "guarded", "links", "summary"}));
  ASSERT_EQ(textRows(path), before);

  // Formats other than these, and count or --changed-only where there are
  // no tables of results, are bad usage.
  const auto xml = cli(find + Args{"--format", "xml"});
  ASSERT_EQ(xml.exitCode, 2) << xml.describe();
  ASSERT_EQ(cli(sqliteArgs("tables", path) + Args{"--format", "count"}).exitCode, 2);
  ASSERT_EQ(cli(sqliteArgs("tables", path) + Args{"--changed-only"}).exitCode, 2);
}

// replace --format count --changed-only: one line of totals on standard
// output, the failed table named on standard error, exit 1 as before.
TEST_F(Cli, replaceCountsInOneLineAndListsOnlyChangedTables) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const Args replace = sqliteArgs("replace", path) +
                       Args{"--find", "old.example.com", "--replace", "new.example.org", "--yes"};
  const CliRun count = cli(replace + Args{"--format", "count", "--changed-only"});
  ASSERT_EQ(count.exitCode, 1) << count.describe();
  const long long replacedRecords =
      std::stoll(scalar(path,
                        "select (select count(*) from articles where instr(title, "
                        "'new.example.org') or instr(body, 'new.example.org')) + (select "
                        "count(*) from links where instr(url, 'new.example.org'))"));
  ASSERT_EQ(replacedRecords, 3);
  ASSERT_EQ(scalar(path, "select count(*) from guarded where instr(v, 'old.example.com')"), "2");
  ASSERT_EQ(count.out,
            "tables 6, records " + std::to_string(replacedRecords) + ", replaced 2, failed 1\n");
  ASSERT_TRUE(contains(count.err, "guarded")) << count.err;

  // Once more on a fresh copy in the readable table: only the replaced and
  // the failed tables get a row.
  const std::string again = dir.file("again.db");
  testdb::exec(again, kTables);
  const CliRun changed =
      cli(sqliteArgs("replace", again) + Args{"--find", "old.example.com", "--replace",
                                              "new.example.org", "--yes", "--changed-only"});
  ASSERT_EQ(changed.exitCode, 1) << changed.describe();
  std::vector<std::string> names;
  std::istringstream out(changed.out);
  for (std::string line; std::getline(out, line) && !line.empty();)
    names.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(names, (Args{"TABLE", "articles", "guarded", "links"}));
  ASSERT_TRUE(contains(changed.out, "replace: replaced in 2 of 6 tables, 3 records; 1 failed."))
      << changed.out;
  ASSERT_EQ(textRows(again), textRows(path));
}

// Each command's own help, asked either way; short options; the message
// that no command was given names every command.
TEST_F(Cli, eachCommandHasItsOwnHelpAndShortOptions) {
  for (const Args& asked : {Args{"find", "--help"}, Args{"help", "find"}}) {
    const CliRun r = cli(asked);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(startsWith(r.out, "Usage: trellick-cli find ")) << r.out;
    ASSERT_TRUE(contains(r.out, "-j, --jobs N") && contains(r.out, "-f, --find TEXT")) << r.out;
    // Not another command's options.
    ASSERT_FALSE(contains(r.out, "--limit") || contains(r.out, "-y, --yes")) << r.out;
  }
  // replace runs tables at once too.
  const CliRun replaceHelp = cli({"replace", "--help"});
  ASSERT_TRUE(contains(replaceHelp.out, "-j, --jobs N")) << replaceHelp.out;
  const CliRun preview = cli({"preview", "-h"});
  ASSERT_TRUE(contains(preview.out, "--limit N") && !contains(preview.out, "--jobs"))
      << preview.out;
  const CliRun runs = cli({"help", "runs"});
  ASSERT_TRUE(contains(runs.out, "--journal FILE") && !contains(runs.out, "--server")) << runs.out;
  CliRun r = cli({"help", "wipe"});
  ASSERT_EQ(r.exitCode, 2);
  ASSERT_TRUE(contains(r.err, "unknown command \"wipe\"")) << r.err;
  r = cli({});
  ASSERT_EQ(r.exitCode, 2);
  ASSERT_TRUE(
      contains(r.err, "no command given (find, replace, preview, undo, runs, shrink or tables)"))
      << r.err;

  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  r = cli({"find", "-s", "sqlite", "-d", path, "-f", "old.example.com", "-t", "articles,links",
           "-T", "links", "-j", "2", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(get(byTable(r.lines(), "articles"), "records"), 2);
  ASSERT_TRUE(byTable(r.lines(), "links").empty());
  r = cli({"replace", "-s", "sqlite", "-d", path, "-f", "old.example.com", "-r", "new.example.org",
           "-y", "-t", "links", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(scalar(path, "select url from links where id = 1"), "http://new.example.org/");
}

// Texts that would be matched byte by byte or written raw, a pair that
// changes nothing, and server fields no driver should see are usage
// errors, said in English; nothing is written.
TEST_F(Cli, badTextsAndServerFieldsAreRefusedInEnglish) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = testdb::query(path, "select * from articles");
  const std::string bad = "old\xff.example";
  const std::string badFile = dir.file("bad.txt");
  { std::ofstream(badFile, std::ios::binary) << "ab\xc3("; }
  struct Case {
    Args args;
    std::string message;
  };
  const Args replace = sqliteArgs("replace", path) + Args{"--yes"};
  const std::vector<Case> cases{
      {replace + Args{"--find", bad, "--replace", "x"}, "--find is not valid UTF-8"},
      {replace + Args{"--find", "old", "-r", "new\xc0\xaf"}, "-r is not valid UTF-8"},
      {replace + Args{"--find-file", badFile, "--replace", "x"},
       "--find-file " + badFile + ": the text is not valid UTF-8"},
      {replace + Args{"--find", "x", "--replace", "y", "--tables", "a\xfe"},
       "--tables is not valid UTF-8"},
      {replace + Args{"--find", "old.example.com", "--replace", "old.example.com"},
       "the replacement is the text to find itself"},
      {replace + Args{"--find", "x", "--replace-file", dir.file("none.txt")},
       "none.txt: cannot be read"},
      {{"find", "--server", "oracle:db1", "--database", "shop", "--find", "x"},
       "unknown kind of server \"oracle:\"; known: sqlite,"},
      {{"find", "--server", "postgresql:127.0.0.1:55432/shop", "--database", "shop", "--find", "x"},
       "the port must be a number: 55432/shop"},
      {{"find", "--server", "postgresql://u@127.0.0.1:5432/one", "--database", "two", "--find",
        "x"},
       "the server URI names the database one, and the database field two"},
      {{"find", "--server", "mysql://u@127.0.0.1/db?ssl=1", "--find", "x"},
       "the server URI takes no parameters: ?ssl=1"},
      {{"find", "--server", "postgresql://u@127.0.0.1:5432", "--find", "x"},
       "--database is required (or the database named in the --server URI)"},
      {sqliteArgs("find", dir.file("missing.db")) + Args{"--find", "x"},
       "no database file at " + dir.file("missing.db")},
  };
  for (const Case& c : cases) {
    const CliRun r = cli(c.args);
    ASSERT_EQ(r.exitCode, 2) << joined(c.args, " ") << "\n" << r.describe();
    ASSERT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.describe();
    // English only: no byte of another script.
    ASSERT_TRUE(std::none_of(r.err.begin(), r.err.end(), [](char ch) {
      return static_cast<unsigned char>(ch) >= 0x80;
    })) << r.err;
  }
  ASSERT_EQ(testdb::query(path, "select * from articles"), before);
  // Spaces around the field are dropped, and postgres: is postgresql:.
  CliRun r = cli({"find", "--server", "  sqlite ", "--database", path, "--find", "nothing",
                  "--json", "--tables", "articles"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = cli({"find", "--server", "sqlite:///" + path.substr(1), "--find", "nothing", "--json",
           "--tables", "articles"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(get(item(r.lines(), 0), "table"), "articles");
}

// A pattern that matches nothing, or skips that leave nothing, end the
// run with 1 before anything is done; patterns are trimmed and, on
// SQLite, caseless.
TEST_F(Cli, tablePatternsThatChooseNothingEndTheRun) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = testdb::query(path, "select * from links");
  CliRun r = cli(sqliteArgs("replace", path) + Args{"--find", "old.example.com", "--replace", "new",
                                                    "--yes", "--tables", "links,nope*"});
  ASSERT_EQ(r.exitCode, 1) << r.describe();
  ASSERT_TRUE(contains(r.err, "no table matches \"nope*\"; nothing was done")) << r.err;
  ASSERT_EQ(testdb::query(path, "select * from links"), before);
  r = cli(sqliteArgs("find", path) + Args{"--find", "x", "--skip-tables", "*"});
  ASSERT_EQ(r.exitCode, 1) << r.describe();
  ASSERT_TRUE(contains(r.err, "no table is left once --skip-tables is applied")) << r.err;
  ASSERT_TRUE(r.out.empty()) << r.out;
  r = cli(sqliteArgs("find", path) +
          Args{"--find", "old.example.com", "--json", "--tables", " LINKS,  Arti*  "});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  std::vector<std::string> names;
  for (const auto& o : r.lines())
    if (get(o, "type") == "table") names.push_back(text(get(o, "table")));
  ASSERT_EQ(names, (Args{"articles", "links"}));
}

// --find-file and --replace-file take the file's text exactly, line end
// included, unless --trim-newline.
TEST_F(Cli, textsFromFilesAreTakenAsStored) {
  const std::string path = dir.file("data.db");
  testdb::exec(path,
               "create table t(id integer primary key, v text);"
               "insert into t values(1, 'a line' || char(10) || 'next'), (2, 'a line next');");
  const std::string find = dir.file("find.txt"), replace = dir.file("replace.txt");
  std::ofstream(find, std::ios::binary) << "line\n";
  std::ofstream(replace, std::ios::binary) << "row\r\n";
  CliRun r = cli(sqliteArgs("replace", path) +
                 Args{"--find-file", find, "--replace-file", replace, "--yes", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(scalar(path, "select hex(group_concat(v, '|')) from t"),
            scalar(path, "select hex('a row' || char(13, 10) || 'next|a line next')"));
  r = cli(sqliteArgs("replace", path) + Args{"--find-file", find, "--replace-file", replace,
                                             "--trim-newline", "--yes", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(scalar(path, "select hex(v) from t where id = 2"),
            scalar(path, "select hex('a row next')"));
}

// An empty journal is said; output that cannot be written ends the run
// with 1 after the table under way, told on the other stream.
TEST_F(Cli, anEmptyJournalAndAFullDiskAreSaid) {
  const std::string journal = dir.file("journal.db");
  CliRun r = cli({"runs", "--journal", journal});
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_TRUE(r.out.empty());
  ASSERT_EQ(r.err, "The journal " + journal + " holds no run yet.\n");

  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const std::string errFile = dir.file("err.txt"), outFile = dir.file("out.txt");
  {
    testsupport::Child full(
        {testsupport::cliProgram(), "replace", "--server", "sqlite", "--database", path, "--find",
         "old.example.com", "--replace", "new", "--yes", "--json"},
        "/dev/full", errFile);
    ASSERT_TRUE(full.waitFor(30000));
    ASSERT_EQ(full.exitCode(), 1);
  }
  std::ifstream errIn(errFile);
  const std::string err((std::istreambuf_iterator<char>(errIn)), {});
  ASSERT_TRUE(contains(err, "cannot write to standard output (No space left on device)")) << err;
  // The first table's result could not be written: no other table ran.
  ASSERT_TRUE(contains(err, "after 1 of 6 tables")) << err;
  ASSERT_EQ(scalar(path, "select count(*) from links where url like '%new%'"), "0");
  {
    testsupport::Child full({testsupport::cliProgram(), "find", "--server", "sqlite", "--database",
                             path, "--find", "x", "--tables", "nope"},
                            outFile, "/dev/full");
    ASSERT_TRUE(full.waitFor(30000));
    ASSERT_EQ(full.exitCode(), 1);
  }
  std::ifstream outIn(outFile);
  const std::string out((std::istreambuf_iterator<char>(outIn)), {});
  ASSERT_TRUE(contains(out, "cannot write to standard error")) << out;
}

// SIGTERM and SIGHUP stop a run between tables as the first Ctrl-C does,
// the summary told.
TEST_F(Cli, terminationSignalsStopBetweenTablesWithTheSummary) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    TempDir here;
    const std::string path = here.file("many.db");
    std::string sql =
        "create table weight(w text); with recursive n(i) as (select 1 union all select i + 1 "
        "from n where i < 5000) insert into weight select printf('%.20c', 'w') from n;";
    const int tables = 20;
    for (int t = 0; t < tables; ++t) {
      const std::string table = "t" + std::to_string(t);
      sql += "create table " + table +
             "(v text); with recursive n(i) as (select 1 union all select i + 1 from n where i "
             "< 400) insert into " +
             table + " select 'row ' || i || ' old.example.com' from n; create trigger slow_" +
             table + " before update on " + table +
             " begin select sum(length(w)) from weight; end;";
    }
    testdb::exec(path, sql);
    CliProcess p(sqliteArgs("replace", path) + Args{"--find", "old.example.com", "--replace",
                                                    "new.example.org", "--yes", "--json",
                                                    "--skip-tables", "weight"});
    ASSERT_TRUE(p.started());
    std::vector<json> seen;
    readLines(p, seen, [](const json& o) { return get(o, "type") == "table"; });
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(p.signal(sig));
    ASSERT_TRUE(p.waitFor(30000));
    ASSERT_TRUE(p.exitedNormally()) << name;
    ASSERT_EQ(p.exitCode(), 1);
    readLines(p, seen, [](const json&) { return false; });
    const json summary = seen.back();
    ASSERT_EQ(get(summary, "stopped"), true) << name;
    const int run = get(summary, "run").get<int>();
    ASSERT_TRUE(run >= 1 && run < tables) << run;
    ASSERT_TRUE(contains(p.err(), name + ": Stopping after the table under way")) << p.err();
    ASSERT_TRUE(contains(p.err(),
                         "Stopped by " + name + " after " + std::to_string(run) + " of 20 tables."))
        << p.err();
    for (int t = 0; t < tables; ++t) {
      const std::string table = "t" + std::to_string(t);
      ASSERT_EQ(scalar(path, "select count(*) from " + table + " where instr(v, 'new')"),
                t < run ? "400" : "0")
          << table;
    }
  }
}

// The password comes from the engine's own variable before the terminal
// is asked, a URI names login and database, and a driver's record given
// twice is said once.
TEST_F(Cli, sqlServerPasswordFromItsVariableAndAUri) {
  const std::string main = dir.file("main.db");
  testdb::exec(main,
               "create table Orders(id int primary key, note nvarchar(200));"
               "insert into Orders values(1, 'see a.com');");
  TdsStandin server(main);
  ASSERT_TRUE(server.port() > 0) << server.errorText();
  const auto env = testsupport::environmentWith({{"SQLCMDPASSWORD", "from the variable"}});
  {
    // On a terminal, and still not asked.
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    testsupport::ProcessOptions options;
    options.environment = env;
    CliProcess p(
        {"find", "--server", "sqlserver://sa@127.0.0.1:" + std::to_string(server.port()) + "/shop",
         "--find", "a.com", "--json"},
        options, tty.slave());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitFor(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.err() << tty.readUntil("never", 200);
    ASSERT_FALSE(contains(tty.readUntil("Password", 300), "Password"));
  }
  // A password written in the URI is used, and warned of.
  CliRun r =
      cli({"find", "--server",
           "sqlserver://sa:in%20the%20uri@127.0.0.1:" + std::to_string(server.port()) + "/shop",
           "--find", "a.com", "--json"},
          {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_TRUE(contains(r.err, "warning: the password in --server can be read")) << r.err;
  ASSERT_EQ(loginPasswords(server), (Args{"from the variable", "in the uri"}));

  // Nothing listens on the port: FreeTDS repeats its record, said once.
  r = cli({"find", "--server", "127.0.0.1,1", "--database", "shop", "--user", "sa", "--find", "x",
           "--password-env", "TRELLICK_TEST_ANY"},
          {}, testsupport::environmentWith({{"TRELLICK_TEST_ANY", "any"}}));
  ASSERT_EQ(r.exitCode, 2) << r.describe();
  const std::string record = "Unable to connect: Adaptive Server is unavailable";
  ASSERT_TRUE(contains(r.err, record)) << r.err;
  ASSERT_EQ(r.err.find(record), r.err.rfind(record)) << r.err;
}

// PostgreSQL's password: PGPASSWORD, then ~/.pgpass (only when no one else
// can read it), and the terminal is not asked when either gave one.
TEST_F(Cli, postgresqlPasswordFromItsVariableAndItsFile) {
  testsupport::PgServer pg;
  ASSERT_TRUE(pg.ok()) << pg.errorText();
  ASSERT_TRUE(
      pg.psqlOk("create table notes(id int primary key, v text);"
                "insert into notes values (1, 'see a.com');"
                "grant all on notes to trellick;"))
      << pg.lastError();
  TempDir home;
  const std::string port = std::to_string(pg.port());
  const std::string pgpass = home.file(".pgpass");
  std::ofstream(pgpass) << "# comment\nother:*:*:*:wrong\n127.0.0.1:" << port
                        << ":shop:trellick:" << pg.password() << "\n";
  auto environment = [&](const std::vector<std::pair<std::string, std::string>>& set) {
    // This process's PGPASSWORD, if any, is not the test's.
    const bool given = std::any_of(set.begin(), set.end(),
                                   [](const auto& kv) { return kv.first == "PGPASSWORD"; });
    std::vector<std::string> env;
    for (const std::string& e : testsupport::environmentWith(set))
      if (given || !startsWith(e, "PGPASSWORD=")) env.push_back(e);
    return env;
  };
  const Args find{"find",   "--server", "postgres://trellick@127.0.0.1:" + port + "/shop",
                  "--find", "a.com",    "--json"};
  std::filesystem::permissions(
      pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CliRun r = cli(find, {}, environment({{"HOME", home.path()}}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(get(byTable(r.lines(), "notes"), "records"), 1);
  // Readable by others: not used, as by PostgreSQL's own client.
  std::filesystem::permissions(pgpass, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  r = cli(find, {}, environment({{"HOME", home.path()}}));
  ASSERT_EQ(r.exitCode, 2) << r.describe();
  // The variable first, and no question on a terminal.
  Terminal tty;
  ASSERT_TRUE(tty.ok());
  testsupport::ProcessOptions options;
  options.environment = environment({{"HOME", home.path()}, {"PGPASSWORD", pg.password()}});
  CliProcess p(find, options, tty.slave());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.waitFor(30000));
  ASSERT_EQ(p.exitCode(), 0) << p.err();
  ASSERT_FALSE(contains(tty.readUntil("Password", 300), "Password"));
}

// MariaDB's password: MYSQL_PWD, then the [client] section of ~/.my.cnf;
// a mysql:// URI names login and database.
TEST_F(Cli, mariadbPasswordFromItsVariableAndItsFile) {
  testsupport::MariaDbServer db;
  ASSERT_TRUE(db.ok()) << db.errorText();
  std::string error;
  ASSERT_TRUE(
      db.client("create table notes(id int primary key, v text);"
                "insert into notes values (1, 'see a.com');",
                db.database(), nullptr, &error))
      << error;
  TempDir home;
  auto environment = [&](const std::vector<std::pair<std::string, std::string>>& set) {
    const bool given =
        std::any_of(set.begin(), set.end(), [](const auto& kv) { return kv.first == "MYSQL_PWD"; });
    std::vector<std::string> env;
    for (const std::string& e : testsupport::environmentWith(set))
      if (given || !startsWith(e, "MYSQL_PWD=")) env.push_back(e);
    return env;
  };
  const Args find{"find",
                  "--server",
                  "mysql://" + db.user() + "@127.0.0.1:" + std::to_string(db.port()) + "/shop",
                  "--find",
                  "a.com",
                  "--json"};
  // No password anywhere: the server refuses.
  CliRun r = cli(find, {}, environment({{"HOME", home.path()}}));
  ASSERT_EQ(r.exitCode, 2) << r.describe();
  std::ofstream(home.file(".my.cnf"))
      << "[mysql]\npassword=wrong\n[client]\nuser = someone\npassword = \"" << db.password()
      << "\"\n";
  r = cli(find, {}, environment({{"HOME", home.path()}}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  ASSERT_EQ(get(byTable(r.lines(), "notes"), "records"), 1);
  // The variable comes first.
  std::ofstream(home.file(".my.cnf")) << "[client]\npassword=wrong\n";
  r = cli(find, {}, environment({{"HOME", home.path()}, {"MYSQL_PWD", db.password()}}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
}

// A pairs file's texts are held to UTF-8 as the options' are.
TEST_F(Cli, aPairsFileWithInvalidUtf8IsRefused) {
  const std::string path = dir.file("data.db");
  testdb::exec(path, kTables);
  const auto before = testdb::query(path, "select * from links");
  const std::string pairs = dir.file("pairs.tsv");
  std::ofstream(pairs, std::ios::binary) << "other\tthing\nold.example.com\tnew\xed\xa0\x80\n";
  const CliRun r = cli(sqliteArgs("replace", path) + Args{"--pairs", pairs, "--yes"});
  ASSERT_EQ(r.exitCode, 2) << r.describe();
  ASSERT_TRUE(contains(r.err, "--pairs " + pairs + ": pair 2 is not valid UTF-8")) << r.err;
  ASSERT_EQ(testdb::query(path, "select * from links"), before);
}

// The plain list is written as the schema is read, in blocks: over many
// tables of odd names it is still the schema's own list, in its order, line
// for line, with the desktop database's system tables left out; beside a
// virtual table its index tables are left out too. --json stays a JSON
// object a line naming the same tables.
TEST_F(Cli, tablesListsTheSchemasTablesInItsOrderAsItIsRead) {
  const std::vector<std::string> odd{
      "plain",    "With Space", "quo\"te", "apo'strophe",   "ünï",   "表",
      "dot.name", "[br]",       "MSYSobj", "SwitchBoard x", "a%b_c", "trailing "};
  std::string script = "begin;";
  for (size_t k = 0; k < 1500; ++k) {
    std::string quoted;
    for (char c : odd[k % odd.size()] + std::to_string(k))
      quoted += c == '"' ? "\"\"" : std::string(1, c);
    script += "create table \"" + quoted + "\"(v text);";
  }
  script += "commit;";
  const std::string plain = dir.file("plain.db"), withVirtual = dir.file("virtual.db");
  testdb::exec(plain, script);
  testdb::exec(withVirtual,
               "create table first(v text); create virtual table docs using fts5(body);" + script);
  for (const auto& path : {plain, withVirtual}) {
    std::string expected;
    size_t count = 0;
    for (const auto& row : testdb::query(
             path,
             "select name from sqlite_master where type = 'table' and name not like 'sqlite\\_%' "
             "escape '\\' and upper(name) not like 'MSYS%' and upper(name) not like "
             "'SWITCHBOARD%' and name not in (select name from pragma_table_list where type = "
             "'shadow') order by rowid")) {
      expected += row.at(0) + "\n";
      ++count;
    }
    // Two names in twelve are the desktop database's; the virtual table and
    // its neighbour are two more.
    ASSERT_EQ(count, path == plain ? 1250u : 1252u);
    const CliRun r = cli(sqliteArgs("tables", path));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_EQ(r.out, expected) << path;
    const CliRun j = cli(sqliteArgs("tables", path) + Args{"--json"});
    ASSERT_EQ(j.exitCode, 0) << j.describe();
    std::string named;
    for (const auto& o : j.lines()) {
      ASSERT_TRUE(o.is_object()) << j.out;
      named += text(get(o, "table")) + "\n";
    }
    ASSERT_EQ(named, expected) << path;
  }
}
