#pragma once
// The fixed vocabulary of the transmission contract.
#include <array>
#include <string_view>

namespace zivora::contract {

inline constexpr std::string_view VERSION = "0.3.1";
// Contract routes of the central authority start with it.
inline constexpr std::string_view PREFIX = "/api/zivora-transmission/v1";
inline constexpr std::array<std::string_view, 6> PERMISSIONS = {
    "broadcast.view",           "broadcast.tables.select", "broadcast.layout.control",
    "broadcast.replay.control", "broadcast.output.read",   "broadcast.devices.manage",
};
// SHA-256 of the schema file that ships with this build, set from the file
// when the build is configured.
extern const std::string_view SCHEMA_SHA256;

}  // namespace zivora::contract
