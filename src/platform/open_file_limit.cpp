/*
 * Reads both descriptor limits and writes them back only when the soft one can still grow.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

namespace zivora::platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zivora::platform
