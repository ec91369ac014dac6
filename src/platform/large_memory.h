// Memory for the store's two large arrays: the bytes of the user file and the
// records of a table. A screen reads the whole file afresh, so at a million
// accounts each screen takes about a hundred megabytes of fresh memory, and
// the system's cost per fresh page, not the reading, becomes most of its time.
// Large blocks therefore come straight from the system, asking for huge pages
// (a five-hundredth of the page faults), and are never zero-filled by us.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace bank {

// At least `bytes` bytes, uninitialized; throws std::bad_alloc. A block of
// less than a huge page comes from operator new.
void* allocate_large(std::size_t bytes);
// Gives back a block from allocate_large of the same size.
void free_large(void* block, std::size_t bytes) noexcept;

// A standard allocator over allocate_large. Its containers default-initialize
// the elements they add without a value (a resize of a byte buffer leaves the
// bytes as they are, for a read to fill), and, being stateless, move their
// storage along with them.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }

  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of a whole file, as the file system reads them.
using FileBytes = std::vector<char, LargeAllocator<char>>;

}  // namespace bank
