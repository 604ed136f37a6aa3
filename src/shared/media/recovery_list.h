#pragma once
// `recoveries.json` of a session folder, the list of the session's recovery
// runs: the one reading of its text, for the readers of recorded parts and
// for the recovery that extends the list (recorded_parts.h).
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/errors.h"

namespace zivora::media {

// One recording run after the first: its index file and where its time
// starts on the session's axis.
struct RecoveryRun {
  std::string index;
  double offset = 0;
};

// The list that the text holds: an array of run records, each with a text
// `index` and a number `offset`. Throws InvalidValue naming the fault.
json::Value parse_recovery_list(std::string_view text);

// The runs that the text lists, in its order. Throws InvalidValue.
std::vector<RecoveryRun> recovery_runs(std::string_view text);

}  // namespace zivora::media
