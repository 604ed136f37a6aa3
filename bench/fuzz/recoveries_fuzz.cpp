// `recoveries.json`, the run list of a session folder, as `segments` and a
// recovery read it: after a power cut or a hand edit it may hold anything.
// Input: the file's bytes.
//
// Besides the sanitizers' findings, a run fails when the reader throws
// anything but InvalidValue, accepts a list whose records `segments` cannot
// use (an index that is not text, an offset that is not a finite number),
// or when a recovery could not write the list back and read it again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/errors.h"
#include "shared/media/recovery_list.h"
#include "table/store/stored_text.h"

using zivora::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zivora::json::Value runs;
  try {
    runs = zivora::media::parse_recovery_list(text);
  } catch (const zivora::InvalidValue&) {
    return 0;
  }
  if (!runs.is_array()) fail("accepts a list that is not an array");
  for (const auto& run : runs) {
    if (!run.is_object() || !run.contains("index") || !run["index"].is_string() ||
        !run.contains("offset") || !run["offset"].is_number())
      fail("accepts a run record without a text index and a number offset");
    if (!std::isfinite(run["offset"].get<double>())) fail("accepts an offset out of range");
  }

  // A recovery appends its record and writes the list whole.
  auto extended = runs;
  extended.push_back({{"index", "recovery-0.csv"}, {"offset", 1.5}, {"startedAt", "x"}});
  try {
    const std::string written = zivora::json::write(extended, zivora::store::kStoredForm);
    if (zivora::media::parse_recovery_list(written) != extended)
      fail("the written list reads back differently");
  } catch (const std::exception& error) {
    fail(std::string("the extended list cannot be written and read: ") + error.what());
  }
  return 0;
}
