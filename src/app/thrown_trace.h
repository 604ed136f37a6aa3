#pragma once
// The return addresses of the most recent throw on this thread. By the time
// the entry point catches an error its stack is unwound, so the trace is
// taken where the error is thrown.
#include <span>

namespace zivora::app {

std::span<void* const> last_thrown_frames();

}  // namespace zivora::app
