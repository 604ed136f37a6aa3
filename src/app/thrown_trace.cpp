#include "app/thrown_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace {
constexpr int kMaxFrames = 64;
thread_local void* thrown_frames[kMaxFrames];
thread_local int thrown_frame_count = 0;

using CxaThrow = void (*)(void*, void*, void (*)(void*));
}  // namespace

// Every throw in the program passes here first; the C++ runtime's own
// __cxa_throw then does the work. Taking the addresses is cheap; naming them
// waits until a report is written.
extern "C" [[noreturn]] void __cxa_throw(void* exception, void* type, void (*destructor)(void*)) {
  thrown_frame_count = backtrace(thrown_frames, kMaxFrames);
  static const auto real_throw = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real_throw(exception, type, destructor);
  __builtin_unreachable();
}

namespace zivora::app {

std::span<void* const> last_thrown_frames() {
  // Frame 0 is this hook itself.
  if (thrown_frame_count <= 1) return {};
  return {thrown_frames + 1, static_cast<size_t>(thrown_frame_count - 1)};
}

}  // namespace zivora::app
