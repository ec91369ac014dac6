// SPDX-License-Identifier: MIT
// A fixture for driving the whole dialogue in-process in a fresh directory,
// on the user file or, as a test parameter, on either store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "store/file/file_store.h"
#include "store/postgres/postgres_store.h"
#include "support/faulty_file_system.h"
#include "support/hashes.h"
#include "support/hooked_store.h"
#include "support/postgres_server.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {

enum class StoreKind { file, postgres };
inline void PrintTo(StoreKind kind, std::ostream* out) {
  *out << (kind == StoreKind::file ? "the file store" : "the PostgreSQL store");
}

// The fixture of the file store. Its helpers speak of the user file; for the
// cases that hold on both stores, they are the same on the table (StoreTest).
class DialogueTest : public ::testing::Test {
 protected:
  Dialogue run(const std::string& input, bool interactive = false) {
    return run_dialogue(
        input, [this](Console& console) { return run_bank_on(console); }, interactive, before_line);
  }
  // The whole dialogue on `console`, with the accounts in the test's store.
  int run_bank_on(Console& console) {
    if (hook) {
      std::unique_ptr<AccountStore> store;
      if (kind == StoreKind::postgres) {
        store = std::make_unique<PostgresStore>(schema->conninfo());
      } else {
        store = std::make_unique<FileStore>(fs, dir.user_file());
      }
      HookedStore hooked(*store);
      hook(hooked);
      return run_bank(console, hooked);
    }
    if (kind == StoreKind::postgres) {
      PostgresStore store(schema->conninfo());
      return run_bank(console, store);
    }
    return run_bank(console, fs, dir.user_file());
  }
  // Does `change` just before input line `line` (from 0) is read.
  void before_reading_line(std::size_t line, std::function<void()> change) {
    before_line = [line, change](std::size_t n) {
      if (n == line) change();
    };
  }
  // The accounts as the user file's bytes: on the table, as --export writes
  // them (the rewrite form), "" where there is no table.
  std::string file() const {
    return kind == StoreKind::postgres ? schema->dump() : read_file(dir.user_file());
  }
  // The accounts that the user file's bytes hold: on the table, every record
  // loaded as --import loads them, in place of whatever was there.
  void given_file(const std::string& bytes) const {
    if (kind == StoreKind::postgres) {
      schema->load(bytes);
    } else {
      write_file(dir.user_file(), bytes);
    }
  }
  yonghubiao table() const { return read_table(file()); }
  // Whether there is a user file, or a table.
  bool accounts_exist() const {
    return kind == StoreKind::postgres ? schema->table_exists() : file_exists(dir.user_file());
  }
  // Takes the user file, or the table, away, as another program might.
  void remove_accounts() const {
    if (kind == StoreKind::postgres) {
      schema->drop_table();
    } else {
      std::filesystem::remove(dir.user_file());
    }
  }
  // Nothing kept at all: no file in the directory, or no table.
  bool nothing_kept() const {
    return kind == StoreKind::postgres ? !schema->table_exists() : dir.entries().empty();
  }

  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  std::function<void(std::size_t)> before_line;
  // Where set, the dialogue runs on the store through a HookedStore that
  // this sets up.
  std::function<void(HookedStore&)> hook;
  StoreKind kind = StoreKind::file;
  std::unique_ptr<TestSchema> schema;  // the table's, on the PostgreSQL store
};

// The fixture of the cases that hold on both stores alike, the store its
// parameter. A fixture derived from it that has a SetUp of its own calls this
// one first, and returns where it skipped.
class StoreTest : public DialogueTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  void SetUp() override {
    kind = GetParam();
    if (kind != StoreKind::postgres) return;
    BANK_REQUIRE_POSTGRES();
    schema = std::make_unique<TestSchema>();
  }
};

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::file ? "File" : "Postgres";
}

// Runs the cases of `suite` (a StoreTest) on both stores.
#define BANK_ON_BOTH_STORES(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      , suite,                                                                                   \
      ::testing::Values(::bank::testing::StoreKind::file, ::bank::testing::StoreKind::postgres), \
      ::bank::testing::store_name)

// The input that logs in from the main menu.
inline std::string login(const std::string& zhanghu, const std::string& mima) {
  return "1\n" + zhanghu + "\n" + mima + "\n";
}

// The output of a successful login from the main menu, up to the function menu.
inline std::string logged_in() { return kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu; }

}  // namespace bank::testing
