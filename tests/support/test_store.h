// SPDX-License-Identifier: MIT
// Where a dialogue test keeps its accounts: one small interface that every
// store's tests see alike, and one factory a store. A new store's tests are
// its class here, its factory, and one line in BANK_ON_BOTH_STORES.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/console.h"
#include "platform/file_system.h"
#include "shell/file_dialogue.h"
#include "shell/menus.h"
#include "store/file/file_store.h"
#include "store/postgres/postgres_store.h"
#include "support/pooler.h"
#include "support/postgres_server.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"

namespace bank::testing {

class TestStore {
 public:
  virtual ~TestStore() = default;
  // The whole dialogue on `console`, with the accounts in this store.
  virtual int run_bank_on(Console& console) = 0;
  // The store itself, for a test that wraps it.
  virtual std::unique_ptr<AccountStore> make_store() = 0;
  // The accounts as the user file's bytes: on a table, as --export writes
  // them (the rewrite form), "" where there is no table.
  virtual std::string file() = 0;
  // The accounts that the user file's bytes hold, in place of whatever was
  // there: on a table, every record loaded as --import loads them.
  virtual void given_file(const std::string& bytes) = 0;
  // Whether there are accounts at all (a user file, a table).
  virtual bool accounts_exist() = 0;
  // Takes the accounts away, as another program might.
  virtual void remove_accounts() = 0;
  // Nothing kept at all: no file in the directory, or no table.
  virtual bool nothing_kept() = 0;
  // Whether file() is the store's own bytes, so that their form (append or
  // rewrite) and the directory's other files are the store's doing.
  virtual bool keeps_the_user_file() const { return false; }
};

// The user file in the test's directory, through the test's file system.
class FileTestStore final : public TestStore {
 public:
  FileTestStore(const TempDir& dir, FileSystem& fs) : dir_(dir), fs_(fs) {}
  int run_bank_on(Console& console) override { return run_bank(console, fs_, dir_.user_file()); }
  std::unique_ptr<AccountStore> make_store() override {
    return std::make_unique<FileStore>(fs_, dir_.user_file());
  }
  std::string file() override { return read_file(dir_.user_file()); }
  void given_file(const std::string& bytes) override { write_file(dir_.user_file(), bytes); }
  bool accounts_exist() override { return file_exists(dir_.user_file()); }
  void remove_accounts() override { std::filesystem::remove(dir_.user_file()); }
  bool nothing_kept() override { return dir_.entries().empty(); }
  bool keeps_the_user_file() const override { return true; }

 private:
  const TempDir& dir_;
  FileSystem& fs_;
};

// The table yonghu in a schema of the test's own on the private cluster.
class PostgresTestStore final : public TestStore {
 public:
  int run_bank_on(Console& console) override {
    PostgresStore store(schema_.conninfo());
    return run_bank(console, store);
  }
  std::unique_ptr<AccountStore> make_store() override {
    return std::make_unique<PostgresStore>(schema_.conninfo());
  }
  std::string file() override { return schema_.dump(); }
  void given_file(const std::string& bytes) override { schema_.load(bytes); }
  bool accounts_exist() override { return schema_.table_exists(); }
  void remove_accounts() override { schema_.drop_table(); }
  bool nothing_kept() override { return !schema_.table_exists(); }
  TestSchema& schema() { return schema_; }

 private:
  TestSchema schema_;
};

// The table yonghu in a database of the test's own, reached through
// PgBouncer in transaction mode (the fixture "pooler"): each transaction on
// whichever of the pool's server connections the pooler lends.
class PooledTestStore final : public TestStore {
 public:
  int run_bank_on(Console& console) override {
    PostgresStore store(database_.conninfo());
    return run_bank(console, store);
  }
  std::unique_ptr<AccountStore> make_store() override {
    return std::make_unique<PostgresStore>(database_.conninfo());
  }
  std::string file() override { return database_.dump(); }
  void given_file(const std::string& bytes) override { database_.load(bytes); }
  bool accounts_exist() override { return database_.table_exists(); }
  void remove_accounts() override { database_.drop_table(); }
  bool nothing_kept() override { return !database_.table_exists(); }

 private:
  PoolerDatabase database_;
};

// How the tests get a store. `make` gives none where this machine cannot
// have it, with *why saying why; such a test skips (fails in CI).
struct StoreFactory {
  const char* name;  // the suffix of the tests' names
  const char* description;
  std::unique_ptr<TestStore> (*make)(const TempDir& dir, FileSystem& fs, std::string* why);
};
inline void PrintTo(const StoreFactory* factory, std::ostream* out) {
  *out << factory->description;
}

inline const StoreFactory kFileStore{
    "File", "the file store",
    [](const TempDir& dir, FileSystem& fs, std::string*) -> std::unique_ptr<TestStore> {
      return std::make_unique<FileTestStore>(dir, fs);
    }};

inline const StoreFactory kPostgresStore{
    "Postgres", "the PostgreSQL store",
    [](const TempDir&, FileSystem&, std::string* why) -> std::unique_ptr<TestStore> {
      if (!TestServer::get(why)) return nullptr;
      return std::make_unique<PostgresTestStore>();
    }};

inline const StoreFactory kPooledStore{
    "Pooled", "the PostgreSQL store through PgBouncer",
    [](const TempDir&, FileSystem&, std::string* why) -> std::unique_ptr<TestStore> {
      if (!Pooler::get(why)) return nullptr;
      return std::make_unique<PooledTestStore>();
    }};

}  // namespace bank::testing
