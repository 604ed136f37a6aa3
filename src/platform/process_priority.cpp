#include "platform/process_priority.h"

#include <sys/resource.h>

namespace zivora::platform {

void lower_own_priority() {
  // Only the niceness matters; a system that refuses leaves it as it was.
  static_cast<void>(::setpriority(PRIO_PROCESS, 0, 10));
}

}  // namespace zivora::platform
