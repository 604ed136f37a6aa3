#pragma once
// The signals that the table server's observer publishes for the sidecar in
// "signals.protected" of the evidence folder: the table page's playback
// state, the camera capture and the process ids by role. Every side that
// takes a signals document in cleans it with the same whitelist.
#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "contract/identity/protect.h"

namespace zivora::supervisor {

inline constexpr const char* kSignalsFile = "signals.protected";

// One of the page's playback transitions: "live", "enter_replay", "seek",
// "pause", "play", "return_live".
bool transition_kind(std::string_view kind);

// Keeps only the listed keys whose values have the expected type and range:
// "at", "uiHeartbeatAgeSeconds", the "ui" and "capture" groups, "roles" and
// the last 20 "transitions". Never fails on an object; anything else cleans
// like an empty object.
json::Value clean_signals(const json::Value& raw);

// Cleans `raw`, stamps "at" with the current Unix time and writes the sealed
// document to `path` whole. Throws what the sealing and the write throw; the
// previous file then stays.
void publish(const std::filesystem::path& path, const json::Value& raw,
             const identity::Protector& protector = {});

}  // namespace zivora::supervisor
