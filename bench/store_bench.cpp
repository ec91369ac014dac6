// Micro benchmarks of the account store, on made-up user files of 10^3 to
// 10^7 records that lie in a directory of the real file system (and, having
// just been written, in its page cache). Each reports bytes of the user file
// per second of wall time.
//
//   Find            FileStore::find of the known account, which is the last
//                   record: open, a walk through the whole file, close
//   Survey          the walk that a change makes under its lock (survey), on
//                   the open file itself
//   Rewrite         write_rewrite of a file in the rewrite form, with the
//                   known account's line changed, into a new file, without
//                   its fsync, as the store writes it: the unchanged runs
//                   read into a piece of 256 KiB and appended
//   RewriteAllFormatted   the same on a file whose lines end in a bare LF, so
//                   that no line stands in the rewrite form and every one is
//                   formatted
//   Change          the whole transaction of a deposit on the known account
//                   (FileStore::change): lock, survey, rewrite, fsync,
//                   rename, fsync of the directory
//   PosixCopyFileRange    the work of Rewrite with the files opened by POSIX
//                   calls here, not through the store's seam, and the
//                   unchanged runs copied by the kernel (::copy_file_range)
//   PosixReadAndAppend    the same with the runs read with ::pread into a
//                   piece of 256 KiB and appended with ::write: the two ways
//                   of moving the runs, compared on this file system
//
//   store_bench [--data_dir=DIR] [Google Benchmark's flags]
//
// The files go to DIR (the system's temporary directory by default), about
// 2.1 GB of them at 10^7 records, and are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "store/file_store.h"
#include "store/new_version.h"
#include "store/user_file.h"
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

void Find(benchmark::State& state) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  FileStore store(real_file_system(), s->path);
  for (auto _ : state) {
    std::optional<yonghu> found = store.find(kKnownAccount).record;
    if (!found) {
      state.SkipWithError("the known account was not found");
      break;
    }
    benchmark::DoNotOptimize(found->yue);
  }
  report(state, s->bytes);
}

void Survey(benchmark::State& state) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  std::unique_ptr<ReadableFile> file;
  if (!real_file_system().open_for_reading(s->path, &file).is_ok()) {
    state.SkipWithError("the user file could not be opened");
    return;
  }
  for (auto _ : state) {
    bank::Survey walked;
    if (!survey(*file, kKnownAccount, &walked).is_ok() || !walked.record) {
      state.SkipWithError("the survey failed");
      break;
    }
    benchmark::DoNotOptimize(walked.record);
  }
  report(state, s->bytes);
}

// Rewrites the sample, with the known account's balance 100 higher, into a new
// file once a round. Only the writing counts, as in a change; not the removal
// of the file the last round wrote, nor an fsync.
template <typename Sink>
void time_rewrite(benchmark::State& state, LineEnd line_end) {
  const Sample* s = sample(state, state.range(0), line_end);
  if (s == nullptr) return;
  FileSystem& fs = real_file_system();
  std::unique_ptr<LockedFile> locked;
  if (!fs.lock(s->path, FileSystem::Create::no, {}, &locked).is_ok()) {
    state.SkipWithError("the user file could not be locked");
    return;
  }
  bank::Survey walked;
  if (!survey(*locked, kKnownAccount, &walked).is_ok() || !walked.record || walked.damage) {
    state.SkipWithError("the survey failed");
    return;
  }
  yonghu deposited = *walked.record;
  deposited.yue += 100;
  const std::optional<yonghu> changed = deposited;
  const std::string temp = s->path + ".tmp";
  fs.remove(temp);
  for (auto _ : state) {
    std::unique_ptr<WritableFile> file;
    Status written = fs.create_temporary(temp, &file);
    if (written.is_ok()) {
      Sink sink(*file, *locked);
      written = write_rewrite(*locked, walked, changed, sink);
    }
    if (written.is_ok()) written = file->close();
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

void Rewrite(benchmark::State& state) { time_rewrite<NewVersionSink>(state, LineEnd::crlf); }
void RewriteAllFormatted(benchmark::State& state) {
  time_rewrite<NewVersionSink>(state, LineEnd::lf);
}

// Deposits 100 on the known account once a round, in a copy of the sample of
// its own, which the rounds change.
void Change(benchmark::State& state) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  const std::string dir = new_directory();
  const std::string path = dir + "/" + std::string(kUserFileName);
  if (dir.empty() || !copy_synced(s->path, path)) {
    state.SkipWithError("the user file could not be copied");
  } else {
    FileStore store(real_file_system(), path);
    for (auto _ : state) {
      Outcome outcome = store.change(kKnownAccount, [](const std::optional<yonghu>& record) {
        if (!record) return Edit::refuse(Refusal::no_account);
        yonghu deposited = *record;
        deposited.yue += 100;
        return Edit::replace(deposited);
      });
      if (outcome.kind != Outcome::Kind::written) {
        state.SkipWithError(outcome.cause.message().empty() ? "the change was not written"
                                                            : outcome.cause.message().c_str());
        break;
      }
    }
  }
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  report(state, s->bytes);
}

// ---- The two ways of moving the unchanged runs, on bare descriptors.

// A file opened by open(2), read with pread(2).
class PosixSource final : public RandomAccessFile {
 public:
  explicit PosixSource(int fd) : fd_(fd) {}
  Status read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t* got) override {
    ssize_t n;
    do n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Status::io_error(std::string("pread: ") + std::strerror(errno));
    *got = static_cast<std::size_t>(n);
    return Status::ok();
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::io_error(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

enum class Runs { copy_file_range, read_and_append };

// Writes a rewrite to `to`, moving the runs of `from` one way or the other.
class PosixSink final : public RewriteSink {
 public:
  PosixSink(int from, int to, Runs runs, std::vector<char>& piece)
      : from_(from), to_(to), runs_(runs), piece_(piece) {}
  Status write(std::string_view bytes) override { return write_all(to_, bytes); }
  Status copy(std::uint64_t offset, std::uint64_t length) override {
    return runs_ == Runs::copy_file_range ? copy_in_kernel(offset, length)
                                          : read_and_append(offset, length);
  }

 private:
  Status copy_in_kernel(std::uint64_t offset, std::uint64_t length) {
    loff_t at = static_cast<loff_t>(offset);
    while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
      ssize_t n = ::copy_file_range(from_, &at, to_, nullptr, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::io_error(std::string("copy_file_range: ") + std::strerror(errno));
      if (n == 0) return Status::io_error("copy_file_range stopped short");
      length -= static_cast<std::uint64_t>(n);
    }
    return Status::ok();
  }
  Status read_and_append(std::uint64_t offset, std::uint64_t length) {
    while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece_.size()));
      ssize_t n = ::pread(from_, piece_.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::io_error(std::string("pread: ") + std::strerror(errno));
      if (n == 0) return Status::io_error("the file ended early");
      Status s = write_all(to_, std::string_view(piece_.data(), static_cast<std::size_t>(n)));
      if (!s.is_ok()) return s;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return Status::ok();
  }

  int from_;
  int to_;
  Runs runs_;
  std::vector<char>& piece_;
};

// Rewrite's work with the files opened here: the new file created, the
// rewrite written into it, closed; not its removal, nor an fsync.
void time_runs(benchmark::State& state, Runs runs) {
  const Sample* s = sample(state, state.range(0));
  if (s == nullptr) return;
  int from = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    state.SkipWithError("the user file could not be opened");
    return;
  }
  PosixSource source(from);
  bank::Survey walked;
  if (!survey(source, kKnownAccount, &walked).is_ok() || !walked.record || walked.damage) {
    state.SkipWithError("the survey failed");
    ::close(from);
    return;
  }
  yonghu deposited = *walked.record;
  deposited.yue += 100;
  const std::optional<yonghu> changed = deposited;
  const std::string temp = s->path + ".tmp";
  ::unlink(temp.c_str());
  std::vector<char> piece(WalkLimits().window);
  for (auto _ : state) {
    int to = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Status written = to >= 0 ? Status::ok() : Status::io_error(temp + ": " + std::strerror(errno));
    if (written.is_ok()) {
      PosixSink sink(from, to, runs, piece);
      written = write_rewrite(source, walked, changed, sink);
      if (::close(to) != 0 && written.is_ok()) {
        written = Status::io_error(temp + ": " + std::strerror(errno));
      }
    }
    if (!written.is_ok()) {
      state.SkipWithError(written.message().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink(temp.c_str());
    state.ResumeTiming();
  }
  ::unlink(temp.c_str());
  ::close(from);
  report(state, s->bytes);
}

void PosixCopyFileRange(benchmark::State& state) { time_runs(state, Runs::copy_file_range); }
void PosixReadAndAppend(benchmark::State& state) { time_runs(state, Runs::read_and_append); }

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
BENCHMARK(Survey)->Apply(sizes);
BENCHMARK(Rewrite)->Apply(sizes);
BENCHMARK(RewriteAllFormatted)->Apply(sizes);
BENCHMARK(Change)->Apply(sizes);
BENCHMARK(PosixCopyFileRange)->Apply(sizes);
BENCHMARK(PosixReadAndAppend)->Apply(sizes);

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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
