// SPDX-License-Identifier: MIT
// A table yonghu that the program did not make as it makes it, or a role
// that may do less than a teller: a trigger, a rule or a row security policy
// that makes a write pass over its row; columns of other types; a role that
// may insert but not update. Each screen says what failed, and the table
// keeps what it held. The whole dialogue in-process, on the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/comparisons.h"
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

const std::string kAskAmount = "请输入存款金额：";
const std::string kDeletePrompt = "\n\n输入要删除的账户:";
const std::string kUnmade = "bank: database: the table's rules left the change unmade\n";

// A role of the test's own (roles belong to the whole cluster), allowed into
// the schema; its privileges and the role go at the end.
class TestRole {
 public:
  explicit TestRole(TestSchema& schema) : schema_(schema), name_(schema.name() + "_teller") {
    schema_.sql("CREATE ROLE " + name_ + " LOGIN");
    schema_.sql("GRANT USAGE ON SCHEMA " + schema_.name() + " TO " + name_);
    std::string why;
    conninfo_ = TestServer::get(&why)->conninfo(Cluster::shared, schema_.name());
    conninfo_.replace(conninfo_.find("user=bank_test"), 14, "user=" + name_);
  }
  ~TestRole() {
    schema_.sql("DROP OWNED BY " + name_);
    schema_.sql("DROP ROLE " + name_);
  }
  const std::string& name() const { return name_; }
  const std::string& conninfo() const { return conninfo_; }

 private:
  TestSchema& schema_;
  std::string name_;
  std::string conninfo_;
};

class HandMadeTable : public DialogueTest {
 protected:
  void SetUp() override {
    BANK_REQUIRE_POSTGRES();
    auto table = std::make_unique<PostgresTestStore>();
    schema = &table->schema();
    store = std::move(table);
    accounts = "me " + hashed("pw") + " Zhang 11 100\r\nB " + hashed("pb") + " Li 22 5\r\n";
    given_file(accounts);
  }
  Dialogue run_as(const std::string& conninfo, const std::string& input) {
    PostgresStore store(conninfo);
    return run_dialogue(input, store, false, before_line);
  }
  std::string accounts;
  TestSchema* schema = nullptr;  // the table's, in the store's schema
};

// Each rule of the table that turns a write into nothing, on the screen whose
// write it stops. The old program said the change was made.
TEST_F(HandMadeTable, AWriteThatTouchesNoRowFailsAndChangesNothing) {
  const std::string deposit = login("me", "pw") + "2\n5\n";
  const std::string deposited = logged_in() + kAskAmount + "文件无法关闭!\n";
  const std::string withdrawal = login("me", "pw") + "3\n5\n";
  const std::string withdrawn = logged_in() + "文件无法关闭!\n";
  const std::string registration = "2\nnew\npn\nWang\n33\n";
  const std::string registered = kMainMenu + kRegistrationRequests + "文件无法关闭!\n";
  const std::string deletion = login("me", "pw") + "6\nB\npb\n0\n0\n";
  const std::string deleted = logged_in() + kDeletePrompt + kAskPassword + "\n\n打开文件失败\n\n" +
                              kFunctionMenu + kMainMenu;
  const std::string kNull =
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END'";
  auto trigger = [](const char* event) {
    return std::string("CREATE TRIGGER t BEFORE ") + event +
           " ON yonghu FOR EACH ROW EXECUTE FUNCTION refuse()";
  };
  struct Case {
    std::vector<std::string> rule;
    std::string input;
    std::string output;
  } cases[] = {
      {{kNull, trigger("UPDATE")}, deposit, deposited},
      {{kNull, trigger("INSERT")}, registration, registered},
      {{kNull, trigger("DELETE")}, deletion, deleted},
      {{"CREATE RULE r AS ON UPDATE TO yonghu DO INSTEAD NOTHING"}, withdrawal, withdrawn},
      {{"CREATE RULE r AS ON INSERT TO yonghu DO INSTEAD NOTHING"}, registration, registered},
      {{"CREATE RULE r AS ON DELETE TO yonghu DO INSTEAD NOTHING"}, deletion, deleted},
  };
  for (const Case& c : cases) {
    given_file(accounts);
    schema->sql("DROP FUNCTION IF EXISTS refuse() CASCADE");
    for (const std::string& sql : c.rule) schema->sql(sql);
    const std::string& rule = c.rule.back();
    Dialogue d = run(c.input);
    EXPECT_EQ(d.output, c.output) << rule;
    EXPECT_EQ(d.errors, kUnmade) << rule;
    EXPECT_EQ(file(), accounts) << rule;
  }
}

// Row security hides a row from DELETE alone: the teller reads and locks it,
// and the deletion passes over it. The role owns nothing, so the policies
// hold for it without FORCE.
TEST_F(HandMadeTable, ARowSecurityPolicyThatHidesTheRowFailsTheDeletion) {
  TestRole teller(*schema);
  schema->sql("GRANT SELECT, INSERT, UPDATE, DELETE ON yonghu TO " + teller.name());
  schema->sql("ALTER TABLE yonghu ENABLE ROW LEVEL SECURITY");
  schema->sql("CREATE POLICY r ON yonghu FOR SELECT USING (true)");
  schema->sql("CREATE POLICY u ON yonghu FOR UPDATE USING (true)");
  schema->sql("CREATE POLICY d ON yonghu FOR DELETE USING (zhanghu <> 'B'::bytea)");
  Dialogue d = run_as(teller.conninfo(), login("me", "pw") + "6\nB\npb\n0\n0\n");
  EXPECT_EQ(d.output, logged_in() + kDeletePrompt + kAskPassword + "\n\n打开文件失败\n\n" +
                          kFunctionMenu + kMainMenu);
  EXPECT_EQ(d.errors, kUnmade);
  EXPECT_EQ(file(), accounts);
}

// Columns of other types than the program's table, found by the deposit's
// locked read once the session logged in: the deposit fails as an open
// failure, names the column, and writes nothing. The old program read a
// bigint 4294967396 as 100 and a numeric 70000 as 7, and wrote back the
// misread balance plus the deposit.
TEST_F(HandMadeTable, ColumnsOfAnotherTypeAreRefusedNeverConverted) {
  const std::string kMine = "UPDATE yonghu SET yue = ";
  struct Case {
    std::vector<std::string> alter;
    std::string cause;
    std::string yue;  // as the table holds it after the screen, as text
  } cases[] = {
      {{"ALTER TABLE yonghu ALTER COLUMN yue TYPE bigint", kMine + "4294967396"},
       "column yue of table yonghu is bigint, not integer",
       "4294967396"},
      {{"ALTER TABLE yonghu ALTER COLUMN yue TYPE numeric", kMine + "70000"},
       "column yue of table yonghu is numeric, not integer",
       "70000"},
      {{"ALTER TABLE yonghu ALTER COLUMN yue TYPE text"},
       "column yue of table yonghu is text, not integer",
       "100"},
      {{"ALTER TABLE yonghu DROP COLUMN yue"}, "column \"yue\" does not exist", ""},
  };
  for (const Case& c : cases) {
    given_file(accounts);
    before_reading_line(3, [&] {
      for (const std::string& sql : c.alter) schema->sql(sql);
    });
    Dialogue d = run(login("me", "pw") + "2\n5\n0\n0\n");
    EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件打开错误!\n") << c.cause;
    EXPECT_EQ(d.errors, "bank: database: " + c.cause + "\n") << c.cause;
    if (c.yue.empty()) continue;
    Reply r = schema->sql("SELECT yue::text FROM yonghu WHERE zhanghu = 'me'::bytea");
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.field(0, 0), c.yue) << c.cause;
  }
  // A lookup refuses them the same: the login.
  before_line = nullptr;
  given_file(accounts);
  schema->sql("ALTER TABLE yonghu ALTER COLUMN yue TYPE bigint");
  Dialogue d = run(login("me", "pw"));
  EXPECT_EQ(d.output, kMainMenu + kLoginRequests + "文件打开错误!\n");
  EXPECT_EQ(d.errors, "bank: database: column yue of table yonghu is bigint, not integer\n");
}

// A deposit writes the balance alone and a password change the password
// alone: a teller given UPDATE on the one column may make the one change
// and not the other. The old program set all five columns, and a role that
// might update the balance alone could deposit nothing.
TEST_F(HandMadeTable, ADepositWritesTheBalanceAloneAndAPasswordChangeThePasswordAlone) {
  TestRole teller(*schema);
  schema->sql("GRANT SELECT, INSERT ON yonghu TO " + teller.name());
  schema->sql("GRANT SELECT, INSERT, DELETE ON yonghu_commits TO " + teller.name());
  const std::string deposit = login("me", "pw") + "2\n5\n0\n0\n";
  const std::string change = login("me", "pw") + "5\nme\npw\nnew\n0\n0\n0\n";
  const std::string changed = logged_in() + "请输入银行账户:\n请输入原密码:\n请输入新密码:\n";
  schema->sql("GRANT UPDATE (yue) ON yonghu TO " + teller.name());
  Dialogue d = run_as(teller.conninfo(), deposit);
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "105\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(d.errors, "");
  d = run_as(teller.conninfo(), change);
  EXPECT_EQ(d.output, changed + "文件无法关闭!\n");
  EXPECT_EQ(d.errors, "bank: database: permission denied for table yonghu\n");
  schema->sql("REVOKE UPDATE (yue) ON yonghu FROM " + teller.name());
  schema->sql("GRANT UPDATE (mima) ON yonghu TO " + teller.name());
  d = run_as(teller.conninfo(), change);
  EXPECT_EQ(d.output, changed + "修改成功!\n" + kChangeAgain + kFunctionMenu + kMainMenu);
  EXPECT_EQ(d.errors, "");
  d = run_as(teller.conninfo(), login("me", "new") + "2\n5\n");
  EXPECT_EQ(d.output, logged_in() + kAskAmount + "文件无法关闭!\n");
  EXPECT_EQ(field_of(PostgresStore(schema->conninfo()).find("me"), &yonghu::yue), 105);
}

// The registration's change reads the record it checks with its row locked,
// which needs UPDATE: a role that may read and insert, but not update, is
// told so before the first request, not after four fields.
TEST_F(HandMadeTable, ARoleThatMayInsertButNotUpdateIsRefusedBeforeTheRegistrationAsks) {
  TestRole teller(*schema);
  schema->sql("GRANT SELECT, INSERT ON yonghu TO " + teller.name());
  Dialogue d = run_as(teller.conninfo(), "2\nnew\npn\nWang\n33\n");
  EXPECT_EQ(d.output, kMainMenu + "文件打开错误!\n");
  EXPECT_EQ(d.errors, "bank: database: permission denied to update table yonghu\n");
  EXPECT_EQ(file(), accounts);
  // Given UPDATE too, the registration goes through as that role.
  schema->sql("GRANT UPDATE ON yonghu TO " + teller.name());
  d = run_as(teller.conninfo(), "2\nnew\npn\nWang\n33\n0\n0\n");
  EXPECT_EQ(d.output,
            kMainMenu + kRegistrationRequests + "注册成功!\n" + kRegisterAgain + kMainMenu);
  EXPECT_EQ(d.errors, "");
}

}  // namespace
}  // namespace bank::testing
