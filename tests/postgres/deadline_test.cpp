// SPDX-License-Identifier: MIT
// One deadline for each screen, 30 s, that all its statements, connections
// and retries share: a screen whose server does not answer ends within it,
// however many statements it has left. Measured on the real server, with its
// table locked by another session, and through a proxy that lets
// connections in and then answers nothing, or takes 9 s to let each in.
// Before, each of a screen's first two checks had a deadline of its own, and
// each of these held the screen up for 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "store/postgres/postgres_store.h"
#include "support/figures.h"
#include "support/hashes.h"
#include "support/postgres_server.h"
#include "support/socket_proxy.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

// The promise, and what a loaded machine may add to it.
constexpr auto kDeadline = 30s;
constexpr auto kMargin = 2s;
const std::string kNoAnswer = "bank: database: no answer from the server within 30 s\n";

class ScreenDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    std::string why;
    server = TestServer::get(&why);
    schema = std::make_unique<TestSchema>();
    schema->load("me " + hashed("pw") + " Zhang 11 100\r\n");
  }
  void TearDown() override {
    // The lock ends with its session, before the schema is dropped.
    locker.reset();
    proxy.reset();
  }
  // Another session takes the table for itself and keeps it.
  void lock_table() {
    locker = std::make_unique<Connection>(
        Connection::Settings{schema->conninfo(), "UTF8", std::nullopt});
    ASSERT_TRUE(locker->open().is_ok());
    ASSERT_TRUE(locker->run("BEGIN", std::nullopt).ok());
    Reply locked = locker->run("LOCK TABLE yonghu IN ACCESS EXCLUSIVE MODE", std::nullopt);
    ASSERT_TRUE(locked.ok()) << locked.cause().message();
  }
  // The schema's connection string, through a proxy of the test's own.
  std::string through_proxy() {
    proxy = std::make_unique<SocketProxy>(proxy_dir.path(), server->socket_dir(Cluster::shared));
    return proxy->through(schema->conninfo());
  }
  // Runs `input` on `conninfo`; the screen's time is measured from the
  // reading of input line `from` (or the start) to the end.
  Dialogue run(const std::string& conninfo, const std::string& input, std::size_t from,
               const std::function<void()>& fault) {
    PostgresStore store(conninfo);
    started = std::chrono::steady_clock::now();
    Dialogue d = run_dialogue(input, store, false, [&](std::size_t line) {
      if (line != from) return;
      if (fault) fault();
      started = std::chrono::steady_clock::now();
    });
    took = std::chrono::steady_clock::now() - started;
    took_text = seconds_since(started);
    return d;
  }

  const TestServer* server = nullptr;
  std::unique_ptr<TestSchema> schema;
  std::unique_ptr<Connection> locker;
  TempDir proxy_dir;
  std::unique_ptr<SocketProxy> proxy;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration took{};
  std::string took_text;
};

const std::string kQueryFailed = kLoadFailed + "文件打开错误!\n";

std::string logged_in_then(const std::string& rest) {
  return kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu + rest;
}

// The query after a login, with another session holding the table: its
// check waits out the screen's deadline, and nothing after it is sent. The
// server is asked to cancel the check that waits, which no setting of the
// session's ends any more: it waits no longer than the screen.
TEST_F(ScreenDeadline, ATableLockedByAnotherSessionEndsTheScreenWithinItsDeadline) {
  Dialogue d = run(schema->conninfo(), "1\nme\npw\n1\n", 3, [&] { lock_table(); });
  EXPECT_EQ(d.output, logged_in_then(kQueryFailed));
  EXPECT_EQ(d.errors, kNoAnswer);
  EXPECT_LT(took, kDeadline + kMargin);
  const std::string waiting = "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '" +
                              schema->name() + ".yonghu'::regclass";
  std::int64_t waiters = -1;
  for (int i = 0; i < 100 && waiters != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    waiters = schema->sql(waiting).int64(0, 0);
  }
  EXPECT_EQ(waiters, 0) << "the screen's check still waits for the table's lock";
  report_figure("PostgreSQL, the table locked by another session: the query's screen ended after " +
                took_text + " (deadline 30 s)");
}

// The server lets every connection in and answers nothing more, on the kept
// connection as on a new one: before, the check waited 15 s, and the new
// connection that the second check made waited 15 s more for its settings.
TEST_F(ScreenDeadline, AServerThatLetsConnectionsInButAnswersNothingEndsTheScreenInTime) {
  const std::string info = through_proxy();
  Dialogue d = run(info, "1\nme\npw\n1\n", 3, [&] { proxy->mute(); });
  EXPECT_EQ(d.output, logged_in_then(kQueryFailed));
  EXPECT_EQ(d.errors, kNoAnswer);
  EXPECT_LT(took, kDeadline + kMargin);
  report_figure(
      "PostgreSQL, a server that lets connections in and answers nothing: the query's screen "
      "ended after " +
      took_text + " (deadline 30 s)");
}

// Each connection takes 9 s to be let in, and the table is locked: the
// login's screen connects (9 s), its check waits for the rest of the 30 s,
// and nothing after it connects again. Before, each of its two checks
// connected and waited anew.
TEST_F(ScreenDeadline, ConnectionsThatTakeNineSecondsToBeLetInShareTheScreensDeadline) {
  const std::string info = through_proxy();
  proxy->delay_admission(9s);
  lock_table();
  Dialogue d = run(info, "1\nme\npw\n", 0, nullptr);
  EXPECT_EQ(d.output, kMainMenu + kQueryFailed);
  // Let in after 9 s: what ran out was the screen's deadline, not the
  // connect timeout. The one connection besides is the request to cancel
  // the check that waited.
  EXPECT_EQ(d.errors, kNoAnswer);
  // On a busy machine the first admission may pass the connect timeout of
  // 10 s, and one more connection is tried within the same deadline.
  EXPECT_GE(proxy->accepted() - proxy->cancel_requests(), 1);
  EXPECT_LE(proxy->accepted() - proxy->cancel_requests(), 2);
  EXPECT_LT(took, kDeadline + kMargin);
  report_figure(
      "PostgreSQL, each connection let in after 9 s, the table locked: the login's screen "
      "ended after " +
      took_text + " (deadline 30 s)");
}

}  // namespace
}  // namespace bank::testing
