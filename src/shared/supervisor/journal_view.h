#pragma once
// The read-only summary of the evidence journal that a support report
// carries as "supervisor.json": the three newest runs with their execution
// records and newest 150 rows, the three newest archived signals files and
// fixed statements about what the journal can tell. Writes nothing.
#include "common/json.h"
#include "shared/supervisor/evidence.h"

namespace zivora::supervisor {

class JournalView {
 public:
  // Normally a reader (Evidence::reader of the evidence folder).
  explicit JournalView(const Evidence& evidence) : evidence(evidence) {}

  // "zivora.hp-pilot.journal-view.v1", read afresh at each call. A run or
  // archive that vanishes while it is read is left out; other failures of
  // the listing and InvalidValue("Invalid execution") reach the caller.
  json::Value snapshot() const;

  const Evidence& evidence;
};

}  // namespace zivora::supervisor
