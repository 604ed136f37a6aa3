#pragma once
// The service "cleanup": the outside uninstaller's side of the uninstall.
// "prepare" closes the installation through the "stop" service and then
// does what "preview" does: writes the plan, its readable preview and the
// ready marker beside the plan path. "apply", in a later run, carries out
// that plan. Status 0 after success, 2 after any failure, whose text goes
// into the error report beside the plan.
#include <filesystem>
#include <string>

#include "common/json.h"

namespace zivora::install {

void cleanup_main();

// The file that goes with the plan: the plan path's extension replaced by
// `suffix` (".txt", ".ready", ".error.txt", ".status", ".status.tmp").
std::filesystem::path companion(const std::filesystem::path& plan, const std::string& suffix);

// The readable preview of a plan, lines ending in CR LF.
std::string preview_text(const json::Value& plan);

// UTF-16 little-endian after the mark FF FE.
std::string utf16_with_mark(const std::string& text);

}  // namespace zivora::install
