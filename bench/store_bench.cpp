// Micro benchmarks of the account store at 10^3 to 10^6 records, each
// reporting bytes of user file per second.
//
//   Parse        parse_user_file of the bytes in memory
//   Load         UserStore::load: open, one read, parse (and drop the table)
//   Find         find of the known account, which is the last record, in the table
//   FindRecord   find_record of the known account in the bytes: a screen's lookup
//   FormatWrite  rewrite of the table into a new file, without its fsync: the
//                part of a rewrite that is the store's own work. The file is
//                in the rewrite form, so the lines are copied in runs
//   FormatWriteAll  the same with every line formatted (bare LF line ends)
//   Save         the whole transaction of a deposit on the known account:
//                lock, read, look up, change, write, fsync, rename, fsync of
//                the directory
// Rates are bytes of the user file over CPU time, as Google Benchmark counts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "store/user_file.h"
#include "store/user_store.h"
#include "user_file_maker.h"

namespace bank::bench {
namespace {

// One made-up user file of a given size, in memory and in a directory of its own.
struct Sample {
  std::string bytes;
  std::string dir;
  std::string path;
  ~Sample() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const Sample& sample(long long records) {
  static std::map<long long, std::unique_ptr<Sample>> made;
  std::unique_ptr<Sample>& s = made[records];
  if (!s) {
    s = std::make_unique<Sample>();
    s->bytes = make_user_file(records);
    std::string pattern = (std::filesystem::temp_directory_path() / "bank-bench-XXXXXX").string();
    s->dir = ::mkdtemp(pattern.data());
    s->path = s->dir + "/用户信息.txt";
    std::ofstream(s->path, std::ios::binary) << s->bytes;
  }
  return *s;
}

// Puts the sample's bytes back, for a benchmark that changed the file.
void restore(const Sample& s) { std::ofstream(s.path, std::ios::binary) << s.bytes; }

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Parse(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FileBytes bytes(s.bytes.begin(), s.bytes.end());
    state.ResumeTiming();
    yonghubiao table = parse_user_file(std::move(bytes));
    benchmark::DoNotOptimize(table.size());
    state.PauseTiming();
    table = yonghubiao();
    state.ResumeTiming();
  }
  report(state, s.bytes.size());
}

void Load(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  UserStore store(real_file_system(), s.path);
  for (auto _ : state) {
    UserStore::Loaded loaded = store.load();
    benchmark::DoNotOptimize(loaded.table.size());
  }
  report(state, s.bytes.size());
}

void Find(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  const yonghubiao table = parse_user_file(s.bytes);
  for (auto _ : state) benchmark::DoNotOptimize(find(table, kKnownAccount));
  report(state, s.bytes.size());
}

void FindRecord(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(find_record(s.bytes, kKnownAccount));
  report(state, s.bytes.size());
}

// Writes `table` as a new file in the rewrite form, once a round. Only the
// writing counts, as in a save; not the removal of the one the last round wrote.
void time_rewrite(benchmark::State& state, const Sample& s, const yonghubiao& table) {
  FileSystem& fs = real_file_system();
  const std::string path = s.path + ".tmp";
  for (auto _ : state) {
    state.PauseTiming();
    fs.remove(path);
    state.ResumeTiming();
    std::unique_ptr<WritableFile> file;
    auto write = [&](std::string_view piece) { return file->append(piece).is_ok(); };
    if (!fs.create_temporary(path, &file).is_ok() || !rewrite(table, write) ||
        !file->close().is_ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  fs.remove(path);
  report(state, s.bytes.size());
}

void FormatWrite(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  time_rewrite(state, s, parse_user_file(s.bytes));
}

// The same with every line formatted: the table of a file whose line ends are
// bare LF, so that no line stands in place.
void FormatWriteAll(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  std::string bare_lf = s.bytes;
  std::erase(bare_lf, '\r');
  time_rewrite(state, s, parse_user_file(bare_lf));
}

void Save(benchmark::State& state) {
  const Sample& s = sample(state.range(0));
  UserStore store(real_file_system(), s.path);
  for (auto _ : state) {
    ChangeResult result = store.save(kKnownAccount, [](std::optional<yonghu>& record) {
      record->yue += 100;
      return Edit::rewrite();
    });
    if (result != ChangeResult::written) {
      state.SkipWithError("save failed");
      break;
    }
  }
  restore(s);
  report(state, s.bytes.size());
}

constexpr long long kFewest = 1000, kMost = 1000000;

BENCHMARK(Parse)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);
BENCHMARK(Find)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);
BENCHMARK(FindRecord)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);
BENCHMARK(FormatWrite)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);
BENCHMARK(FormatWriteAll)
    ->RangeMultiplier(10)
    ->Range(kFewest, kMost)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Save)->RangeMultiplier(10)->Range(kFewest, kMost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bank::bench

BENCHMARK_MAIN();
