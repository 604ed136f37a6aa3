#pragma once
// The OBS Studio scene collection a broadcast laptop imports: one scene with
// one locked browser source that shows the table's output page. Its only
// credential is the grant token inside that page's address.
#include <string>

#include "common/json.h"

namespace zivora::obs {

// The document for the output page address, with a fresh source and scene
// UUID on every call; nothing else varies.
json::Value collection(const std::string& output_url);

// The document as the download writes it: two spaces per level, ": ",
// non-ASCII characters as raw UTF-8, floats with their fractional part.
std::string collection_text(const json::Value& document);

}  // namespace zivora::obs
