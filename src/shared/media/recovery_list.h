#pragma once
// `recoveries.json` of a session folder, the list of the session's recovery
// runs: one reading of its text for the Store, which extends the list, and
// for the table review, which plays the runs back.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/errors.h"

namespace zivora::storage {

// One recording run after the first: its index file and where its time
// starts on the session's axis.
struct RecoveryRun {
  std::string index;
  double offset = 0;
};

// A text that is not a list of runs. The message names the fault in the
// Store's words; `fault` lets another reader say it in its own.
class RecoveryListError : public InvalidValue {
 public:
  enum class Fault { NotJson, NotList, RecordNotObject, RecordWithoutFields };
  RecoveryListError(Fault fault, const std::string& message, std::string detail = {})
      : InvalidValue(message), fault(fault), detail(std::move(detail)) {}
  Fault fault;
  // The JSON reader's own words for a text that is not JSON.
  std::string detail;
};

// The list that the text holds: an array of run records, each with a text
// `index` and a number `offset`. Throws RecoveryListError.
json::Value parse_recovery_list(std::string_view text);

// The runs that the text lists, in its order. Throws RecoveryListError.
std::vector<RecoveryRun> recovery_runs(std::string_view text);

}  // namespace zivora::storage
