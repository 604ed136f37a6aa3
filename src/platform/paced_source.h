#pragma once
// A socket whose bytes are passed on to a reader who may be slower than
// its sender. Left alone, a slow reader lets the socket's deep receive
// queue fill, and its sender then sees nothing taken until much of it has
// drained: long enough, at a phone's pace, for the sender to give up. A
// paced socket keeps only a few KB queued, so each few KB the reader takes
// reach its sender as taken.
#include <cstddef>

namespace zivora::platform {

// Readies the socket `socket`, before it connects: its peer then sends in
// segments small enough for the paced steps (where it would otherwise wait
// for room for a whole large one; loopback's are 64 KB), and its queue is
// bounded, so that what pacing moves out of it at once stays small.
void prepare_paced_source(int socket);

// From now on the socket keeps only a few KB queued; the bytes it holds
// queued now, which the caller moves out of it to hold itself (the queue
// opens to its sender only once they are gone).
std::size_t pace_source(int socket);

}  // namespace zivora::platform
