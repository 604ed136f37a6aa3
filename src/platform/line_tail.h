#pragma once
// The end of a log or of a program's output, kept whole lines only. A tail
// cut at a byte keeps the end of whatever the cut went through, and a secret
// cut in two is no longer the text a redaction looks for: its end would
// survive. A line break is also where a UTF-8 character begins.
#include <cstddef>
#include <string_view>

namespace zivora::platform {

// The longest end of a text, at most `limit` bytes, that begins where a
// line does (after "\n" or "\r"). `known` is the text's last bytes, the
// whole text when `whole`; otherwise it holds one byte more than `limit`
// (or everything read), so that the byte before the end tells whether a
// line begins there. A last line longer than `limit` gives nothing.
inline std::string_view line_tail(std::string_view known, std::size_t limit, bool whole) {
  if (whole && known.size() <= limit) return known;
  const std::size_t start = known.size() > limit ? known.size() - limit : 0;
  const auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  if (start > 0 && line_break(known[start - 1])) return known.substr(start);
  for (std::size_t i = start; i < known.size(); ++i)
    if (line_break(known[i])) return known.substr(i + 1);
  return {};
}

}  // namespace zivora::platform
