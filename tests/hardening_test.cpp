// SPDX-License-Identifier: MIT
// What the program does in a hostile environment, end to end: a user file that
// is no regular file, a copy that keeps the lock, a file shared by others, too
// little memory, and a file step that fails for a reason the user should know.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "support/child_process.h"
#include "support/comparisons.h"
#include "support/figures.h"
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

// Started with a standard descriptor closed, as a cron job or a careless
// script starts it, the program never opens the user file on it: a
// registration that waits for the lock would write the line about the wait,
// or the prompts it has buffered, over the file's first record. Closed input
// is an empty one; closed output or errors are lost, and the file holds
// exactly the change.
TEST(Hardening, AClosedStandardDescriptorNeverBecomesTheUserFile) {
  const std::string before = "1001 " + hashed("pw") + " Zhang 11 100";
  const std::string registration = "2\n1002\npw\nLi\n22\n0\n0\n";
  const std::string dialogue =
      kMainMenu + kRegistrationRequests + "注册成功!\n" + kRegisterAgain + kMainMenu;
  const std::string wait_line = "正在等待其他程序释放用户文件……\n";
  struct Case {
    const char* shell;
    int closed;
    std::string output;
    std::string errors;
    bool registers;
  } cases[] = {
      {"<&-", STDIN_FILENO, kMainMenu + "\n", "", false},
      {">&-", STDOUT_FILENO, "", wait_line, true},
      {"2>&-", STDERR_FILENO, dialogue, "", true},
  };
  // The three at once, each with its own file whose lock is held for 2 s.
  struct Run {
    TempDir dir;
    int held = -1;
    std::future<ProcessResult> result;
  } runs[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Run& run = runs[i];
    write_file(run.dir.user_file(), before);
    run.held = ::open(run.dir.user_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(run.held, 0);
    ASSERT_EQ(::flock(run.held, LOCK_EX), 0);
    ProcessOptions options;
    options.closed_descriptor = cases[i].closed;
    run.result = std::async(std::launch::async, [&run, &registration, options] {
      return run_bank(run.dir, registration, options);
    });
  }
  std::this_thread::sleep_for(milliseconds(2000));
  for (Run& run : runs) ::close(run.held);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ProcessResult r = runs[i].result.get();
    EXPECT_EQ(r.output, c.output) << c.shell;
    EXPECT_EQ(r.errors, c.errors) << c.shell;
    EXPECT_EQ(r.exit_status, 0) << c.shell;
    const std::string after = read_file(runs[i].dir.user_file());
    if (!c.registers) {
      EXPECT_EQ(after, before) << c.shell;
    } else {
      // The old bytes as they were, then the new record.
      yonghubiao table = read_table(after);
      EXPECT_EQ(table.size(), 2u) << c.shell << ": " << after;
      if (table.size() == 2) {
        EXPECT_EQ(after, before + "\r\n1002 " + table.records[1].mima + " Li 22 0") << c.shell;
        EXPECT_TRUE(is_hash_of(table.records[1].mima, "pw")) << c.shell;
      }
    }
    EXPECT_EQ(runs[i].dir.entries(), std::vector<std::string>{"用户信息.txt"}) << c.shell;
  }
}

constexpr unsigned kNobody = 65534;

// A process of another user that opens a file for reading only, takes its
// lock and holds it until it is destroyed.
class LockHeldByAReader {
 public:
  LockHeldByAReader(const std::string& path, unsigned uid, unsigned gid) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const char* name = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      ::close(ready[0]);
      ::close(release[1]);
      char byte = 1;
      int fd = -1;
      if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
          (fd = ::open(name, O_RDONLY)) >= 0 && ::flock(fd, LOCK_SH) == 0) {
        (void)!::write(ready[1], &byte, 1);
        // Until the test closes its end.
        (void)!::read(release[0], &byte, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHeldByAReader() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockHeldByAReader(const LockHeldByAReader&) = delete;
  LockHeldByAReader& operator=(const LockHeldByAReader&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// flock asks for no more than a descriptor, so a user who may only read the
// file can take its lock. Such a reader holds a change up for 15 s, no
// longer: the change then fails as a file that cannot be opened, with nothing
// written, and standard error says why, after the line about the wait. The
// deletion says so its own way and goes on.
TEST(Hardening, AReaderWhoHoldsTheLockHoldsAChangeUpFor15Seconds) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string bytes = "1001 " + hashed("pw") + " Zhang 11 100\r\n";
  write_file(dir.user_file(), bytes);
  ASSERT_EQ(::chmod(dir.user_file().c_str(), 0644), 0);
  LockHeldByAReader reader(dir.user_file(), kNobody, kNobody);
  if (!reader.held()) GTEST_SKIP() << "this machine cannot run a process as nobody";
  const std::string logged_in = kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu;
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"deposit", login("1001", "pw") + "2\n5\n", logged_in + "请输入存款金额：文件打开错误!\n"},
      {"deletion", login("1001", "pw") + "6\n1001\npw\n0\n0\n",
       logged_in + "\n\n输入要删除的账户:" + kAskPassword + "\n\n打开文件失败\n\n" + kFunctionMenu +
           kMainMenu},
      {"registration", "2\n1002\npw\nLi\n22\n",
       kMainMenu + kRegistrationRequests + "文件打开错误!\n"},
  };
  // All at once, against the one reader.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<ProcessResult>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&dir, &c] {
      ProcessOptions options;
      options.timeout = milliseconds(60000);
      return run_bank(dir, c.input, options);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ProcessResult r = runs[i].get();
    EXPECT_EQ(r.output, cases[i].output) << cases[i].what;
    EXPECT_EQ(r.errors,
              "正在等待其他程序释放用户文件……\nbank: 用户信息.txt: locked by another program\n")
        << cases[i].what;
    EXPECT_EQ(r.exit_status, 0) << cases[i].what;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(read_file(dir.user_file()), bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

// Sets the kernel's fs.protected_symlinks while it lives and puts the old
// value back, also when the test fails. It holds a lock on the setting, so
// that two tests at once do not put back each other's values.
class ProtectedSymlinks {
 public:
  explicit ProtectedSymlinks(char value) {
    fd_ = ::open(kSetting, O_RDWR | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0 || ::pread(fd_, &old_, 1, 0) != 1) return;
    set_ = ::pwrite(fd_, &value, 1, 0) == 1;
  }
  ~ProtectedSymlinks() {
    if (set_) {
      EXPECT_EQ(::pwrite(fd_, &old_, 1, 0), 1);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ProtectedSymlinks(const ProtectedSymlinks&) = delete;
  ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

  bool set() const { return set_; }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
  int fd_ = -1;
  char old_ = '0';
  bool set_ = false;
};

// In a sticky directory that anyone may write, as /tmp is, another user swaps
// the user file for a link while root registers. The kernel follows a link
// there only for the link's owner or the directory's (fs.protected_symlinks,
// the usual default), and the program opens the user file as the kernel
// walks the path, so the protection holds: root's change fails as a file
// that cannot be opened, and nothing in the root-only directory the link
// names is created or changed. A link of root's own there, and one of
// another user's in a directory that is not sticky, are followed as ever:
// the file the link names gets the new account, and the link stays a link.
TEST(Hardening, ALinkInAStickyDirectoryIsFollowedOnlyAsTheKernelAllows) {
  ProtectedSymlinks protection('1');
  if (!protection.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  const std::string root_file = "9999 pw Root 0 7";
  struct Case {
    const char* what;
    bool sticky;
    unsigned link_owner;
    bool target_exists;
    bool followed;
  } cases[] = {
      {"another user's link to nothing, sticky", true, kNobody, false, false},
      {"another user's link to root's file, sticky", true, kNobody, true, false},
      {"root's own link to root's file, sticky", true, 0, true, true},
      {"another user's link to nothing, not sticky", false, kNobody, false, true},
  };
  for (const Case& c : cases) {
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), c.sticky ? 01777 : 0777), 0);
    TempDir secret;  // root's alone (0700)
    const std::string target = secret.file("accounts.txt");
    if (c.target_exists) write_file(target, root_file);
    write_file(shared.user_file(), "1001 " + hashed("pw") + " Zhang 11 100\r\n");
    ChildProcess bank(BANK_BINARY, shared.path());
    ASSERT_TRUE(bank.send("2\n1002\n"));
    // The file has been opened and looked up by now; the link comes after.
    ASSERT_TRUE(bank.read_until("请输入密码:", milliseconds(10000))) << c.what;
    const std::string link = shared.file("planted");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::rename(link.c_str(), shared.user_file().c_str()), 0);
    ASSERT_TRUE(bank.send("pw\nLi\n22\n0\n0\n"));
    bank.close_input();
    ChildProcess::Ended ended = bank.wait();
    EXPECT_EQ(ended.exit_status, 0) << c.what;
    EXPECT_TRUE(S_ISLNK(stat_of(shared.user_file()).st_mode)) << c.what;
    EXPECT_EQ(shared.entries(), std::vector<std::string>{"用户信息.txt"}) << c.what;
    if (!c.followed) {
      EXPECT_EQ(bank.output(), kMainMenu + kRegistrationRequests + "文件打开错误!\n") << c.what;
      if (c.target_exists) {
        EXPECT_EQ(read_file(target), root_file) << c.what;
        EXPECT_EQ(secret.entries(), std::vector<std::string>{"accounts.txt"}) << c.what;
      } else {
        EXPECT_EQ(secret.entries(), std::vector<std::string>{}) << c.what;
      }
      continue;
    }
    EXPECT_EQ(bank.output(),
              kMainMenu + kRegistrationRequests + "注册成功!\n" + kRegisterAgain + kMainMenu)
        << c.what;
    yonghubiao table = read_table(read_file(target));
    ASSERT_EQ(table.size(), c.target_exists ? 2u : 1u) << c.what;
    EXPECT_EQ(table.records.back().zhanghu, "1002") << c.what;
    EXPECT_EQ(secret.entries(), std::vector<std::string>{"accounts.txt"}) << c.what;
  }
}

// A chain of links as the user file, to a name longer than a short buffer
// holds, is followed to its end: the file there is created by the
// registration and replaced by the deposit, and the links stay links. Where
// /proc is not mounted (a chroot without it, say), the kernel cannot be asked
// the name of the file it opened; the end of the path's links, checked
// against the open file, serves instead.
TEST(Hardening, AChainOfLinksAsTheUserFileIsFollowedWithOrWithoutProc) {
  for (bool without_proc : {false, true}) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own leak check reads /proc.
    if (without_proc) continue;
#endif
    TempDir dir;
    const std::string deep = "data/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(dir.file(deep));
    ASSERT_EQ(::symlink((deep + "/next").c_str(), dir.user_file().c_str()), 0);
    ASSERT_EQ(::symlink("accounts.txt", dir.file(deep + "/next").c_str()), 0);
    ProcessOptions options;
    options.without_proc = without_proc;
    ProcessResult r = run_bank(
        dir, "2\n1001\npw\nZhang\n11\n0\n" + login("1001", "pw") + "2\n5\n0\n0\n", options);
    if (r.exit_status == 127) GTEST_SKIP() << "this machine cannot hide /proc from a process";
    EXPECT_EQ(r.output, kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                            kRegisterAgain + kMainMenu + kLoginRequests + "登录成功\n" +
                            kFunctionMenu + "请输入存款金额：5\n" + kFunctionMenu + kMainMenu)
        << without_proc;
    EXPECT_EQ(r.errors, "") << without_proc;
    EXPECT_TRUE(S_ISLNK(stat_of(dir.user_file()).st_mode)) << without_proc;
    EXPECT_TRUE(S_ISLNK(stat_of(dir.file(deep + "/next")).st_mode)) << without_proc;
    yonghubiao table = read_table(read_file(dir.file(deep + "/accounts.txt")));
    ASSERT_EQ(table.size(), 1u) << without_proc;
    EXPECT_EQ(table.records[0].yue, 5) << without_proc;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data", "用户信息.txt"})) << without_proc;
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(deep))) {
      beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"accounts.txt", "next"})) << without_proc;
  }
}

// The new version of the file gets the owner, group and mode of the one it
// replaces, as the system's own tools do for their password files: root
// upgrading a clear-text password in another user's file leaves that user's
// file, and a member of a group that shares its file keeps it shared.
TEST(Hardening, AChangeKeepsTheFilesOwnerGroupAndMode) {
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
  small.address_space_limit = std::uint64_t{12} << 20;  // yescrypt alone takes 16 MiB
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

// No limit of address space makes the program abort. From a limit under which
// the loader cannot even start it, up to one under which it registers and
// logs in (yescrypt's 16 MiB and all), every run either fails in the loader,
// before the program's first instruction, or shows its dialogue as far as
// its memory lasts and then says "内存不足！", with status 0. Just above the
// loader's needs the C++ runtime could once not make the exception that
// reports a failed allocation, and the program aborted; the limits there are
// tried a page at a time, since where each library lands moves from run to
// run.
TEST(Hardening, NoLimitOfAddressSpaceMakesTheProgramAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#elif defined(BANK_COVERAGE_BUILD)
  GTEST_SKIP() << "gcov writes its counts as the program exits, with memory that a tight limit "
                  "leaves it without";
#else
  const std::string input = "2\n1001\npw\nZhang\n11\n0\n1\n1001\npw\n0\n0\n";
  const std::string whole = kMainMenu + kLoadFailed + kRegistrationRequests + "注册成功!\n" +
                            kRegisterAgain + kMainMenu + kLoginRequests + "登录成功\n" +
                            kFunctionMenu + kMainMenu;
  const std::string out_of_memory = "内存不足！\n";
  const auto start = std::chrono::steady_clock::now();
  int loader_failed = 0, ran_out = 0, went_through = 0;
  // Runs the dialogue under `limit`; true when it went all the way through.
  auto run_under = [&](std::uint64_t limit) {
    TempDir dir;
    ProcessOptions options;
    options.address_space_limit = limit;
    ProcessResult r = run_bank(dir, input, options);
    const std::string where = std::to_string(limit >> 10) + " KiB";
    EXPECT_EQ(r.signal, 0) << where << ": " << r.errors;
    if (r.exit_status == 127) {
      ++loader_failed;
      // The loader says why in its own words ("error while loading shared
      // libraries", "cannot allocate TLS data structures").
      EXPECT_EQ(r.output, "") << where;
      EXPECT_NE(r.errors, "") << where;
      return false;
    }
    EXPECT_EQ(r.exit_status, 0) << where << ": " << r.errors;
    // A registration that ran out of memory has written nothing but the empty
    // file it creates before its first request.
    if (file_exists(dir.user_file())) {
      yonghubiao table = read_table(read_file(dir.user_file()));
      EXPECT_FALSE(table.damaged) << where;
      EXPECT_LE(table.size(), 1u) << where;
    }
    if (r.output == whole) {
      ++went_through;
      return true;
    }
    ++ran_out;
    const std::size_t shown = r.output.size() - std::min(r.output.size(), out_of_memory.size());
    EXPECT_EQ(r.output.substr(shown), out_of_memory) << where << ": " << r.output;
    EXPECT_EQ(whole.compare(0, shown, r.output, 0, shown), 0) << where << ": " << r.output;
    return false;
  };
  constexpr std::uint64_t kKiB = 1024;
  // Coarsely up to the first limit that the loader gets through...
  std::uint64_t limit = 1024 * kKiB;
  while (limit < 64 * 1024 * kKiB) {
    TempDir dir;
    ProcessOptions options;
    options.address_space_limit = limit;
    if (run_bank(dir, input, options).exit_status != 127) break;
    limit += 256 * kKiB;
  }
  ASSERT_GT(limit, 1024 * kKiB) << "the loader needs less than the first limit";
  // ...then a page at a time from a little below it to well above it...
  const std::uint64_t fine_end = limit + 2048 * kKiB;
  for (limit -= 512 * kKiB; limit < fine_end; limit += 4 * kKiB) run_under(limit);
  // ...and coarsely again until the whole dialogue goes through.
  while (!run_under(limit)) {
    ASSERT_LT(limit, std::uint64_t{1} << 30) << "the dialogue never went through";
    limit += 256 * kKiB;
  }
  report_figure("address space limits: " + std::to_string(loader_failed + ran_out + went_through) +
                " runs up to " + std::to_string(limit >> 20) +
                " MiB: " + std::to_string(loader_failed) + " failed in the loader, " +
                std::to_string(ran_out) + " said 内存不足！, " + std::to_string(went_through) +
                " went through, in " + seconds_since(start));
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

// With one descriptor too few to read the file (`ulimit -n 4`: standard input,
// output and error, and the login's hold), a right password is not called
// wrong: the lookup cannot read the file, and the screen ends as one whose
// open fails, with the cause on standard error.
TEST(Hardening, ALookupThatCannotReadTheFileIsNoWrongPassword) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own to check and report";
#else
  TempDir dir;
  const std::string bytes = "1001 " + hashed("pw") + " Zhang 11 100\r\n";
  write_file(dir.user_file(), bytes);
  ProcessOptions few;
  few.open_files_limit = 4;
  ProcessResult r = run_bank(dir, login("1001", "pw") + "0\n0\n", few);
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "文件打开错误!\n");
  EXPECT_EQ(r.errors, "bank: 用户信息.txt: Too many open files\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir.user_file()), bytes);
#endif
}

// Damage is told on standard error, once a screen, by line and kind; standard
// output says what it always said.
TEST(Hardening, DamageIsToldOnStandardErrorByLine) {
  TempDir dir;
  const std::string bytes = "1001 " + hashed("pw") + " Zhang 11 100\r\n1002 pw Li 22 abc\r\n" +
                            "1003 " + hashed("pw") + " Wang 33 5\r\n";
  write_file(dir.user_file(), bytes);
  const std::string damage =
      "bank: 用户信息.txt: line 2: a balance that is no whole number from -2147483648 to "
      "2147483647\n";
  // The account after the damage cannot be read: its login fails, twice in
  // one screen, which says so once; the deposit on the account before it is
  // refused.
  ProcessResult r = run_bank(dir, login("1003", "pw") + "1003\npw\n");
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "密码错误\n" + kLoginRequests + "密码错误\n" +
                          kAskAccount + "\n");
  EXPECT_EQ(r.errors, damage);
  r = run_bank(dir, login("1001", "pw") + "2\n5\n0\n0\n");
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                          "请输入存款金额：用户文件已损坏！\n" + kFunctionMenu + kMainMenu);
  EXPECT_EQ(r.errors, damage);
  EXPECT_EQ(read_file(dir.user_file()), bytes);
}

// A program that writes the user file in place without taking the lock (an
// editor saving, a script) while a deposit copies the file: the deposit does
// not rename its new version over what that program wrote, and says so.
TEST(Hardening, AWriterThatIgnoresTheLockIsNeverUndone) {
  TempDir dir;
  std::string bytes = "1001 " + hashed("pw") + " Zhang 11 100\r\n";
  // Large enough that the copy takes a while: some tens of milliseconds.
  for (int i = 0; i < 600000; ++i) bytes += std::to_string(1000000 + i) + " x name 110101 5\r\n";
  write_file(dir.user_file(), bytes);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    int fd = ::open(dir.user_file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The same bytes again and again at the front, with a new time each tick
    // of the file system's clock.
    while (!stop) {
      EXPECT_EQ(::pwrite(fd, bytes.data(), 64, 0), 64);
      std::this_thread::yield();
    }
    ::close(fd);
  });
  ProcessResult r = run_bank(dir, login("1001", "pw") + "2\n5\n");
  stop = true;
  writer.join();
  EXPECT_EQ(r.output, kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu +
                          "请输入存款金额：文件无法关闭!\n");
  EXPECT_EQ(r.errors, "bank: 用户信息.txt: changed by another program during the change\n");
  EXPECT_SAME_BYTES(read_file(dir.user_file()), bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
}

}  // namespace
}  // namespace bank::testing
