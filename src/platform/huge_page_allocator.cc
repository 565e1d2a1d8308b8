#include "platform/huge_page_allocator.h"

#include <new>

#include "platform/env.h"

namespace platform {
namespace {

size_t RoundUp(size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

}  // namespace

void* AllocateHuge(size_t bytes) {
  // The rounded size makes the block's last large page its own, so that it
  // too can be backed by one.
  void* p = ::operator new (RoundUp(bytes), std::align_val_t{kHugePageSize});
  AdviseHugePages(p, RoundUp(bytes));
  return p;
}

void FreeHuge(void* p) { ::operator delete (p, std::align_val_t{kHugePageSize}); }

}  // namespace platform
