// SPDX-License-Identifier: MIT
// Every change exactly once across a COMMIT whose answer was lost: a proxy
// between the store and the real server cuts the connection at the COMMIT,
// once the server has answered it (the change made, the answer lost) or
// before it reaches the server (not made). The store connects again and
// tries the change again with its token within the screen: it finds it
// made, with the record its edit asked for, or makes it: once. Where no new
// connection is let in within the screen's deadline (the proxy holds them),
// the change says that it may stand; tried again later with its token, it
// reports the change made, or makes it, on the record as it is then: once.
// Without yonghu_commits (a table of an older version) nothing can tell,
// and the change is never run twice. Old tokens are pruned by age.
#include <gtest/gtest.h>

#include <memory>

#include "store/postgres/postgres_store.h"
#include "support/figures.h"
#include "support/postgres_server.h"
#include "support/printers.h"
#include "support/socket_proxy.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

class LostCommit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    std::string why;
    const TestServer* server = TestServer::get(&why);
    schema = std::make_unique<TestSchema>();
    schema->load("me pw n i 100\r\nother pw n i 7\r\n");
    proxy = std::make_unique<SocketProxy>(proxy_dir.path(), server->socket_dir(Cluster::shared));
    const std::string info = proxy->through(schema->conninfo());
    PostgresStore::Options options;
    options.pipeline = GetParam();
    options.screen_time = std::chrono::milliseconds(3000);
    store = std::make_unique<PostgresStore>(info, options);
    ASSERT_TRUE(store->find("me").record);
  }
  void TearDown() override {
    store.reset();
    proxy.reset();
  }
  // A deposit of 5, counting the edits.
  Outcome deposit(const std::string& token) {
    return store->change(
        "me",
        [&](const std::optional<yonghu>& r) {
          ++edits;
          if (!r) return Edit::refuse(Refusal::no_account);
          yonghu more = *r;
          more.yue += 5;
          return Edit::replace(more);
        },
        token);
  }
  std::int32_t balance() {
    return schema->sql("SELECT yue FROM yonghu WHERE zhanghu = 'me'::bytea").int32(0, 0);
  }
  std::int64_t tokens() { return schema->sql("SELECT count(*) FROM yonghu_commits").int64(0, 0); }

  std::unique_ptr<TestSchema> schema;
  TempDir proxy_dir;
  std::unique_ptr<SocketProxy> proxy;
  std::unique_ptr<PostgresStore> store;
  int edits = 0;
};

INSTANTIATE_TEST_SUITE_P(, LostCommit, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pipelined" : "OneByOne";
                         });

// Within the screen: a new connection at once, and the change resolved.
TEST_P(LostCommit, ACommitCutEitherWayIsResolvedOnANewConnectionOnce) {
  int yue = 100;
  for (const auto cut :
       {SocketProxy::Cut::after_commit_answered, SocketProxy::Cut::before_commit}) {
    edits = 0;
    proxy->cut_at_next_commit(cut);
    Outcome outcome = deposit(PostgresStore::make_token());
    ASSERT_TRUE(proxy->cut_made());
    EXPECT_EQ(outcome.kind, Outcome::Kind::written) << outcome.cause.message();
    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(outcome.written->yue, yue += 5);
    EXPECT_EQ(balance(), yue);
    // Found made, the edit not called again; else made on the second try.
    EXPECT_EQ(edits, cut == SocketProxy::Cut::after_commit_answered ? 1 : 2);
  }
  EXPECT_EQ(tokens(), 2);
}

TEST_P(LostCommit, AnAnswerLostAfterTheCommitIsFoundMadeOnce) {
  const std::string token = PostgresStore::make_token();
  proxy->cut_at_next_commit(SocketProxy::Cut::after_commit_answered);
  // No new connection is let in within the screen.
  proxy->hold();
  Outcome first = deposit(token);
  ASSERT_TRUE(proxy->cut_made());
  EXPECT_EQ(first.kind, Outcome::Kind::may_stand) << first.cause.message();
  proxy->release();
  EXPECT_EQ(balance(), 105);
  EXPECT_EQ(edits, 1);
  Outcome again = deposit(token);
  EXPECT_EQ(again.kind, Outcome::Kind::written) << again.cause.message();
  ASSERT_TRUE(again.written);
  EXPECT_EQ(again.written->yue, 105);
  // Found made: the edit was not called again, and nothing more was written.
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(balance(), 105);
  EXPECT_EQ(tokens(), 1);
  // The next change is a change of its own.
  Outcome next = deposit(PostgresStore::make_token());
  EXPECT_EQ(next.kind, Outcome::Kind::written);
  EXPECT_EQ(balance(), 110);
}

TEST_P(LostCommit, ACommitThatNeverReachedTheServerIsMadeOnceWhenTriedAgain) {
  const std::string token = PostgresStore::make_token();
  proxy->cut_at_next_commit(SocketProxy::Cut::before_commit);
  proxy->hold();
  Outcome first = deposit(token);
  ASSERT_TRUE(proxy->cut_made());
  EXPECT_EQ(first.kind, Outcome::Kind::may_stand) << first.cause.message();
  proxy->release();
  // Meanwhile another console takes from the account: the change tried
  // again decides on the record as it is now.
  schema->sql("UPDATE yonghu SET yue = yue - 50 WHERE zhanghu = 'me'::bytea");
  Outcome again = deposit(token);
  EXPECT_EQ(again.kind, Outcome::Kind::written) << again.cause.message();
  ASSERT_TRUE(again.written);
  EXPECT_EQ(again.written->yue, 55);
  EXPECT_EQ(edits, 2);
  EXPECT_EQ(balance(), 55);
  EXPECT_EQ(tokens(), 1);
}

// A table of an older version: no token, so a change whose COMMIT went
// unanswered is never run again, whatever the caller asks.
TEST_P(LostCommit, WithoutTheTokensTableAChangeInDoubtIsNeverRunTwice) {
  schema->sql("DROP TABLE yonghu_commits");
  const std::string token = PostgresStore::make_token();
  proxy->cut_at_next_commit(SocketProxy::Cut::after_commit_answered);
  Outcome first = deposit(token);
  EXPECT_EQ(first.kind, Outcome::Kind::may_stand);
  EXPECT_EQ(balance(), 105);
  Outcome again = deposit(token);
  EXPECT_EQ(again.kind, Outcome::Kind::may_stand);
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(balance(), 105);
}

// Tokens an hour old go, a hundred a change at most, and the young stay; a
// role that may not delete them makes its changes all the same, and says
// once that it prunes none.
TEST(TokenPruning, TokensAnHourOldGoAndTheYoungStay) {
  BANK_REQUIRE_POSTGRES();
  TestSchema schema;
  schema.load("me pw n i 100\r\n");
  schema.sql(
      "INSERT INTO yonghu_commits (token, at) SELECT gen_random_uuid(), now() - interval '61 "
      "minutes' FROM generate_series(1, 150)");
  schema.sql(
      "INSERT INTO yonghu_commits (token, at) SELECT gen_random_uuid(), now() - interval '59 "
      "minutes' FROM generate_series(1, 20)");
  PostgresStore::Options options;
  options.prune_every = 1;
  std::vector<std::string> told;
  options.tell = [&](const std::string& line) { told.push_back(line); };
  PostgresStore store(schema.conninfo(), options);
  auto deposit = [&](PostgresStore& s) {
    return s.change("me", [](const std::optional<yonghu>& r) {
      yonghu more = *r;
      more.yue += 1;
      return Edit::replace(more);
    });
  };
  auto old = [&] {
    return schema.sql("SELECT count(*) FROM yonghu_commits WHERE at < now() - interval '1 hour'")
        .int64(0, 0);
  };
  auto all = [&] { return schema.sql("SELECT count(*) FROM yonghu_commits").int64(0, 0); };
  EXPECT_EQ(deposit(store).kind, Outcome::Kind::written);
  EXPECT_EQ(old(), 50);
  EXPECT_EQ(all(), 50 + 20 + 1);
  EXPECT_EQ(deposit(store).kind, Outcome::Kind::written);
  EXPECT_EQ(old(), 0);
  EXPECT_EQ(all(), 20 + 2);
  EXPECT_TRUE(told.empty());

  const std::string teller = schema.name() + "_pruner";
  schema.sql("CREATE ROLE " + teller + " LOGIN");
  schema.sql("GRANT USAGE ON SCHEMA " + schema.name() + " TO " + teller);
  schema.sql("GRANT SELECT, INSERT, UPDATE, DELETE ON yonghu TO " + teller);
  schema.sql("GRANT SELECT, INSERT ON yonghu_commits TO " + teller);
  schema.sql(
      "INSERT INTO yonghu_commits (token, at) SELECT gen_random_uuid(), now() - interval '2 "
      "hours' FROM generate_series(1, 10)");
  std::string as_teller = schema.conninfo();
  as_teller.replace(as_teller.find("user=bank_test"), 14, "user=" + teller);
  {
    PostgresStore limited(as_teller, options);
    EXPECT_EQ(deposit(limited).kind, Outcome::Kind::written);
    EXPECT_EQ(deposit(limited).kind, Outcome::Kind::written);
  }
  EXPECT_EQ(old(), 10);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "database: permission denied for table yonghu_commits: old tokens in yonghu_commits "
            "are not pruned");
  EXPECT_EQ(schema.sql("SELECT yue FROM yonghu").int32(0, 0), 104);

  // With the rights that --init and the README give a teller, it prunes.
  schema.sql("GRANT DELETE ON yonghu_commits TO " + teller);
  told.clear();
  {
    PostgresStore granted(as_teller, options);
    EXPECT_EQ(deposit(granted).kind, Outcome::Kind::written);
  }
  EXPECT_EQ(old(), 0);
  EXPECT_TRUE(told.empty()) << told[0];
  schema.sql("DROP OWNED BY " + teller);
  schema.sql("DROP ROLE " + teller);
}

}  // namespace
}  // namespace bank::testing
