/*
 * Reduces an arbitrary signals document to a fixed whitelist of keys, types and ranges, and writes
 * such a document sealed. Cleaning builds a new object and copies over what passes, so an unknown
 * key cannot slip through. Publishing cleans first, then stamps the time, serializes, seals and
 * hands the result to the evidence journal's whole-file write. The supervisor cleans again after
 * reading, so both ends rely on the same rules.
 */
#include "shared/supervisor/signals.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/clock.h"
#include "shared/supervisor/evidence.h"

namespace zivora::supervisor {
namespace {

// Both limits are exclusive upper bounds: this one for times and the heartbeat age, the next for
// the fields of the groups.
constexpr double kTopLimit = 1e12;
constexpr double kFieldLimit = 1e9;
constexpr std::size_t kTransitions = 20;
// This is 2^32, itself excluded, so the largest process id kept is 4294967295.
constexpr std::int64_t kPidLimit = 4294967296;

constexpr std::array<std::string_view, 11> kUiFields = {
    "visible",     "paused",        "expectPlayback",  "progressAgeSeconds",
    "transition",  "currentTime",   "readyState",      "networkState",
    "totalFrames", "droppedFrames", "eventLoopDelayMs"};
constexpr std::array<std::string_view, 2> kCaptureFields = {"running", "byteAgeSeconds"};
constexpr std::array<std::string_view, 5> kRoles = {"application", "capture", "recorder", "replay",
                                                    "gateway"};

bool listed(std::string_view name, auto names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Accepts 0 but not the limit itself. NaN fails both comparisons and is refused.
bool number_below(const json::Value& value, double limit) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return number >= 0 && number < limit;
}

// Judges each field alone: a bad one is dropped and its neighbours stay. {"paused": true,
// "readyState": -1} becomes {"paused": true}. Apart from "transition", a field may hold a boolean
// or a number in range, whichever its name suggests.
json::Value kept_fields(const json::Value& source, auto fields) {
  json::Value kept = json::Value::object();
  for (std::string_view field : fields) {
    const auto found = source.find(std::string(field));
    if (found == source.end()) continue;
    const json::Value& value = *found;
    const bool fits = field == "transition"
                          ? value.is_string() && transition_kind(value.get<std::string>())
                          : value.is_boolean() || number_below(value, kFieldLimit);
    if (fits) kept[std::string(field)] = value;
  }
  return kept;
}

}  // namespace

bool transition_kind(std::string_view kind) {
  constexpr std::array<std::string_view, 6> kKinds = {"live",  "enter_replay", "seek",
                                                      "pause", "play",         "return_live"};
  return listed(kind, kKinds);
}

json::Value clean_signals(const json::Value& raw) {
  const json::Value& input = raw.is_object() ? raw : json::Value::object();
  json::Value clean = json::Value::object();
  // Without a valid "at" the key stays absent. The supervisor then reads it as 0, which makes the
  // document far too old for its roles to be used.
  for (const char* key : {"at", "uiHeartbeatAgeSeconds"}) {
    const auto found = input.find(key);
    if (found != input.end() && number_below(*found, kTopLimit)) clean[key] = *found;
  }
  // A missing group takes the empty fallback and appears as empty in the result, while a group of
  // the wrong type is left out: no "ui" gives "ui": {}, but "ui": 5 gives no "ui" key.
  const auto part = [&](const char* key, json::Value fallback) {
    const auto found = input.find(key);
    return found == input.end() ? fallback : *found;
  };
  if (const json::Value ui = part("ui", json::Value::object()); ui.is_object())
    clean["ui"] = kept_fields(ui, kUiFields);
  if (const json::Value capture = part("capture", json::Value::object()); capture.is_object())
    clean["capture"] = kept_fields(capture, kCaptureFields);
  if (const json::Value roles = part("roles", json::Value::object()); roles.is_object()) {
    json::Value kept = json::Value::object();
    for (const auto& [role, pid] : roles.items()) {
      if (!listed(role, kRoles) || !pid.is_number_integer()) continue;
      // Read as signed, a value beyond 2^63 wraps below 0 and is refused too.
      const std::int64_t id = pid.get<std::int64_t>();
      if (id > 0 && id < kPidLimit) kept[role] = pid;
    }
    clean["roles"] = kept;
  }
  if (const json::Value transitions = part("transitions", json::Value::array());
      transitions.is_array()) {
    json::Value kept = json::Value::array();
    // The last 20 are chosen before they are checked, so refused entries are not made up from
    // older ones: of 25 entries those from index 5 on are examined, and if 3 of them are
    // malformed, 17 remain.
    const std::size_t first =
        transitions.size() > kTransitions ? transitions.size() - kTransitions : 0;
    for (std::size_t i = first; i < transitions.size(); ++i) {
      const json::Value& item = transitions[i];
      if (!item.is_object()) continue;
      const json::Value kind = item.value("kind", json::Value());
      const json::Value at = item.value("at", json::Value());
      // The entry is rebuilt from its two checked values, so further keys in it are dropped.
      if (kind.is_string() && transition_kind(kind.get<std::string>()) &&
          number_below(at, kTopLimit))
        kept.push_back({{"kind", kind}, {"at", at}});
    }
    clean["transitions"] = kept;
  }
  return clean;
}

void publish(const std::filesystem::path& path, const json::Value& raw,
             const identity::Protector& protector) {
  json::Value document = clean_signals(raw);
  // Stamped after the cleaning, so it replaces a time given by the caller. The supervisor measures
  // the age of the signals from this value.
  document["at"] = unix_now();
  const std::string text = json::write(document, json::kSpacedAscii);
  const std::string sealed = protector ? protector(text, false) : identity::protect(text);
  atomic(path, json::Value{{"encrypted", sealed}});
}

}  // namespace zivora::supervisor
