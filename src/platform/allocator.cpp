#include "platform/allocator.h"

#include <malloc.h>

namespace zivora::platform {

namespace {
constexpr int kMappedFrom = 4 << 20;
constexpr int kKeptPerArena = 16 << 20;
}  // namespace

void keep_freed_memory() {
  // Fixed values also stop glibc's own threshold from moving at run time.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kKeptPerArena);
}

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace zivora::platform
