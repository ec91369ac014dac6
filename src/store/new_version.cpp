/*
 * Copies a byte range of the locked old file into its new version piece by piece, stopping at the
 * first failure.
 */
#include "store/new_version.h"

namespace bank {

Status NewVersionSink::copy(std::uint64_t offset, std::uint64_t length) {
  buffer_.resize(WalkLimits().window);
  while (length > 0) {
    std::size_t got = 0;
    std::size_t want = length < buffer_.size() ? static_cast<std::size_t>(length) : buffer_.size();
    Status s = old_.read(offset, buffer_.data(), want, &got);
    if (!s.is_ok()) return s;
    // With nothing read, `length` would never shrink and the loop never end.
    if (got == 0) return Status::io_error(old_.path() + ": ended while it was locked");
    s = file_.append(std::string_view(buffer_.data(), got));
    if (!s.is_ok()) return s;
    // Advances by what was read, not asked for, so a short read is continued on the next turn.
    offset += got;
    length -= got;
  }
  return Status::ok();
}

}  // namespace bank
