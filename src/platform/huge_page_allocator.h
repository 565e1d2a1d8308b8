// An allocator for large buffers that are filled soon after they are made,
// such as the crosswalk's tables: a block of 2 MB or more is aligned to 2 MB
// and rounded up to a multiple of it, and the operating system is asked to
// back it with large pages (AdviseHugePages). Filling 40 MB then takes a
// few dozen page faults instead of ten thousand, which on a virtual machine
// is most of the time. Smaller blocks come from the default allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// A block of at least bytes (>= kHugePageSize), aligned to kHugePageSize;
// freed with FreeHuge(p). Throws std::bad_alloc as operator new does.
void* AllocateHuge(size_t bytes);
void FreeHuge(void* p);

template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: converting, as allocators are

  T* allocate(size_t n) {
    if (n * sizeof(T) < kHugePageSize) return std::allocator<T>().allocate(n);
    return static_cast<T*>(AllocateHuge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePageSize) {
      std::allocator<T>().deallocate(p, n);
    } else {
      FreeHuge(p);
    }
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

using HugeString = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;
template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace platform
