// SPDX-License-Identifier: MIT
// Micro benchmarks of the account store, on made-up user files of 10^3 to
// 10^7 records that lie in a directory of the real file system (and, having
// just been written, in its page cache). Each reports bytes of the user file
// per second of wall time.
//
//   Find            FileStore::find of the known account, which is the last
//                   record, by a store that has found nothing before: open,
//                   a look at the file, a walk through the whole file, close
//   FindPortable    the same with the portable block scanner, which
//                   processors without AVX2 and a fast pdep run
//   FindAgain       the lookup that follows it, of the same account in the
//                   unchanged file: open, a look, the one record read again
//   Pass            the change's pass (rewrite) of a deposit on the known
//                   account, on the locked file, into a new file, closed but
//                   not synced: the walk and the writing of the new version
//   PassAllFormatted  the same on a file whose lines end in a bare LF, so
//                   that no line stands in the rewrite form and every one is
//                   formatted
//   Change          the whole transaction of a deposit on the known account
//                   (FileStore::change): lock, pass, fsync, rename, fsync of
//                   the directory; beside it, as counters, the milliseconds
//                   of its pass (to the pass's last report of progress), of
//                   the rest (fsync, rename, fsync of the directory), and of
//                   the close, after it, of a handle held on the old version
//                   meanwhile, as the login screen holds one: the freeing of
//                   the old version's page cache
//   Hash            the credential check of the known account (yescrypt)
//
//   store_bench [--data_dir=DIR] [Google Benchmark's flags]
//
// The files go to DIR (the system's temporary directory by default), about
// 1.3 GB of them at 10^7 records, and are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/credential.h"
#include "platform/file_system.h"
#include "store/file/file_store.h"
#include "store/file/tokens.h"
#include "store/file/user_file.h"
#include "user_file_maker.h"

namespace bank::bench {
namespace {

std::string data_dir;  // where the made-up files go

// A made-up user file of a given size and line end, in a directory of its own.
struct Sample {
  std::string dir;
  std::string path;
  std::uint64_t bytes = 0;
  ~Sample() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::string new_directory() {
  std::string pattern = (std::filesystem::path(data_dir) / "bank-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// The sample of `records` records; nullptr, after telling `state` why, when it
// could not be made.
const Sample* sample(benchmark::State& state, long long records, LineEnd line_end = LineEnd::crlf) {
  static std::map<std::pair<long long, LineEnd>, std::unique_ptr<Sample>> made;
  std::unique_ptr<Sample>& s = made[{records, line_end}];
  if (!s) {
    auto fresh = std::make_unique<Sample>();
    fresh->dir = new_directory();
    fresh->path = fresh->dir + "/" + std::string(kUserFileName);
    if (fresh->dir.empty() || !write_user_file(records, line_end, fresh->path)) {
      state.SkipWithError("the user file could not be made");
      return nullptr;
    }
    fresh->bytes = std::filesystem::file_size(fresh->path);
    s = std::move(fresh);
  }
  return s.get();
}

// Copies a file to a new one and syncs it, so that a benchmark that changes a
// file has one of its own, and no dirty pages of the copy are written back
// while it is timed.
bool copy_synced(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void report(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void time_find(benchmark::State& state, Scanner scanner) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  const Scanner before = scanner_in_use();
  use_scanner(scanner);
  for (auto _ : state) {
    FileStore store(real_file_system(), s->path);
    std::optional<yonghu> found = store.find(kKnownAccount).record;
    if (!found) {
      state.SkipWithError("the known account was not found");
      break;
    }
    benchmark::DoNotOptimize(found->yue);
  }
  use_scanner(before);
  report(state, s->bytes);
}

void Find(benchmark::State& state) { time_find(state, scanner_in_use()); }
void FindPortable(benchmark::State& state) { time_find(state, Scanner::portable); }

void FindAgain(benchmark::State& state) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  FileStore store(real_file_system(), s->path);
  if (!store.find(kKnownAccount).record) {
    state.SkipWithError("the known account was not found");
    return;
  }
  for (auto _ : state) {
    std::optional<yonghu> found = store.find(kKnownAccount).record;
    if (!found) {
      state.SkipWithError("the known account was not found again");
      break;
    }
    benchmark::DoNotOptimize(found->yue);
  }
  report(state, s->bytes);
}

// Where a pass writes: a new file, as the store's own new version does.
class FileSink final : public RewriteSink {
 public:
  FileSink(WritableFile& file, LockedFile& old) : file_(file), old_(old) {}
  Status write(std::string_view bytes) override { return file_.append(bytes); }
  Status write_unchanged(std::uint64_t, std::string_view bytes) override {
    return file_.append(bytes);
  }
  Status copy_unchanged(std::uint64_t offset, std::uint64_t length) override {
    std::vector<char> buffer(WalkLimits().window);
    while (length > 0) {
      std::size_t got = 0;
      Status s =
          old_.read(offset, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), &got);
      if (s.is_ok() && got == 0) s = Status::io_error("the file ended early");
      if (s.is_ok()) s = file_.append(std::string_view(buffer.data(), got));
      if (!s.is_ok()) return s;
      offset += got;
      length -= got;
    }
    return Status::ok();
  }

 private:
  WritableFile& file_;
  LockedFile& old_;
};

Rewrite deposit_of_100(const std::optional<yonghu>& record) {
  if (!record) return {};
  yonghu deposited = *record;
  deposited.yue += 100;
  return {Rewrite::Kind::replace, deposited};
}

// The pass of a deposit on the sample, into a new file once a round. Only the
// pass and the close count, as in a change; not the removal of the file the
// last round wrote, nor an fsync.
void time_pass(benchmark::State& state, LineEnd line_end) {
  const Sample* s = sample(state, state.range(0), line_end);
  if (s == nullptr) return;
  FileSystem& fs = real_file_system();
  std::unique_ptr<LockedFile> locked;
  if (!fs.lock(s->path, FileSystem::Create::no, {}, &locked).is_ok()) {
    state.SkipWithError("the user file could not be locked");
    return;
  }
  const std::string temp = s->path + ".tmp";
  fs.remove(temp);
  for (auto _ : state) {
    std::unique_ptr<WritableFile> file;
    Status written = fs.create_temporary(temp, &file);
    PassResult pass;
    if (written.is_ok()) {
      FileSink sink(*file, *locked);
      written = rewrite(*locked, kKnownAccount, deposit_of_100, sink, &pass);
    }
    if (written.is_ok()) written = file->close();
    if (written.is_ok() && !pass.wrote) written = Status::io_error("the pass wrote nothing");
    if (!written.is_ok()) {
      state.SkipWithError(written.message().c_str());
      break;
    }
    state.PauseTiming();
    fs.remove(temp);
    state.ResumeTiming();
  }
  fs.remove(temp);
  report(state, s->bytes);
}

void Pass(benchmark::State& state) { time_pass(state, LineEnd::crlf); }
void PassAllFormatted(benchmark::State& state) { time_pass(state, LineEnd::lf); }

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Deposits 100 on the known account once a round, in a copy of the sample of
// its own, which the rounds change, with a handle on the file held meanwhile.
void Change(benchmark::State& state) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  const std::string dir = new_directory();
  const std::string path = dir + "/" + std::string(kUserFileName);
  double pass_ms = 0, commit_ms = 0, free_ms = 0;
  if (dir.empty() || !copy_synced(s->path, path)) {
    state.SkipWithError("the user file could not be copied");
  } else {
    Clock::time_point passed;
    FileStore store(real_file_system(), path, {}, [&](std::uint64_t done, std::uint64_t all) {
      if (done == all) passed = Clock::now();
    });
    for (auto _ : state) {
      std::unique_ptr<ReadableFile> held;
      state.PauseTiming();
      real_file_system().open_for_reading(path, &held);
      state.ResumeTiming();
      const Clock::time_point start = Clock::now();
      Outcome outcome = store.change(kKnownAccount, [](const std::optional<yonghu>& record) {
        if (!record) return Edit::refuse(Refusal::no_account);
        yonghu deposited = *record;
        deposited.yue += 100;
        return Edit::replace(deposited);
      });
      const Clock::time_point changed = Clock::now();
      held->close();
      const Clock::time_point freed = Clock::now();
      if (outcome.kind != Outcome::Kind::written) {
        state.SkipWithError(outcome.cause.message().empty() ? "the change was not written"
                                                            : outcome.cause.message().c_str());
        break;
      }
      pass_ms += ms(passed - start);
      commit_ms += ms(changed - passed);
      free_ms += ms(freed - changed);
    }
  }
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  using benchmark::Counter;
  state.counters["pass_ms"] = Counter(pass_ms, Counter::kAvgIterations);
  state.counters["commit_ms"] = Counter(commit_ms, Counter::kAvgIterations);
  state.counters["free_ms"] = Counter(free_ms, Counter::kAvgIterations);
  report(state, s->bytes);
}

// The credential check of the known account: one yescrypt computation.
void Hash(benchmark::State& state) {
  const Sample* s = sample(state, 1000);
  if (s == nullptr) return;
  FileStore store(real_file_system(), s->path);
  std::optional<yonghu> known = store.find(kKnownAccount).record;
  for (auto _ : state) {
    if (verify(known, kKnownPassword) != Verdict::match) {
      state.SkipWithError("the known password does not match");
      break;
    }
  }
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// 10^3 to 10^7 records, in wall time; with repetitions, their least and
// greatest beside the library's median.
void sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(10)
      ->Range(1000, 10000000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics("min", smallest)
      ->ComputeStatistics("max", largest);
}

BENCHMARK(Find)->Apply(sizes);
BENCHMARK(FindPortable)->Apply(sizes);
BENCHMARK(FindAgain)->Apply(sizes);
BENCHMARK(Pass)->Apply(sizes);
BENCHMARK(PassAllFormatted)->Apply(sizes);
BENCHMARK(Change)->Apply(sizes);
BENCHMARK(Hash)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);

}  // namespace
}  // namespace bank::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bank::bench::data_dir = std::filesystem::temp_directory_path().string();
  constexpr std::string_view kDataDir = "--data_dir=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kDataDir)) {
      bank::bench::data_dir = std::string(arg.substr(kDataDir.size()));
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  benchmark::AddCustomContext("block scanner", bank::scanner_name(bank::scanner_in_use()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
