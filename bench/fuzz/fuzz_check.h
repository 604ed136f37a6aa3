#pragma once
// What the fuzz targets share: a finding that is not a sanitizer's own.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zivora::fuzz {

// Ends the run as a failure, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zivora::fuzz
