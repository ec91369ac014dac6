// SPDX-License-Identifier: MIT
// A role whose password nothing gives (neither the connection string,
// PGPASSWORD, a service file nor ~/.pgpass): the built program asks for it
// once on the terminal, as libpq's programs do, and keeps it for the
// reconnections; standard output does not change by a byte, and a program
// whose input is not a terminal asks nothing. The private clusters ask the
// members of the group bank_password for their passwords
// (tests/postgres/cluster.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <thread>

#include "support/hashes.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBank = BANK_BINARY;
const std::string kPassword = "Open-Sesame9";

// The program's output as the terminal shows it: each line end becomes CR LF.
std::string shown(std::string_view text) {
  std::string screen;
  for (char c : text) {
    if (c == '\n') screen.push_back('\r');
    screen.push_back(c);
  }
  return screen;
}

bool echoes(const struct termios& t) { return (t.c_lflag & ECHO) != 0; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PasswordPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
    schema->load("1001 " + hashed("pw") + " Zhang 11 100\r\n");
    role = schema->name() + "_teller";
    schema->sql("CREATE ROLE " + role + " LOGIN PASSWORD '" + kPassword +
                "' IN ROLE bank_password");
    schema->sql("GRANT USAGE ON SCHEMA " + schema->name() + " TO " + role);
    schema->sql("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + schema->name() +
                " TO " + role);
    schema->sql("GRANT USAGE ON ALL SEQUENCES IN SCHEMA " + schema->name() + " TO " + role);
    conninfo = schema->conninfo() + " user=" + role;
    // No password anywhere: no ~/.pgpass, no PGPASSWORD.
    environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + dir.path(),
                   "PGPASSFILE=" + dir.file("no-pgpass")};
  }
  void TearDown() override {
    if (!schema) return;
    schema->sql("DROP OWNED BY " + role);
    schema->sql("DROP ROLE " + role);
  }

  std::string prompt() const { return "Password for user " + role + ": "; }

  std::unique_ptr<TestSchema> schema;
  std::string role;
  std::string conninfo;
  std::vector<std::string> environment;
  TempDir dir;
};

TEST_F(PasswordPrompt, IsAskedOnceWithoutEchoAndKeptForTheReconnections) {
  PseudoTerminal terminal({kBank, "--database", conninfo}, dir.path(), environment);
  ASSERT_TRUE(terminal.wait_for("请输入操作（0-2）；"));
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  terminal.type(kPassword + "\r");
  // Nothing of the password shows, only the end of its line.
  EXPECT_EQ(terminal.wait_for(shown("请输入银行账户:\n")), "\r\n");
  terminal.type("1001\r");
  ASSERT_TRUE(terminal.wait_for(shown("请输入密码:\n")));
  terminal.type("pw\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n" + kFunctionMenu)));
  // The server ends the console's session, as a restart would: the next
  // screen connects again with the password it was given.
  const std::string sessions = "SELECT pid FROM pg_stat_activity WHERE usename = '" + role + "'";
  Reply before = schema->sql(sessions);
  ASSERT_EQ(before.rows(), 1);
  const std::int32_t first = before.int32(0, 0);
  schema->sql("SELECT pg_terminate_backend(" + std::to_string(first) + ", 10000)");
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(shown("100\n" + kFunctionMenu))) << terminal.screen();
  Reply after = schema->sql(sessions);
  ASSERT_EQ(after.rows(), 1);
  EXPECT_NE(after.int32(0, 0), first);
  terminal.type("0\r0\r");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(count(terminal.screen(), "Password for user"), 1u) << terminal.screen();
  EXPECT_EQ(terminal.screen().find(kPassword), std::string::npos);
  EXPECT_EQ(terminal.screen().find("bank:"), std::string::npos) << terminal.screen();
  EXPECT_TRUE(echoes(terminal.settings()));
}

// The prompt goes to the terminal itself, never to standard output: what a
// session writes there is the same, byte for byte, as where the connection
// string gives the password.
TEST_F(PasswordPrompt, LeavesStandardOutputAsItIs) {
  auto run = [&](const std::string& info, bool asked) {
    PseudoTerminal terminal(
        {"/bin/sh", "-c", "exec \"$0\" --database \"$1\" >out.txt", kBank, info}, dir.path(),
        environment);
    terminal.type("1\r");
    if (asked) {
      EXPECT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
      EXPECT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
      terminal.type(kPassword + "\r");
    }
    terminal.type("1001\rpw\r1\r0\r0\r");
    std::optional<int> status = terminal.wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(count(terminal.screen(), "Password for user"), asked ? 1u : 0u) << terminal.screen();
    return read_file(dir.file("out.txt"));
  };
  const std::string given = run(conninfo + " password=" + kPassword, false);
  EXPECT_EQ(given, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu + "100\n" +
                       kFunctionMenu + kMainMenu);
  EXPECT_EQ(run(conninfo, true), given);
}

TEST_F(PasswordPrompt, IsNeverAskedWhereStandardInputIsNotATerminal) {
  // On a terminal, with standard input a file.
  write_file(dir.file("in.txt"), "1\n");
  PseudoTerminal terminal(
      {"/bin/sh", "-c", "exec \"$0\" --database \"$1\" <in.txt", kBank, conninfo}, dir.path(),
      environment);
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(terminal.screen().find("Password"), std::string::npos) << terminal.screen();
  EXPECT_NE(terminal.screen().find(shown(kMainMenu + kLoadFailed + "文件打开错误!\n")),
            std::string::npos)
      << terminal.screen();
  // Through a pipe, where the screen fails as it did.
  ProcessOptions options;
  options.args = {"--database", conninfo};
  options.env = &environment;
  options.capture_errors = true;
  options.timeout = 60s;
  ProcessResult r = run_process(kBank, dir.path(), "1\n", options);
  std::string why;
  EXPECT_EQ(r.output, kMainMenu + kLoadFailed + "文件打开错误!\n");
  EXPECT_EQ(r.errors, "bank: database: connection to server on socket \"" +
                          TestServer::get(&why)->socket_dir(Cluster::shared) +
                          "/.s.PGSQL.5432\" failed: fe_sendauth: no password supplied\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(PasswordPrompt, AWrongPasswordIsAskedForOnceAndFailsTheScreen) {
  PseudoTerminal terminal({kBank, "--database", conninfo}, dir.path(), environment);
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  terminal.type("Wrong-Guess\r");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string& screen = terminal.screen();
  EXPECT_EQ(count(screen, "Password for user"), 1u) << screen;
  EXPECT_NE(screen.find(shown(kLoadFailed + "文件打开错误!\n")), std::string::npos) << screen;
  EXPECT_NE(screen.find("password authentication failed for user \"" + role + "\""),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Wrong-Guess"), std::string::npos) << screen;
  EXPECT_TRUE(echoes(terminal.settings()));
}

// The person at the terminal may take their time: the screen's deadline
// (15 s for its statements) does not run while the program waits for them.
TEST_F(PasswordPrompt, TheTimeTakenAtThePromptIsNotTheScreens) {
  PseudoTerminal terminal({kBank, "--database", conninfo}, dir.path(), environment);
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  std::this_thread::sleep_for(16s);
  terminal.type(kPassword + "\r");
  EXPECT_EQ(terminal.wait_for(shown("请输入银行账户:\n")), "\r\n") << terminal.screen();
  terminal.type("1001\rpw\r");
  ASSERT_TRUE(terminal.wait_for(shown("登录成功\n" + kFunctionMenu))) << terminal.screen();
  terminal.type("0\r0\r");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Interrupted at the prompt, the program dies of the signal as anywhere, and
// leaves the terminal's echo as it found it.
TEST_F(PasswordPrompt, CtrlCAtThePromptLeavesTheEchoOn) {
  PseudoTerminal terminal({kBank, "--database", conninfo}, dir.path(), environment);
  terminal.type("1\r");
  ASSERT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  terminal.type("Half\x03");
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_TRUE(echoes(terminal.settings()));
}

// The administrator's commands ask as the console does.
TEST_F(PasswordPrompt, IsAskedByTheExportToo) {
  PseudoTerminal terminal({kBank, "--database", conninfo, "--export", "out.txt"}, dir.path(),
                          environment);
  ASSERT_TRUE(terminal.wait_for(prompt())) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for_settings([](const struct termios& t) { return !echoes(t); }));
  terminal.type(kPassword + "\r");
  ASSERT_TRUE(terminal.wait_for("bank: database: 1 record exported to out.txt\r\n"))
      << terminal.screen();
  std::optional<int> status = terminal.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_file(dir.file("out.txt")), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
}

}  // namespace
}  // namespace bank::testing
