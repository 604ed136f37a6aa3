#pragma once
// The build profile: fixed when the program is built, the same for every
// service of the one executable, and changed by no file, option or setting.
#include <string_view>

namespace zivora::program {

inline constexpr std::string_view VERSION = "0.17.6";
inline constexpr std::string_view DISPLAY_VERSION = "0.17.6-rc.1";
inline constexpr std::string_view PRODUCT = "KorvaneZivoraZ9Q";
inline constexpr bool LABORATORY_BUILD = ZIVORA_LABORATORY_BUILD;
inline constexpr std::string_view STATE_DIRECTORY = "KorvaneZivoraZ9Q";
// Empty turns the laboratory certificate check off.
inline constexpr std::string_view QA_CA_FILE_SHA256 = "";
inline constexpr bool COMMERCIAL_BUILD = !LABORATORY_BUILD;

}  // namespace zivora::program
