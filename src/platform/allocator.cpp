#include "platform/allocator.h"

#include <malloc.h>

namespace zivora::platform {

namespace {
constexpr int kMappedFrom = 4 << 20;
constexpr int kKeptPerArena = 16 << 20;
// Each thread allocates from an arena it takes when another holds the one
// it last used, and an arena keeps what it ever held mapped as its threads
// come and go: glibc allows eight per core, so a flood's hundreds of
// threads spread its memory over as many arenas, in pieces no trim can give
// back (+8 MB after one flood on 15 cores). Four suffice for the threads
// that run at once on a venue's two-core computer, each allocation of a
// thread mostly served from its own cache first.
constexpr int kArenas = 4;
}  // namespace

void keep_freed_memory() {
  // Fixed values also stop glibc's own threshold from moving at run time.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kKeptPerArena);
  mallopt(M_ARENA_MAX, kArenas);
}

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace zivora::platform
