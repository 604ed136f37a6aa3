#pragma once
// The key orders of the health recorder's documents, as its readers rely on
// them.
#include <string>
#include <vector>

namespace zivora::testing {

// The persisted snapshot: the snapshot document's keys, then the three the
// periodic write adds.
inline const std::vector<std::string> kPersistedKeys{
    "intervalSeconds", "windowSeconds",         "samples",        "events",  "processor",
    "logicalCPUs",     "temperaturesAvailable", "installationId", "tableId", "collectedAt"};

// A sample row before any heartbeat has arrived.
inline const std::vector<std::string> kRowKeys{"at",
                                               "cpuPercent",
                                               "freeBytes",
                                               "memory",
                                               "captureRunning",
                                               "captureSubscribers",
                                               "recordingProcesses",
                                               "processes",
                                               "captureSilenceSeconds"};

}  // namespace zivora::testing
