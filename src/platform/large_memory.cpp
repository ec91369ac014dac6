#include "platform/large_memory.h"

#include <sys/mman.h>

namespace bank {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool is_large(std::size_t bytes) { return bytes >= kHugePage; }

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (!is_large(bytes)) return ::operator new(bytes);
  // MAP_NORESERVE: a table reserves room for the most records its bytes could
  // hold and touches a fraction of it; only the pages touched are memory.
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the block works the same, only slower.
  ::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

void free_large(void* block, std::size_t bytes) noexcept {
  if (!is_large(bytes)) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, bytes);
}

}  // namespace bank
