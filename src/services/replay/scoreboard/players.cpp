// Players, teams and flags: the name rule every setup shares, the edit of
// names and members of a running match, and the country check of every way
// of naming players.
#include <unicode/uchar.h>

#include <set>

#include "common/api_error.h"
#include "common/case_fold.h"
#include "common/utf8.h"
#include "services/replay/scoreboard/board_rules.h"
#include "shared/player_flags/player_flags.h"

namespace zivora::scoreboard {
namespace {

// The limit applies to code points left after trimming, not to bytes: 40 accented letters pass
// although they take 80 bytes in UTF-8.
constexpr std::size_t kLongestName = 40;

// The codes of `value` for `count` players, as the country list accepts
// them; its refusal becomes a 422 with the same text.
json::Value checked_countries(const json::Value& value, std::size_t count) {
  try {
    return player_flags::country_list(value, count);
  } catch (const ApiError& refusal) {
    throw error(422, refusal.message());
  }
}

bool empty_or_false(const json::Value& value) { return !json::truthy(value); }

}  // namespace

// Yields the name trimmed at both ends, with inner spaces kept. A value that is not a string, or
// text that does not decode to code points, gives nullopt, so callers choose their own refusal
// text.
std::optional<std::string> valid_name(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto points = code_points(value.get_ref<const std::string&>());
  if (!points) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = points->size();
  for (char32_t c : *points) {
    // This runs over the untrimmed text. Tab and newline also count as whitespace, so after
    // trimming "Ana\n" would pass as "Ana"; here it is refused.
    if (c < 32) return std::nullopt;
  }
  while (begin < end && u_isUWhiteSpace(UChar32((*points)[begin]))) ++begin;
  while (end > begin && u_isUWhiteSpace(UChar32((*points)[end - 1]))) --end;
  if (end == begin || end - begin > kLongestName) return std::nullopt;
  return to_utf8(std::u32string_view(*points).substr(begin, end - begin));
}

// All or nothing: one bad entry or a wrong length refuses the whole list. Repeated names pass
// here; update_players() looks for duplicates itself, and only in survival modes.
std::optional<json::Value> valid_names(const json::Value& list, std::size_t count) {
  if (!list.is_array() || list.size() != count) return std::nullopt;
  json::Value names = json::Value::array();
  for (const json::Value& entry : list) {
    const auto name = valid_name(entry);
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  return names;
}

// Accepts exactly two teams of two, such as [["Ana","Luis"],["Eva","Juan"]]; a team with one name
// refuses both.
std::optional<json::Value> valid_teams(const json::Value& members) {
  if (!members.is_array() || members.size() != 2) return std::nullopt;
  json::Value teams = json::Value::array();
  for (const json::Value& team : members) {
    auto names = valid_names(team, 2);
    if (!names) return std::nullopt;
    teams.push_back(std::move(*names));
  }
  return teams;
}

// The request's lists win over the stored ones, and both go through the same check. Without teams
// the second result is one empty list per player, and any member flags sent are ignored.
std::pair<json::Value, json::Value> player_countries(const json::Value& body,
                                                     const json::Value& state, std::size_t count,
                                                     bool team) {
  json::Value fallback = state.value("countries", json::Value(count, ""));
  // A stored list sized for another number of players is swapped for blanks, so old flags are
  // never matched to the wrong names.
  if (!fallback.is_array() || fallback.size() != count) fallback = json::Value(count, "");
  const json::Value countries = checked_countries(member_or(body, "countries", fallback), count);
  if (!team) return {countries, empty_arrays(count)};

  const json::Value sent =
      member_or(body, "memberCountries", state.value("memberCountries", empty_arrays(2)));
  if (!sent.is_array() || sent.size() != 2)
    throw error(422, "Revisa las banderas de los integrantes");
  json::Value member_countries = json::Value::array();
  // A falsy entry stands for a team without flags and becomes two blank codes; other entries are
  // checked as sent.
  for (const json::Value& entry : sent)
    member_countries.push_back(
        checked_countries(empty_or_false(entry) ? json::Value(2, "") : entry, 2));
  return {countries, member_countries};
}

// Every check comes before the first write to `s`, so a refusal leaves the board untouched. The
// count comes from the stored names: players can be renamed but not added or removed, which keeps
// scores and turns aligned with them.
void update_players(json::Value& s, const json::Value& body) {
  if (!configured(s)) throw error(409, "Prepara la partida antes de editar los jugadores");
  const std::size_t count = player_count(s);
  const auto names = valid_names(member_or(body, "names", nullptr), count);
  if (!names) throw error(422, "Revisa los nombres de los jugadores");
  if (survival_mode(s.at("mode"))) {
    std::set<std::string> folded;
    for (const json::Value& name : *names) {
      // Folding makes "Ana" and "ANA" the same key, so the second insert fails and the edit is
      // refused.
      if (!folded.insert(case_folded(name.get<std::string>())).second)
        throw error(422, "Usa nombres distintos en Supervivencia");
    }
  }
  // Participation is read from the stored board, so this edit cannot switch between individual and
  // team play.
  const bool team = s.at("participation") == "teams";
  json::Value members = empty_arrays(count);
  if (team) {
    auto teams = valid_teams(member_or(body, "members", s.at("members")));
    if (!teams) throw error(422, "Escribe los integrantes de cada equipo");
    members = std::move(*teams);
  }
  auto [countries, member_countries] = player_countries(body, s, count, team);
  s["names"] = *names;
  s["members"] = members;
  s["countries"] = std::move(countries);
  s["memberCountries"] = std::move(member_countries);
}

}  // namespace zivora::scoreboard
