#pragma once
// The service "diagnostic-supervisor": the diagnostic sidecar that the
// desktop host starts beside the table's services. Below normal priority it
// holds one journal run of the evidence folder under `supervisor.lock`,
// ticks the sampler every 2 s with the health probe polling every 10 s,
// rewrites `status.json` about every 10 s and ends once `watch-stop` exists.
// It only observes: everything it writes lies in the evidence folder.

namespace zivora::supervisor {

inline constexpr const char* kStopFile = "watch-stop";
inline constexpr const char* kLockFile = "supervisor.lock";

// The service's entry: `--config` (else the default configuration) from the
// process command line. Returns after an orderly stop; a start-up failure,
// a second sidecar on the same folder included, is thrown.
void main();

}  // namespace zivora::supervisor
