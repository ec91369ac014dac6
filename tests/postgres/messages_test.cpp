// SPDX-License-Identifier: MIT
// What the connection says when it fails: libpq's and the server's messages
// line by line, each a cause of its own; never one that holds a password,
// not even with the password starred, which the words around it would spell.
#include <gtest/gtest.h>

#include "store/postgres/connection.h"
#include "support/postgres_server.h"
#include "support/refusing_socket.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// A statement's deadline, as a screen would give it.
Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(25); }

using namespace std::chrono_literals;

Connection::Settings settings(const std::string& conninfo) {
  return Connection::Settings{conninfo, "UTF8", 10000ms};
}

TEST(ConnectionMessages, EachLineOfLibpqsMessageIsACauseOfItsOwn) {
  TempDir dir;
  RefusingSocket refusing(dir.path());
  ASSERT_TRUE(refusing.bound());
  Connection connection(settings("host=" + dir.path() + " dbname=bank"));
  Status s = connection.open();
  EXPECT_EQ(s.message(), "database: connection to server on socket \"" + refusing.path() +
                             "\" failed: Connection refused\n"
                             "database: Is the server running locally and accepting connections "
                             "on that socket?");
}

// Passwords that are words, or parts of words, of the message that libpq
// gives when the server is not running.
TEST(ConnectionMessages, AMessageOfLibpqsThatHoldsAPasswordIsNotShown) {
  TempDir dir;
  RefusingSocket refusing(dir.path());
  ASSERT_TRUE(refusing.bound());
  for (const char* password : {"tion", "connection", "refused", "server", "Is", "socket", "on"}) {
    Connection connection(settings("host=" + dir.path() + " dbname=bank password=" + password));
    EXPECT_EQ(connection.open().message(),
              "database: connection failed (the message contains a password and is not shown)")
        << password;
  }
  // The same in a URI, percent-encoded.
  Connection connection(settings("postgresql://teller:c%6Fnnection@/bank?host=" + dir.path()));
  EXPECT_EQ(connection.open().message(),
            "database: connection failed (the message contains a password and is not shown)");
}

TEST(ConnectionMessages, AStringLibpqCannotReadIsNeverGivenToIt) {
  Connection connection(settings("host=/nowhere password:WRONG"));
  EXPECT_EQ(connection.open().message(),
            "database: the connection string cannot be read (missing \"=\" after in connection "
            "info string)");
}

class ServerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
  }
  std::unique_ptr<TestSchema> schema;
};

// The private clusters let every role in without a password, so any
// password of the connection string connects.
TEST_F(ServerMessages, AMessageOfTheServersThatHoldsAPasswordIsNotShown) {
  {
    Connection connection(settings(schema->conninfo() + " password=unrelated"));
    ASSERT_TRUE(connection.open().is_ok());
    EXPECT_EQ(connection.run("SELECT * FROM no_such_table", soon()).cause().message(),
              "database: relation \"no_such_table\" does not exist");
  }
  for (const char* password : {"exist", "relation", "such"}) {
    Connection connection(settings(schema->conninfo() + " password=" + password));
    ASSERT_TRUE(connection.open().is_ok());
    EXPECT_EQ(connection.run("SELECT * FROM no_such_table", soon()).cause().message(),
              "database: the server refused a statement (the message contains a password and is "
              "not shown)")
        << password;
  }
}

TEST_F(ServerMessages, APermissionDeniedThatHoldsThePasswordIsNotShown) {
  const std::string role = schema->name() + "_clerk";
  schema->sql("CREATE TABLE yonghu (seq int)");
  schema->sql("CREATE ROLE " + role + " LOGIN");
  schema->sql("GRANT USAGE ON SCHEMA " + schema->name() + " TO " + role);
  {
    Connection connection(settings(schema->conninfo() + " user=" + role + " password=denied"));
    ASSERT_TRUE(connection.open().is_ok());
    EXPECT_EQ(connection.run("SELECT * FROM yonghu", soon()).cause().message(),
              "database: the server refused a statement (the message contains a password and is "
              "not shown)");
    Connection plain(settings(schema->conninfo() + " user=" + role + " password=elsewhere"));
    ASSERT_TRUE(plain.open().is_ok());
    EXPECT_EQ(plain.run("SELECT * FROM yonghu", soon()).cause().message(),
              "database: permission denied for table yonghu");
  }
  schema->sql("DROP OWNED BY " + role);
  schema->sql("DROP ROLE " + role);
}

}  // namespace
}  // namespace bank::testing
