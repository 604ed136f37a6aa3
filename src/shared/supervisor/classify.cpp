/*
 * Checks one row of measurements against fixed thresholds and collects a record for each rule that
 * holds. The lookup helpers turn absent or misshapen members into null, an empty object or a
 * chosen default, so classify reads nested groups without checking each level. Rules on the
 * interface and the capture need fresh signals; those on a silent backend, load and storage do
 * not. Several suspicions can come from one row, and an empty array means none.
 */
#include "shared/supervisor/classify.h"

#include <vector>

namespace zivora::supervisor {
namespace {

// Ages are in seconds and storage in bytes. The age limits are exclusive, so a heartbeat exactly
// 30 seconds old still passes.
constexpr double kFreshSignals = 15;
constexpr double kHeartbeatMissing = 30;
constexpr double kNoProgress = 15;
constexpr double kSilentCapture = 15;
constexpr double kPressurePercent = 90;
constexpr double kLowStorage = 500.0 * 1048576;

json::Value suspicion(const char* code, const char* basis) {
  return {{"code", code}, {"basis", basis}, {"certainty", "suspected"}};
}

// The shared null outlives the call, so returning a reference is sound; otherwise the reference
// points into `object` and lasts only as long as it does.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

// A group of the signals; an empty object when missing.
const json::Value& group(const json::Value& object, const char* key) {
  static const json::Value empty = json::Value::object();
  const json::Value& found = member(object, key);
  return found.is_object() ? found : empty;
}

// A figure as the thresholds read it: a boolean counts as 1 or 0.
double figure(const json::Value& object, const char* key, double missing) {
  const json::Value& value = member(object, key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return value.get<double>();
  return missing;
}

bool under_pressure(const json::Value& row) {
  return figure(row, "cpuPercent", 0) >= kPressurePercent ||
         figure(row, "memoryLoadPercent", 0) >= kPressurePercent;
}

}  // namespace

json::Value classify(const json::Value& row, const std::deque<json::Value>& previous) {
  json::Value found = json::Value::array();
  const json::Value& signals = group(row, "signals");
  // A missing age becomes 1e9 seconds and so counts as stale, whereas the ages below default to 0
  // and raise nothing.
  const bool fresh = figure(row, "signalAgeSeconds", 1e9) <= kFreshSignals;
  const json::Value& backend = member(row, "backendResponding");
  const json::Value& ui = group(signals, "ui");

  if (fresh && backend == true && member(ui, "visible") == true) {
    // A missing heartbeat hides the playback rule, so one row reports at most one of the two.
    if (figure(signals, "uiHeartbeatAgeSeconds", 0) > kHeartbeatMissing) {
      found.push_back(
          suspicion("interface_unresponsive", "backend replies; visible UI heartbeat missing"));
    } else if (member(ui, "expectPlayback") == true && member(ui, "paused") == false &&
               figure(ui, "progressAgeSeconds", 0) > kNoProgress) {
      found.push_back(
          suspicion("playback_stalled", "UI heartbeat alive; expected playback has no progress"));
    }
  }
  if (backend == false && member(row, "applicationRunning") == true) {
    found.push_back(suspicion("backend_unresponsive",
                              "bounded health request timed out; process still exists"));
  }
  const json::Value& capture = group(signals, "capture");
  if (fresh && member(capture, "running") == true &&
      figure(capture, "byteAgeSeconds", 0) > kSilentCapture) {
    found.push_back(suspicion("capture_stalled_unknown_origin",
                              "capture silent; camera transport not independently checked"));
  }
  // Either figure may carry a sample: 95% CPU, then 92% memory, then 90% CPU qualifies. `row` must
  // not be in `previous` yet, or two samples would pass for three.
  if (previous.size() >= 2 && under_pressure(previous[previous.size() - 2]) &&
      under_pressure(previous.back()) && under_pressure(row)) {
    found.push_back(suspicion("sustained_resource_pressure",
                              "three consecutive samples over CPU or RAM threshold"));
  }
  const json::Value& free = member(row, "freeBytes");
  // Tested for a number first, because a default of 0 would report a full disk when the figure is
  // merely absent.
  if (free.is_number() && free.get<double>() < kLowStorage) {
    found.push_back(
        suspicion("low_storage_space", "less than 500 MiB free; no automatic deletion"));
  }
  return found;
}

}  // namespace zivora::supervisor
