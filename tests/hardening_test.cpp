// What the program does in a hostile environment, end to end: a user file that
// is no regular file, a copy that keeps the lock, a file shared by others, too
// little memory, and a file step that fails for a reason the user should know.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/hashes.h"
#include "support/process.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {
namespace {

using std::chrono::milliseconds;

ProcessResult run_bank(const TempDir& dir, const std::string& input, ProcessOptions options = {}) {
  options.capture_errors = true;
  if (!options.timeout) options.timeout = milliseconds(20000);
  return run_process(BANK_BINARY, dir.path(), input, options);
}

std::string login(const std::string& zhanghu, const std::string& mima) {
  return "1\n" + zhanghu + "\n" + mima + "\n";
}

struct stat stat_of(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A directory, a FIFO and a device at the user file's name are neither read,
// written nor waited on: the program says what it says of a file it cannot
// open, at once.
TEST(Hardening, AUserFileThatIsNoRegularFileIsOneThatCannotBeOpened) {
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const Kind& kind : kinds) {
    TempDir dir;
    kind.make(dir.user_file());
    ProcessResult login_run = run_bank(dir, "1\n1001\npw\n");
    EXPECT_EQ(login_run.output, kMainMenu + kLoadFailed + "文件打开错误!\n") << kind.what;
    EXPECT_EQ(login_run.exit_status, 0) << kind.what;
    ProcessResult registration = run_bank(dir, "2\n1001\npw\nZhang\n11\n0\n0\n");
    EXPECT_EQ(registration.output, kMainMenu + kLoadFailed + "文件打开错误!\n") << kind.what;
    EXPECT_EQ(registration.exit_status, 0) << kind.what;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"}) << kind.what;
  }
}

// A copy that holds the lock for long, one that is stopped say, is waited
// for; after a second the waiting copy says so, once, on standard error.
TEST(Hardening, WaitingLongForTheLockIsSaidOnceOnStandardError) {
  for (milliseconds hold : {milliseconds(2500), milliseconds(200)}) {
    TempDir dir;
    write_file(dir.user_file(), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
    // Not inherited by the program, which would then share the lock.
    int fd = ::open(dir.user_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::future<ProcessResult> deposit = std::async(
        std::launch::async, [&] { return run_bank(dir, login("1001", "pw") + "2\n5\n0\n0\n"); });
    std::this_thread::sleep_for(hold);
    ::close(fd);
    ProcessResult r = deposit.get();
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                            "请输入存款金额：105\n" + kFunctionMenu + kMainMenu);
    EXPECT_EQ(r.errors, hold > milliseconds(1500) ? "正在等待其他程序释放用户文件……\n" : "");
    EXPECT_EQ(read_table(read_file(dir.user_file())).records[0].yue, 105);
  }
}

// The new version of the file gets the owner, group and mode of the one it
// replaces, as the system's own tools do for their password files: root
// upgrading a clear-text password in another user's file leaves that user's
// file, and a member of a group that shares its file keeps it shared.
TEST(Hardening, AChangeKeepsTheFilesOwnerGroupAndMode) {
  constexpr unsigned kNobody = 65534;
  {
    TempDir dir;
    write_file(dir.user_file(), "old clear Wang 22 7\r\n");
    ASSERT_EQ(::chown(dir.user_file().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.user_file().c_str(), 0640), 0);
    ProcessResult r = run_bank(dir, login("old", "clear") + "0\n0\n");
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu + kMainMenu);
    struct stat st = stat_of(dir.user_file());
    EXPECT_TRUE(is_hashed(read_table(read_file(dir.user_file())).records[0].mima));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  {
    // As a user other than root, a member of the group that shares the file,
    // in a folder of its own.
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    write_file(dir.user_file(), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
    ASSERT_EQ(::chown(dir.user_file().c_str(), kNobody, 100), 0);
    ASSERT_EQ(::chmod(dir.user_file().c_str(), 0660), 0);
    ProcessOptions as_nobody;
    as_nobody.user_and_group = {kNobody, kNobody};
    as_nobody.supplementary_group = 100;
    ProcessResult r = run_bank(dir, login("1001", "pw") + "2\n5\n0\n0\n", as_nobody);
    if (r.exit_status == 127) GTEST_SKIP() << "this machine cannot run a process as nobody";
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                            "请输入存款金额：105\n" + kFunctionMenu + kMainMenu);
    struct stat st = stat_of(dir.user_file());
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // Another member of the group, who may not give a file away: the new
    // version is its own, with the group and the mode, so that the group's
    // members, its owner among them, keep their access.
    ASSERT_EQ(::chown(dir.user_file().c_str(), 4242, 100), 0);
    r = run_bank(dir, login("1001", "pw") + "2\n5\n0\n0\n", as_nobody);
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                            "请输入存款金额：110\n" + kFunctionMenu + kMainMenu);
    st = stat_of(dir.user_file());
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // A user outside the file's group may not give the new version that group:
    // the change fails, the file as it was, and standard error says why.
    const std::string before = read_file(dir.user_file());
    ProcessOptions outside = as_nobody;
    outside.supplementary_group.reset();
    r = run_bank(dir, login("1001", "pw") + "2\n5\n", outside);
    EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                            "请输入存款金额：文件无法关闭!\n");
    EXPECT_EQ(r.errors, "bank: 用户信息.txt.tmp: Operation not permitted\n");
    EXPECT_EQ(read_file(dir.user_file()), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }
}

// With too little memory for yescrypt a right password is no wrong one: the
// program says it has no memory, writes nothing and ends with status 0.
TEST(Hardening, TooLittleMemoryToHashIsSaidAndWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
  TempDir dir;
  const std::string bytes = "1001 " + hashed("pw") + " Zhang 11 100\r\nold clear Wang 22 7\r\n";
  write_file(dir.user_file(), bytes);
  ProcessOptions small;
  // The program maps about 21 MiB with its libraries (libpq's and what it
  // links among them) before it hashes; yescrypt alone takes 16 MiB more.
  small.address_space_limit = std::uint64_t{30} << 20;
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {login("1001", "pw"), kMainMenu + kLoginRequests + "内存不足！\n"},
      {login("old", "clear"), kMainMenu + kLoginRequests + "内存不足！\n"},
      {"2\n1002\npw\nLi\n22\n", kMainMenu + kRegistrationRequests + "内存不足！\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_bank(dir, c.input, small);
    EXPECT_EQ(r.output, c.output) << c.input;
    EXPECT_EQ(r.exit_status, 0) << c.input;
    EXPECT_EQ(read_file(dir.user_file()), bytes) << c.input;
  }
#endif
}

// A failed step of a change is reported as ever on standard output, and why
// it failed on standard error, in the manner of the system's tools, with the
// file's name as the file system has it: in GBK on a GBK console.
TEST(Hardening, TheCauseOfAFileErrorIsOnStandardError) {
  struct Console {
    std::vector<std::string> env;
    std::string name;
  } consoles[] = {{{"LANG=C.UTF-8"}, "用户信息.txt"},
                  {{"LANG=zh_CN.GBK"}, "\xD3\xC3\xBB\xA7\xD0\xC5\xCF\xA2.txt"}};
  for (const Console& console : consoles) {
    TempDir dir;
    const std::string user_file = dir.file(console.name);
    write_file(user_file, "1001 " + hashed("pw") + " Zhang 11 100\r\n");
    // A folder where the new version would be made: its name is taken.
    std::filesystem::create_directory(user_file + ".tmp");
    ProcessOptions options;
    options.env = &console.env;
    ProcessResult r = run_bank(dir, login("1001", "pw") + "2\n5\n", options);
    EXPECT_EQ(r.errors, "bank: " + console.name + ".tmp: File exists\n") << console.env[0];
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_table(read_file(user_file)).records[0].yue, 100);
  }
}

}  // namespace
}  // namespace bank::testing
