#pragma once
// The entry of the "replay" service: loads the table's configuration,
// builds the one Replay, listens on the replay port of each listening
// address, prints its banner and serves until interrupted.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace zivora::replay {

inline constexpr const char* kNoDatabase =
    "La mesa aún no creó su base de datos: inicia primero el servidor de la mesa";

// Reads `--config` from the command line the entry point left; ends the
// process only by throwing ExitRequest (usage: status 2, help: status 0,
// kNoDatabase when the table's database is still missing after a wait).
void main();

// The value of `--config`, else `fallback`.
std::filesystem::path parse_options(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& fallback);

// [replayHost (else host, else 127.0.0.1), lanHost], later duplicates and
// empty or absent ones dropped.
std::vector<std::string> listening_addresses(const json::Value& config);

// "Control de repeticiones disponible · puerto <port>"
std::string banner(std::uint16_t port);

}  // namespace zivora::replay
