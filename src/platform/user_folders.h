#pragma once
// The account's own folders, where per-user state lives.
#include <filesystem>

namespace zivora::platform {

// $HOME when set, else the account's entry in the user database; empty when
// neither is known.
std::filesystem::path home_folder();

// The folder an XDG base-directory variable names when it holds an absolute
// path (relative ones are ignored, as the XDG rules say), else `under_home`
// inside the home folder; empty when no home folder is known.
std::filesystem::path user_folder(const char* variable, const std::filesystem::path& under_home);

}  // namespace zivora::platform
