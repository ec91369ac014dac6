// SPDX-License-Identifier: MIT
// A fixture for driving the whole dialogue in-process in a fresh directory,
// on the user file or, as a test parameter, on every store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "support/faulty_file_system.h"
#include "support/hashes.h"
#include "support/hooked_store.h"
#include "support/postgres_server.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/test_store.h"
#include "support/transcript.h"

namespace bank::testing {

// The fixture of the file store. Its helpers speak of the user file; for the
// cases that hold on every store, they are the same on the others (StoreTest).
class DialogueTest : public ::testing::Test {
 protected:
  Dialogue run(const std::string& input, bool interactive = false) {
    return run_dialogue(
        input, [this](Console& console) { return run_bank_on(console); }, interactive, before_line);
  }
  // The whole dialogue on `console`, with the accounts in the test's store.
  int run_bank_on(Console& console) {
    if (!hook) return store->run_bank_on(console);
    std::unique_ptr<AccountStore> accounts = store->make_store();
    HookedStore hooked(*accounts);
    hook(hooked);
    return run_bank(console, hooked);
  }
  // Does `change` just before input line `line` (from 0) is read.
  void before_reading_line(std::size_t line, std::function<void()> change) {
    before_line = [line, change](std::size_t n) {
      if (n == line) change();
    };
  }
  // What TestStore says of these.
  std::string file() const { return store->file(); }
  void given_file(const std::string& bytes) const { store->given_file(bytes); }
  yonghubiao table() const { return read_table(file()); }
  bool accounts_exist() const { return store->accounts_exist(); }
  void remove_accounts() const { store->remove_accounts(); }
  bool nothing_kept() const { return store->nothing_kept(); }

  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  std::function<void(std::size_t)> before_line;
  // Where set, the dialogue runs on the store through a HookedStore that
  // this sets up.
  std::function<void(HookedStore&)> hook;
  std::unique_ptr<TestStore> store = std::make_unique<FileTestStore>(dir, fs);
};

// The fixture of the cases that hold on every store alike, the store's
// factory its parameter. A fixture derived from it that has a SetUp of its
// own calls this one first, and returns where it skipped.
class StoreTest : public DialogueTest, public ::testing::WithParamInterface<const StoreFactory*> {
 protected:
  void SetUp() override {
    std::string why;
    store = GetParam()->make(dir, fs, &why);
    if (store) return;
    if (in_ci()) GTEST_FAIL() << "CI requires " << GetParam()->description << ": " << why;
    GTEST_SKIP() << "skipped, no " << GetParam()->description << " here: " << why;
  }
};

inline std::string store_name(const ::testing::TestParamInfo<const StoreFactory*>& info) {
  return info.param->name;
}

// Runs the cases of `suite` (a StoreTest) on every store: the file, the
// database, and the database through a pooler.
#define BANK_ON_BOTH_STORES(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                             \
      , suite,                                                                          \
      ::testing::Values(&::bank::testing::kFileStore, &::bank::testing::kPostgresStore, \
                        &::bank::testing::kPooledStore),                                \
      ::bank::testing::store_name)

// The input that logs in from the main menu.
inline std::string login(const std::string& zhanghu, const std::string& mima) {
  return "1\n" + zhanghu + "\n" + mima + "\n";
}

// The output of a successful login from the main menu, up to the function menu.
inline std::string logged_in() { return kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu; }

}  // namespace bank::testing
