// SPDX-License-Identifier: MIT
// The PostgreSQL store against the real server: a missing table plays a
// missing file, every byte but whitespace comes back as it went in, the
// constraints hold, racing registrations of one account leave exactly one,
// what a registration may do is told before it begins, and a server that
// stops answering fails the operation within its deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <chrono>
#include <thread>

#include "store/postgres/postgres_store.h"
#include "support/comparisons.h"
#include "support/figures.h"
#include "support/postgres_server.h"
#include "support/printers.h"

namespace bank::testing {
namespace {

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
    store = std::make_unique<PostgresStore>(schema->conninfo());
  }
  Outcome append(PostgresStore& s, const yonghu& record) {
    return s.change(record.zhanghu, [&](const std::optional<yonghu>& found) {
      return found ? Edit::refuse(Refusal::account_taken) : Edit::append(record);
    });
  }
  std::unique_ptr<TestSchema> schema;
  std::unique_ptr<PostgresStore> store;
};

const std::string kHash(73, 'h');
yonghu record(std::string zhanghu, std::int32_t yue = 0) {
  return {std::move(zhanghu), "$y$" + kHash.substr(3), "Name", "ID", yue};
}

TEST_F(PostgresStoreTest, AMissingTableIsAMissingFileThatOnlyAnAppendBringsIntoBeing) {
  EXPECT_TRUE(store->check_readable().is_not_found());
  Lookup lookup = store->find("1001");
  EXPECT_TRUE(lookup.status.is_ok());
  EXPECT_FALSE(lookup.record);
  // A change that only looks leaves no table behind.
  Outcome kept = store->change("1001", [](const auto&) { return Edit::replace(record("1001")); });
  EXPECT_EQ(kept.kind, Outcome::Kind::unchanged);
  EXPECT_FALSE(schema->table_exists());
  EXPECT_EQ(store->check_appendable().kind, Outcome::Kind::unchanged);
  EXPECT_FALSE(schema->table_exists());
  EXPECT_EQ(append(*store, record("1001", 0)).kind, Outcome::Kind::written);
  EXPECT_TRUE(store->check_readable().is_ok());
  EXPECT_EQ(store->find("1001").record, record("1001"));
}

// Every byte value but the six of whitespace, in fields of 1 to 49 bytes:
// quotes, backslashes, NUL, bytes that are no UTF-8, percent signs.
TEST_F(PostgresStoreTest, FieldsWithEveryByteButWhitespaceComeBackAsTheyWent) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos) bytes.push_back(c);
  }
  std::vector<yonghu> records;
  for (std::size_t at = 0; at < bytes.size(); at += 49) {
    std::string piece = bytes.substr(at, 49);
    std::string reversed(piece.rbegin(), piece.rend());
    records.push_back(
        {piece, reversed, "'\\\"" + piece.substr(0, 10), std::string(1, '\0'), -2147483647 - 1});
  }
  records.push_back({"';DROP\x01TABLE\x01yonghu;--", "\\x00", "%s%n", "\xff\xfe", 2147483647});
  for (const yonghu& r : records) {
    Outcome outcome = append(*store, r);
    ASSERT_EQ(outcome.kind, Outcome::Kind::written) << outcome.cause.message();
  }
  for (const yonghu& r : records) {
    Lookup lookup = store->find(r.zhanghu);
    ASSERT_TRUE(lookup.status.is_ok()) << lookup.status.message();
    EXPECT_EQ(lookup.record, r);
  }
  // And through the administrator's export and import, to another table.
  const std::string exported = schema->dump();
  TestSchema other;
  other.load(exported);
  EXPECT_EQ(other.dump(), exported);
  PostgresStore there(other.conninfo());
  for (const yonghu& r : records) EXPECT_EQ(there.find(r.zhanghu).record, r);
}

TEST_F(PostgresStoreTest, TheConstraintsRefuseWhatTheFileCouldNotHold) {
  ASSERT_EQ(append(*store, record("1001")).kind, Outcome::Kind::written);
  const yonghu bad[] = {
      {std::string(50, 'a'), "pw", "n", "i", 0}, {"has space", "pw", "n", "i", 0},
      {"a", std::string(50, 'p'), "n", "i", 0},  {"a", std::string(73, 'p'), "n", "i", 0},
      {"a", "pw", "tab\there", "i", 0},          {"a", "pw", "n", "", 0},
  };
  for (const yonghu& r : bad) {
    Outcome outcome = append(*store, r);
    EXPECT_EQ(outcome.kind, Outcome::Kind::write_failed) << r.zhanghu << " " << r.mima;
    EXPECT_NE(outcome.cause.message().find("database: "), std::string::npos);
  }
  EXPECT_EQ(schema->dump(), "1001 " + record("1001").mima + " Name ID 0\r\n");
}

TEST_F(PostgresStoreTest, DuplicateRecordsKeepTheirOrderAndTheFirstIsTheOneChanged) {
  schema->load("D one A 1 1\r\nE x B 2 2\r\nD two C 3 3\r\n");
  EXPECT_EQ(field_of(store->find("D"), &yonghu::mima), "one");
  Outcome removed = store->change("D", [](const auto&) { return Edit::remove(); });
  EXPECT_EQ(removed.kind, Outcome::Kind::written);
  EXPECT_EQ(field_of(store->find("D"), &yonghu::mima), "two");
  EXPECT_EQ(schema->dump(), "E x B 2 2\r\nD two C 3 3\r\n");
}

// A table that an older version made: its rules CHECK constraints of the
// table rather than domains, and no yonghu_commits. Its columns are bytea
// all the same, as the server describes them, so every operation serves on
// it as before; its constraints still refuse what the file could not hold.
TEST_F(PostgresStoreTest, ATableOfAnOlderVersionWithCheckConstraintsServesAsBefore) {
  auto word = [](const std::string& c) {
    std::string check = c + " bytea NOT NULL CONSTRAINT yonghu_" + c +
                        "_word CHECK (octet_length(" + c + ") BETWEEN 1 AND 49";
    for (const char* blank : {"20", "09", "0a", "0b", "0c", "0d"}) {
      check += std::string(" AND position('\\x") + blank + "'::bytea IN " + c + ") = 0";
    }
    return check + ")";
  };
  schema->sql("CREATE TABLE yonghu (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, " +
              word("zhanghu") + ", " + word("mima") + ", " + word("xingming") + ", " +
              word("shenfenzheng") + ", yue integer NOT NULL)");
  schema->sql("CREATE INDEX yonghu_zhanghu_seq ON yonghu (zhanghu, seq)");
  std::vector<std::string> told;
  PostgresStore::Options options;
  options.tell = [&](const std::string& line) { told.push_back(line); };
  PostgresStore old(schema->conninfo(), options);
  EXPECT_TRUE(old.check_readable().is_ok());
  EXPECT_EQ(old.check_appendable().kind, Outcome::Kind::unchanged);
  yonghu me{"me", "pw", "Name", "ID", 10};
  EXPECT_EQ(append(old, me).kind, Outcome::Kind::written);
  Outcome more = old.change("me", [](const std::optional<yonghu>& r) {
    yonghu m = *r;
    m.yue += 5;
    return Edit::replace(m);
  });
  EXPECT_EQ(more.kind, Outcome::Kind::written);
  EXPECT_EQ(old.find("me").record, (yonghu{"me", "pw", "Name", "ID", 15}));
  EXPECT_EQ(append(old, {"bad one", "pw", "n", "i", 0}).kind, Outcome::Kind::write_failed);
  EXPECT_EQ(schema->dump(), "me pw Name ID 15\r\n");
  // Said once, not at each change.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("database: relation \"yonghu_commits\" does not exist: ", 0), 0u)
      << told[0];
}

// Many consoles register one new account at once, on a missing table and on
// one that holds other accounts: exactly one succeeds, and the others are
// told that the account is taken.
TEST_F(PostgresStoreTest, RacingRegistrationsOfOneAccountLeaveExactlyOne) {
  constexpr int kConsoles = 16;
  for (bool table_there : {false, true}) {
    if (table_there) schema->load("other x n i 0\r\n");
    std::vector<std::unique_ptr<PostgresStore>> stores;
    for (int i = 0; i < kConsoles; ++i) {
      stores.push_back(std::make_unique<PostgresStore>(schema->conninfo()));
      // Connected before the race, so that all start at once.
      stores.back()->find("warm-up");
    }
    std::barrier start(kConsoles);
    std::vector<Outcome> outcomes(kConsoles);
    std::vector<std::thread> consoles;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kConsoles; ++i) {
      consoles.emplace_back([&, i] {
        yonghu mine = record("race");
        mine.xingming = "console" + std::to_string(i);
        start.arrive_and_wait();
        outcomes[i] = append(*stores[i], mine);
      });
    }
    for (std::thread& t : consoles) t.join();
    int written = 0, taken = 0;
    long retries = 0;
    for (int i = 0; i < kConsoles; ++i) {
      written += outcomes[i].kind == Outcome::Kind::written;
      taken += outcomes[i].kind == Outcome::Kind::refused &&
               outcomes[i].refusal == Refusal::account_taken;
      retries += stores[i]->retries();
      if (outcomes[i].kind != Outcome::Kind::written &&
          outcomes[i].kind != Outcome::Kind::refused) {
        ADD_FAILURE() << "console " << i << ": outcome " << static_cast<int>(outcomes[i].kind)
                      << ", " << outcomes[i].cause.message();
      }
    }
    EXPECT_EQ(written, 1);
    EXPECT_EQ(taken, kConsoles - 1);
    std::string dump = schema->dump();
    EXPECT_EQ(dump.find("race "), dump.rfind("race ")) << dump;
    report_figure(std::string("PostgreSQL, racing registrations of one account on ") +
                  (table_there ? "a table with records" : "a missing table") + ": " +
                  std::to_string(kConsoles) + " consoles, " + std::to_string(written) +
                  " registered, " + std::to_string(taken) + " told it is taken, " +
                  std::to_string(retries) + " attempts retried, in " + seconds_since(started));
    schema->drop_table();
  }
}

// A COMMIT that the server refuses as unserializable made nothing, and the
// change is tried again whole: decided anew, and made once. A deferred
// constraint trigger refuses the first COMMIT as serializable isolation may,
// there and at no earlier statement, whatever the isolation and the timing.
TEST_F(PostgresStoreTest, ACommitRefusedAsUnserializableIsTriedAgainAndMadeOnce) {
  schema->load("1001 pw Name ID 100\r\n");
  schema->sql("CREATE SEQUENCE commits");
  schema->sql(
      "CREATE FUNCTION refuse_first_commit() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
      "IF nextval('commits') = 1 THEN RAISE EXCEPTION 'could not serialize access' "
      "USING ERRCODE = 'serialization_failure'; END IF; RETURN NULL; END$$");
  schema->sql(
      "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT OR UPDATE OR DELETE ON yonghu "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_first_commit()");
  int decided = 0;
  Outcome outcome = store->change("1001", [&](const std::optional<yonghu>& found) {
    ++decided;
    if (!found) return Edit::keep();
    yonghu deposited = *found;
    deposited.yue += 5;
    return Edit::replace(deposited);
  });
  EXPECT_EQ(outcome.kind, Outcome::Kind::written) << outcome.cause.message();
  // Decided anew for each attempt: the one refused, the one made, and, on a
  // table with a trigger, the first that found it (whose COMMIT then waits
  // for the write's row count).
  EXPECT_GE(decided, 2);
  EXPECT_EQ(store->retries(), 1);
  EXPECT_EQ(schema->dump(), "1001 pw Name ID 105\r\n");
}

// A writer that is not this program takes no account lock: the row lock of
// the change's read is what makes the change wait for it and build on what
// it wrote, where a plain read would have found the row as it was before.
TEST_F(PostgresStoreTest, AChangeWaitsForAnotherSessionsWriteOfTheRecordAndBuildsOnIt) {
  schema->load("1001 pw Name ID 100\r\n");
  Connection other(Connection::Settings{schema->conninfo(), "UTF8", std::nullopt});
  ASSERT_TRUE(other.open().is_ok());
  ASSERT_TRUE(other.run("BEGIN", std::nullopt).ok());
  Reply wrote = other.run("UPDATE yonghu SET yue = yue + 7 WHERE zhanghu = '1001'", std::nullopt);
  ASSERT_TRUE(wrote.ok()) << wrote.cause().message();
  Outcome outcome;
  std::thread deposit([&] {
    outcome = store->change("1001", [](const std::optional<yonghu>& found) {
      if (!found) return Edit::keep();
      yonghu deposited = *found;
      deposited.yue += 5;
      return Edit::replace(deposited);
    });
  });
  // Until the change waits on a lock that the other session holds.
  bool waits = false;
  for (int tries = 0; tries < 200 && !waits; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    waits = schema->sql("SELECT 1 FROM pg_locks WHERE NOT granted").rows() > 0;
  }
  EXPECT_TRUE(waits);
  ASSERT_TRUE(other.run("COMMIT", std::nullopt).ok());
  deposit.join();
  EXPECT_EQ(outcome.kind, Outcome::Kind::written) << outcome.cause.message();
  EXPECT_EQ(schema->dump(), "1001 pw Name ID 112\r\n");
}

TEST_F(PostgresStoreTest, ARegistrationIsToldBeforeItBeginsWhatItMayNotDo) {
  // Roles belong to the whole cluster: these are the test's own.
  const std::string reader = schema->name() + "_reader";
  schema->sql("CREATE ROLE " + reader + " LOGIN");
  schema->sql("GRANT USAGE ON SCHEMA " + schema->name() + " TO " + reader);
  std::string why;
  const TestServer* server = TestServer::get(&why);
  std::string as_reader = server->conninfo(Cluster::shared, schema->name());
  as_reader.replace(as_reader.find("user=bank_test"), 14, "user=" + reader);
  PostgresStore teller(as_reader);
  Outcome outcome = teller.check_appendable();
  EXPECT_EQ(outcome.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(outcome.cause.message(), "database: permission denied to create table yonghu");
  schema->load("1001 pw n i 0\r\n");
  // Every right that the registration's change needs is asked for: to read,
  // to insert, and to update (its locked read).
  outcome = teller.check_appendable();
  EXPECT_EQ(outcome.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(outcome.cause.message(), "database: permission denied to read table yonghu");
  schema->sql("GRANT SELECT ON yonghu TO " + reader);
  outcome = teller.check_appendable();
  EXPECT_EQ(outcome.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(outcome.cause.message(), "database: permission denied to insert into table yonghu");
  schema->sql("GRANT INSERT ON yonghu TO " + reader);
  outcome = teller.check_appendable();
  EXPECT_EQ(outcome.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(outcome.cause.message(), "database: permission denied to update table yonghu");
  // Reading is allowed, a change is not, and says why.
  EXPECT_EQ(field_of(teller.find("1001"), &yonghu::mima), "pw");
  Outcome change = teller.change("1001", [](const auto& r) {
    if (!r) return Edit::refuse(Refusal::no_account);
    yonghu more = *r;
    more.yue += 1;
    return Edit::replace(more);
  });
  EXPECT_EQ(change.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(change.cause.message(), "database: permission denied for table yonghu");
  schema->sql("DROP SCHEMA " + schema->name() + " CASCADE");
  schema->sql("CREATE SCHEMA " + schema->name());
  schema->sql("DROP ROLE " + reader);
}

TEST_F(PostgresStoreTest, APasswordIsNeverShownInACause) {
  std::string why;
  const TestServer* server = TestServer::get(&why);
  struct Case {
    std::string conninfo;
  } cases[] = {
      {"host=" + server->socket_dir(Cluster::shared) + "/nowhere password=Secret123 dbname=x"},
      {"host=" + server->socket_dir(Cluster::shared) +
       " user=no_such_role password=Secret123 dbname=postgres"},
      {"postgresql://no_such_role:Secret123@/postgres?host=" + server->socket_dir(Cluster::shared)},
      {"password=Secret123 nonsense"},
  };
  // A server that is not there is waited for to the deadline: here 2 s.
  PostgresStore::Options options;
  options.screen_time = std::chrono::milliseconds(2000);
  for (const Case& c : cases) {
    PostgresStore s(c.conninfo, options);
    Status status = s.check_readable();
    EXPECT_FALSE(status.is_ok());
    EXPECT_EQ(status.message().rfind("database: ", 0), 0u) << status.message();
    EXPECT_EQ(status.message().find("Secret123"), std::string::npos) << status.message();
    // libpq's lines stay lines, each a cause of the store's.
    for (std::size_t at = status.message().find('\n'); at != std::string::npos;
         at = status.message().find('\n', at + 1)) {
      EXPECT_EQ(status.message().compare(at + 1, 10, "database: "), 0) << status.message();
    }
  }
}

// A backend that stops answering (here frozen with SIGSTOP) in the middle of
// a change, between the locked read and the write: the write goes with its
// COMMIT, so the change may stand, and says so within the screen's deadline,
// 30 s. Once the backend runs again, the change stands or not, whole: its
// token is there exactly where its deposit is.
TEST_F(PostgresStoreTest, AFrozenBackendFailsTheChangeWithinTheDeadline) {
  schema->load("me pw n i 100\r\n");
  ASSERT_TRUE(store->find("me").record);
  const int backend = store->backend_pid();
  ASSERT_GT(backend, 0);
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = store->change("me", [&](const std::optional<yonghu>& r) {
    // Between the locked read and the UPDATE: what the store sends next is
    // never answered.
    ::kill(backend, SIGSTOP);
    if (!r) return Edit::refuse(Refusal::no_account);
    yonghu more = *r;
    more.yue += 5;
    return Edit::replace(more);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string took_text = seconds_since(started);
  ::kill(backend, SIGCONT);
  EXPECT_EQ(outcome.kind, Outcome::Kind::may_stand);
  EXPECT_EQ(outcome.cause.message(), "database: no answer from the server within 30 s");
  EXPECT_LT(took, std::chrono::seconds(32));
  report_figure(
      "PostgreSQL, a backend frozen (SIGSTOP) between the locked read and the write: "
      "the change failed after " +
      took_text + " (deadline 30 s)");
  // The backend, running again, commits what it was sent or ends.
  for (int i = 0; i < 200; ++i) {
    Reply r =
        schema->sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
    if (r.ok() && r.rows() == 1 && r.int64(0, 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string dump = schema->dump();
  const std::int64_t tokens = schema->sql("SELECT count(*) FROM yonghu_commits").int64(0, 0);
  EXPECT_TRUE((dump == "me pw n i 100\r\n" && tokens == 0) ||
              (dump == "me pw n i 105\r\n" && tokens == 1))
      << dump << tokens << " tokens";
  // The next operation connects anew.
  EXPECT_TRUE(store->find("me").record);
}

// The same backend frozen before the change begins: its first round trip
// waits out the deadline, no COMMIT was sent, and nothing of it is made.
TEST_F(PostgresStoreTest, ABackendFrozenBeforeTheChangeFailsItWithNothingMade) {
  schema->load("me pw n i 100\r\n");
  ASSERT_TRUE(store->find("me").record);
  const int backend = store->backend_pid();
  ASSERT_GT(backend, 0);
  ::kill(backend, SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = store->change("me", [&](const std::optional<yonghu>& r) {
    if (!r) return Edit::refuse(Refusal::no_account);
    yonghu more = *r;
    more.yue += 5;
    return Edit::replace(more);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(backend, SIGCONT);
  EXPECT_EQ(outcome.kind, Outcome::Kind::open_failed);
  EXPECT_EQ(outcome.cause.message(), "database: no answer from the server within 30 s");
  EXPECT_LT(took, std::chrono::seconds(32));
  for (int i = 0; i < 200; ++i) {
    Reply r =
        schema->sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
    if (r.ok() && r.rows() == 1 && r.int64(0, 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(schema->dump(), "me pw n i 100\r\n");
  EXPECT_EQ(schema->sql("SELECT count(*) FROM yonghu_commits").int64(0, 0), 0);
}

}  // namespace
}  // namespace bank::testing
