// Where a rewrite of the locked user file goes: its new version, a file being
// written beside it.
#pragma once

#include <vector>

#include "platform/file_system.h"
#include "store/user_file.h"

namespace bank {

// The runs of the old file that a rewrite hands on as they are go through one
// buffer the size of the walks' window (256 KiB), so that memory stays
// the same whatever the size of the file while each run takes few calls.
// That is faster here than the kernel's copy_file_range, which on file
// systems that share no extents between files (ext4) copies the bytes too
// (bench/README.md).
class NewVersionSink final : public RewriteSink {
 public:
  NewVersionSink(WritableFile& file, LockedFile& old) : file_(file), old_(old) {}

  Status write(std::string_view bytes) override { return file_.append(bytes); }
  Status copy(std::uint64_t offset, std::uint64_t length) override;

 private:
  WritableFile& file_;
  LockedFile& old_;
  std::vector<char> buffer_;
};

}  // namespace bank
