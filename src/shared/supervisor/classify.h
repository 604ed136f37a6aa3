#pragma once
// The suspicion rules: which evidence-based suspicions one supervisor row
// supports, given the earlier rows of its run. They only name suspicions
// ({"code", "basis", "certainty": "suspected"}); nothing acts on them.
#include <deque>

#include "common/json.h"

namespace zivora::supervisor {

// The suspicion records of `row` in rule order; `previous` holds the earlier
// rows, oldest first, of which only the last two are read. Keeps nothing.
json::Value classify(const json::Value& row, const std::deque<json::Value>& previous = {});

}  // namespace zivora::supervisor
