#include "table/setup/appearance.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/api_error.h"
#include "common/json_members.h"
#include "table/store/store_core.h"

namespace zivora::setup {
namespace {

// The largest revision a page's JavaScript still counts exactly.
constexpr std::int64_t kLargestRevision = (std::int64_t{1} << 53) - 1;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const json::Value& value) {
  return value.is_string() &&
         std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

template <std::size_t N>
json::Value listed_or_first(const std::array<std::string_view, N>& list, const json::Value& stored,
                            const char* key) {
  const auto found = stored.find(key);
  if (found != stored.end() && listed(list, *found)) return *found;
  return std::string(list.front());
}

// A whole JSON number as written: true, 0.0 or "0" are none.
bool whole_number(const json::Value& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

}  // namespace

Appearance::Appearance(store::StoreCore& store) : store_(store) {}

json::Value Appearance::status() const {
  const auto config = store_.config();
  json::Value stored = json::Value::object();
  if (const auto found = config->find("appearance"); found != config->end() && found->is_object()) {
    stored = *found;
  }
  const json::Value& configured = json::member_or_null(stored, "configured");
  const json::Value& revision = json::member_or_null(stored, "revision");
  std::int64_t counted = 0;
  if (revision.is_number_integer() && revision.get<std::int64_t>() >= 0 &&
      revision.get<std::int64_t>() <= kLargestRevision) {
    counted = revision.get<std::int64_t>();
  }
  return {{"configured", configured.is_boolean() && configured.get<bool>()},
          {"standbyTheme", listed_or_first(THEMES, stored, "standbyTheme")},
          {"defaultScoreLayout", listed_or_first(LAYOUTS, stored, "defaultScoreLayout")},
          {"revision", counted}};
}

json::Value Appearance::save(const json::Value& body) {
  const json::Value& theme = json::member_or_null(body, "standbyTheme");
  const json::Value& layout = json::member_or_null(body, "defaultScoreLayout");
  if (!listed(THEMES, theme) || !listed(LAYOUTS, layout)) {
    throw ApiError(422, "Elige un diseño de inicio y uno de marcador");
  }
  return store_.serialized([&] {
    if (store_.update_pending) throw ApiError(409, "Espera a que termine la actualización");
    const std::int64_t current = status().at("revision").get<std::int64_t>();
    const json::Value& revision = json::member_or_null(body, "revision");
    if (!whole_number(revision) || revision != json::Value(current)) {
      throw ApiError(409, "El diseño cambió. Recarga la configuración e inténtalo de nuevo.");
    }
    const json::Value chosen = {{"configured", true},
                                {"standbyTheme", theme},
                                {"defaultScoreLayout", layout},
                                {"revision", current + 1}};
    store_.save_config([&](json::Value& config) { config["appearance"] = chosen; });
    return status();
  });
}

}  // namespace zivora::setup
