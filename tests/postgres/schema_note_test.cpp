// SPDX-License-Identifier: MIT
// The note on standard error where the search path finds a table yonghu
// before public's, in a database of the test's own: a schema named as the
// role comes first in PostgreSQL's default search path.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/postgres/connection.h"
#include "support/bank_process.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using namespace std::chrono_literals;

class SchemaNote : public ::testing::Test {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
    database = schema->name() + "_db";
    schema->sql("CREATE DATABASE " + database);
    std::string why;
    std::string conninfo = TestServer::get(&why)->conninfo(Cluster::shared);
    const std::string postgres = "dbname=postgres";
    conninfo.replace(conninfo.find(postgres), postgres.size(), "dbname=" + database);
    plain = conninfo;
    Connection db(Connection::Settings{plain, "UTF8", std::nullopt});
    ASSERT_TRUE(db.open().is_ok());
    ASSERT_TRUE(db.run("CREATE SCHEMA bank_test", std::nullopt).ok());
  }
  void TearDown() override {
    if (schema && !database.empty()) schema->sql("DROP DATABASE IF EXISTS " + database);
  }
  std::unique_ptr<TestSchema> schema;
  std::string database;
  std::string plain;  // the database, with PostgreSQL's default search path
  TempDir dir;
};

// The query screen of an account that is not there: one connection, and
// the same dialogue wherever the table stands.
const std::string kQuery = "1\nnone\npw\n0\n";

TEST_F(SchemaNote, ATableOfTheRolesSchemaBeforePublicIsSaidOnce) {
  // The superuser's role is bank_test: its schema comes first.
  ASSERT_EQ(run_bank(dir, {"--database", plain + " options=-csearch_path=bank_test", "--init"})
                .exit_status,
            0);
  ASSERT_EQ(
      run_bank(dir, {"--database", plain + " options=-csearch_path=public", "--init"}).exit_status,
      0);
  ProcessResult r = run_bank(dir, {"--database", plain}, kQuery + kQuery);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.errors,
            "bank: database: the accounts are the table yonghu of the schema \"bank_test\", which "
            "the search path (\"$user\", public) finds before public's; see \"The schema\" in "
            "man bank\n");
  ProcessResult named =
      run_bank(dir, {"--database", plain + " options=-csearch_path=public"}, kQuery + kQuery);
  EXPECT_EQ(named.output, r.output);
}

TEST_F(SchemaNote, NothingIsSaidOfPublicsTableNorOfAPathThatIsSet) {
  // With the role's schema there but empty, the default path finds public's.
  ASSERT_EQ(
      run_bank(dir, {"--database", plain + " options=-csearch_path=public", "--init"}).exit_status,
      0);
  EXPECT_EQ(run_bank(dir, {"--database", plain}, kQuery).errors, "");
  ASSERT_EQ(run_bank(dir, {"--database", plain + " options=-csearch_path=bank_test", "--init"})
                .exit_status,
            0);
  // Chosen, not found by the default path.
  EXPECT_EQ(run_bank(dir, {"--database", plain + " options=-csearch_path=bank_test,public"}, kQuery)
                .errors,
            "");
}

}  // namespace
}  // namespace bank::testing
