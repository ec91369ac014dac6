// SPDX-License-Identifier: MIT
// The round trips that each screen makes to the server, counted on the wire
// by a proxy between the console and the real server: each time the
// console speaks again after the server answered. The login is the check
// (its hold answered with it) and the lookup; the query the check, the hold
// and the lookup in one; a deposit or a withdrawal the check and the change
// in two (BEGIN with the record read and locked, then the write with its
// COMMIT); a registration the check and what it may write in one, the
// lookup, and the change. Before, a login took 3, a query 3, a deposit 5.
// The same dialogue one statement at a time, as on a server older than 14,
// says every byte alike.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "store/postgres/postgres_store.h"
#include "support/dialogue_fixture.h"
#include "support/figures.h"
#include "support/postgres_server.h"
#include "support/socket_proxy.h"

namespace bank::testing {
namespace {

class RoundTrips : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    std::string why;
    const TestServer* server = TestServer::get(&why);
    schema = std::make_unique<TestSchema>();
    schema->load("me " + hashed("pw") + " Zhang 11 100\r\n");
    proxy = std::make_unique<SocketProxy>(proxy_dir.path(), server->socket_dir(Cluster::shared));
    conninfo = proxy->through(schema->conninfo());
  }
  void TearDown() override { proxy.reset(); }

  // The login, a query, a deposit, a withdrawal, then a registration; the
  // round trips counted before each line of input is read.
  Dialogue run(bool pipeline, std::map<std::size_t, int>* at_line) {
    PostgresStore::Options options;
    options.pipeline = pipeline;
    PostgresStore store(conninfo, options);
    return run_dialogue(login("me", "pw") + "1\n2\n5\n3\n2\n0\n2\nnew\npw\nName\n33\n0\n0\n", store,
                        false, [&](std::size_t line) { (*at_line)[line] = proxy->round_trips(); });
  }

  std::unique_ptr<TestSchema> schema;
  TempDir proxy_dir;
  std::unique_ptr<SocketProxy> proxy;
  std::string conninfo;
};

// The lines of input at which each screen begins and ends.
struct Screen {
  const char* name;
  std::size_t from, to;
};
constexpr Screen kScreens[] = {
    {"login", 0, 3},      {"query", 3, 4},         {"deposit", 4, 6},
    {"withdrawal", 6, 8}, {"registration", 9, 15},
};

TEST_F(RoundTrips, ALoginIsTwoAQueryOneADepositThree) {
  // The proxy counts a write of the console's that comes after an answer as
  // a round trip of its own, and libpq may write one batch in two pieces:
  // the fewest of three runs is what the console waited for.
  std::map<std::string, int> fewest;
  for (int run_no = 0; run_no < 3; ++run_no) {
    if (run_no > 0) schema->load("me " + hashed("pw") + " Zhang 11 100\r\n");
    std::map<std::size_t, int> at;
    Dialogue d = run(true, &at);
    EXPECT_EQ(d.output, logged_in() + "100\n" + kFunctionMenu + "请输入存款金额：105\n" +
                            kFunctionMenu + kFunctionMenu + kMainMenu + kRegistrationRequests +
                            "注册成功!\n" + kRegisterAgain + kMainMenu);
    EXPECT_EQ(d.errors, "");
    for (const Screen& s : kScreens) {
      const int trips = at[s.to] - at[s.from];
      auto [it, fresh] = fewest.emplace(s.name, trips);
      if (!fresh && trips < it->second) it->second = trips;
    }
    EXPECT_EQ(schema->dump().substr(0, 3), "me ");
  }
  const std::map<std::string, int> expected = {
      {"login", 2}, {"query", 1}, {"deposit", 3}, {"withdrawal", 3}, {"registration", 4}};
  std::string figures;
  for (const Screen& s : kScreens) {
    // A write of libpq's cut in two by a busy machine may still show as one
    // trip more, but never as one fewer.
    EXPECT_GE(fewest[s.name], expected.at(s.name)) << s.name;
    EXPECT_LE(fewest[s.name], expected.at(s.name) + 1) << s.name;
    figures +=
        std::string(figures.empty() ? "" : ", ") + s.name + " " + std::to_string(fewest[s.name]);
  }
  report_figure("PostgreSQL, round trips a screen on the wire, in pipeline mode: " + figures);
}

TEST_F(RoundTrips, OneStatementAtATimeTheDialogueIsTheSame) {
  std::map<std::size_t, int> piped, plain;
  Dialogue a = run(true, &piped);
  schema->load("me " + hashed("pw") + " Zhang 11 100\r\n");
  Dialogue b = run(false, &plain);
  EXPECT_EQ(b.output, a.output);
  EXPECT_EQ(b.errors, a.errors);
  std::string figures;
  for (const Screen& s : kScreens) {
    const int trips = plain[s.to] - plain[s.from];
    EXPECT_GE(trips, piped[s.to] - piped[s.from]) << s.name;
    figures += std::string(figures.empty() ? "" : ", ") + s.name + " " + std::to_string(trips);
  }
  report_figure("PostgreSQL, round trips a screen, one statement at a time (a server before 14): " +
                figures);
}

}  // namespace
}  // namespace bank::testing
