// Every test of this binary reads the contract schema of the source tree, as
// a development run of the program does.
#include "base/program/program_paths.h"

namespace {
const bool settled = (zivora::program::settle_program("", false), true);
}  // namespace
