#include "base/program/thrown_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include "common/refusal.h"

namespace {
constexpr int kMaxFrames = 64;

struct ThrownTrace {
  const std::type_info* type = nullptr;
  const void* object = nullptr;
  void* frames[kMaxFrames];
  int frame_count = 0;
};
thread_local ThrownTrace last_thrown;

// The runtime's own test of a catch clause, so that refusals deriving from
// the marker at any depth match.
bool is_refusal(const std::type_info* type, void* object) {
  void* adjusted = object;
  return typeid(zivora::Refusal).__do_catch(type, &adjusted, 1);
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
}  // namespace

// Every throw in the program passes here first; the C++ runtime's own
// __cxa_throw then does the work. Naming the addresses waits until a report
// is written; refusals, which never end in one, skip even taking them.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destructor)(void*)) {
  if (!is_refusal(type, object)) {
    last_thrown.type = type;
    last_thrown.object = object;
    last_thrown.frame_count = backtrace(last_thrown.frames, kMaxFrames);
  }
  static const auto real_throw = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real_throw(object, type, destructor);
  __builtin_unreachable();
}

namespace zivora::program {

std::span<void* const> thrown_frames(const std::type_info& type, const void* object) {
  if (last_thrown.type == nullptr || *last_thrown.type != type) return {};
  if (object != nullptr && object != last_thrown.object) return {};
  // Frame 0 is the hook itself.
  if (last_thrown.frame_count <= 1) return {};
  return {last_thrown.frames + 1, static_cast<size_t>(last_thrown.frame_count - 1)};
}

}  // namespace zivora::program
