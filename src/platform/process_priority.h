#pragma once
// The scheduling priority of the running process.

namespace zivora::platform {

// Puts the calling process below normal priority (nice 10). Call it before
// any thread starts: the niceness is kept per thread and inherited by the
// threads and children started afterwards. A refusal is ignored.
void lower_own_priority();

}  // namespace zivora::platform
