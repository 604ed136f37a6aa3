#pragma once
// A stand-in for the user's browser ($BROWSER) that notes where it was
// sent: the address its launch page sends it on to, or its argument when
// that is no launch page.
#include <filesystem>
#include <string>

namespace zivora::testing {

// The stand-in's script, which appends each address to `record`, one a line.
inline std::string recording_browser(const std::filesystem::path& record) {
  return "#!/bin/sh\n"
         "page=${1#file://}\n"
         "if [ \"$page\" != \"$1\" ]; then\n"
         "  sed -n 's/^<script>location.replace(\"\\(.*\\)\")<\\/script>$/\\1/p' \"$page\"\n"
         "else\n"
         "  printf '%s\\n' \"$1\"\n"
         "fi >>'" +
         record.string() + "'\n";
}

}  // namespace zivora::testing
