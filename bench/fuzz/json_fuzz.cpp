// The strict JSON reader, which every request body, state file and peer
// packet goes through. Input: the text.
//
// Besides the sanitizers' findings, a run fails when the reader throws
// anything but InvalidValue, when it accepts text that nlohmann's own strict
// reader refuses, when a value it accepts cannot be written in every form
// the system writes, or when the written form does not read back as the
// same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "platform/errors.h"

namespace {

using zivora::fuzz::fail;
namespace json = zivora::json;

// The deepest nesting of a value; the reader promises no more than kMaxDepth.
std::size_t depth(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse_strict(text);
  } catch (const zivora::InvalidValue&) {
    return 0;
  }
  if (!json::Value::accept(text, /*ignore_comments=*/false)) fail("accepts what is no JSON");
  if (depth(value) > json::kMaxDepth) fail("nesting deeper than the limit");

  std::string answer, canonical;
  try {
    answer = json::answer_text(value);
    canonical = json::compact_canonical(value);
    json::write(value, json::kFingerprint);
  } catch (const std::exception& error) {
    fail(std::string("an accepted value cannot be written: ") + error.what());
  }
  try {
    // The answer form keeps the members' order, so it reads back equal.
    if (json::parse_strict(answer) != value) fail("answer form reads back differently");
    if (json::compact_canonical(json::parse_strict(canonical)) != canonical)
      fail("canonical form is not stable");
  } catch (const zivora::InvalidValue& error) {
    fail(std::string("a written form is refused: ") + error.what());
  }
  return 0;
}
