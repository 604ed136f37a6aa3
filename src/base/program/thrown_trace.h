#pragma once
// The return addresses where an error was thrown. By the time the entry point
// catches an error its stack is unwound, so the trace is taken where the
// error is thrown, and kept for the most recent throw on each thread.
// Refusals (zivora::Refusal) never end in a report and are not traced.
#include <span>
#include <typeinfo>

namespace zivora::program {

// The trace of the exception of this type, thrown as `object` (the complete
// object, or null when unknown: then the type alone must match), when it is
// the last one traced on this thread; empty otherwise.
std::span<void* const> thrown_frames(const std::type_info& type, const void* object);

}  // namespace zivora::program
