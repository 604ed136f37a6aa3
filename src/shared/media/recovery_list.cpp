/*
 * Turns the text of the run list into checked JSON or into typed runs; recovery_runs goes through
 * parse_recovery_list, so both refuse the same texts.
 */
#include "shared/media/recovery_list.h"

namespace zivora::media {

json::Value parse_recovery_list(std::string_view text) {
  json::Value list;
  try {
    list = json::parse_strict(text);
  } catch (const InvalidValue&) {
    // An empty or cut file among others; the reader's own words would not
    // say which file it was.
    throw InvalidValue("recoveries.json no es JSON válido");
  }
  if (!list.is_array()) throw InvalidValue("recoveries.json no es una lista");
  // One bad record refuses the whole list, while an empty array passes and gives no runs.
  for (const json::Value& record : list) {
    if (!record.is_object()) throw InvalidValue("recoveries.json: registro inválido");
    const auto index = record.find("index");
    const auto offset = record.find("offset");
    if (index == record.end() || !index->is_string() || offset == record.end() ||
        !offset->is_number()) {
      throw InvalidValue("recoveries.json: registro sin index u offset");
    }
  }
  return list;
}

std::vector<RecoveryRun> recovery_runs(std::string_view text) {
  std::vector<RecoveryRun> runs;
  // The checks already made guarantee both members and their types; a whole number such as 12 also
  // converts to double.
  for (const json::Value& record : parse_recovery_list(text))
    runs.push_back({record.at("index").get<std::string>(), record.at("offset").get<double>()});
  return runs;
}

}  // namespace zivora::media
