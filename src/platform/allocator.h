#pragma once
// How the memory allocator gives memory back to the system.

namespace zivora::platform {

// Keeps freed memory up to a few MiB per allocator arena instead of handing
// it back after every request, in a few arenas however many threads run.
// By default each server thread's arena shrinks its heap after each answer
// (madvise, with a TLB flush on every core) and grows it again on the next,
// page fault by page fault: at 100 sessions that was most of the session
// list's cost. Larger blocks are still mapped and unmapped one by one.
// Called first thing, before any thread starts.
void keep_freed_memory();

// Hands back to the system what the arenas keep free, in every arena (the
// memory of the threads a burst of connections started, which would
// otherwise stay with the process): for when a burst is over, not after
// each request.
void give_back_freed_memory();

}  // namespace zivora::platform
