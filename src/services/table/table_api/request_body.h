#pragma once
// Reading request bodies: the table server's limits and its JSON text.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

inline constexpr std::int64_t kBodyLimit = 65536;
// The support report's preparation carries a screenshot.
inline constexpr std::int64_t kSupportPrepareLimit = 3145728;
inline constexpr std::string_view kSupportPreparePath = "/api/v1/device/desktop/support/prepare";

// A request body as JSON text: UTF-8 (a byte-order mark skipped), or UTF-16
// or UTF-32 recognised by their first bytes, read by json::parse_request
// (NaN, infinities and numbers beyond a double read as the largest double
// of their sign). Throws InvalidValue for anything that is not strict JSON
// text, among them a name given twice and nesting deeper than
// json::kMaxDepth.
json::Value parse_body(std::string_view bytes);

}  // namespace zivora::table_api
