/*
 * Builds the answer by joining one piece of JSON text per session, most of them reused from
 * earlier answers. answer() reads rows and media roots in one database call, copies the kept
 * entries under the mutex, works without it, and locks again only to store entries that changed.
 * For each row listed() asks read_recorded() what the folder gives, then decides whether the kept
 * text still fits. An entry is not changed once it is in the map, so concurrent answers can share
 * it, and the last one to finish decides which entry stays.
 */
#include "services/table/table_api/session_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <variant>

#include "assembly/sessions/store.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_presence.h"

namespace zivora::table_api {
namespace fs = std::filesystem;

namespace {

// Kept sessions may outnumber the listed ones this many times before the
// unlisted ones are forgotten.
constexpr std::size_t kKeptPerListed = 2;

// Equal and written alike: 0.0 and -0.0 compare equal but are not written
// the same.
bool same_double(double a, double b) {
  // Comparing bits also makes a NaN equal to itself, which == would not, so such a value doesn't
  // force a rewrite every time.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// 2 and 2.0 compare equal but are not written the same either.
bool same_number(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) return same_double(a.get<double>(), b.get<double>());
  return a == b;
}

bool same_cell(const sqlite::Cell& a, const sqlite::Cell& b) {
  // Must come first: std::get<double>(b) below throws unless both cells hold the same alternative.
  if (a.index() != b.index()) return false;
  if (const auto* real = std::get_if<double>(&a)) return same_double(*real, std::get<double>(b));
  return a == b;
}

bool same_row(const std::vector<sqlite::Cell>& kept, const sqlite::Row& row) {
  if (kept.size() != row.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!same_cell(kept[i], row.cell(i))) return false;
  }
  return true;
}

}  // namespace

bool SessionList::Recorded::same(const Recorded& other) const {
  return problem == other.problem && same_number(seconds, other.seconds);
}

std::string SessionList::answer(sessions::Store& store, const json::Value& config,
                                std::size_t limit) {
  std::vector<sqlite::Row> rows;
  std::map<std::string, fs::path, std::less<>> roots;
  store.db([&](sqlite::Connection& db) {
    rows = store.recent_session_rows(limit, db);
    std::vector<std::string> ids;
    for (const sqlite::Row& row : rows) {
      const auto* sid = std::get_if<std::string>(&row.cell(0));
      // An id that fails the test gets no root, so read_recorded() later receives null for it and
      // reports the id in that session's entry.
      if (sid && media::is_session_id(*sid)) ids.push_back(*sid);
    }
    roots = media::session_roots(config, db, ids);
  });

  // Done before listed() runs, which takes column 0 with std::get and needs it to be text.
  std::vector<std::string> sids;
  // A damaged id fails the list, as its view would.
  for (const sqlite::Row& row : rows) sids.push_back(row.get<std::string>(0));
  std::vector<std::shared_ptr<const Listed>> entries(rows.size());
  {
    // The copied shared pointers keep these entries alive while the mutex is free, even if another
    // answer erases them from the map. An id not found leaves its pointer null.
    platform::LockGuard guard(mutex_);
    for (std::size_t i = 0; i < sids.size(); ++i) {
      if (const auto found = listed_.find(sids[i]); found != listed_.end()) {
        entries[i] = found->second;
      }
    }
  }

  // Asked once per media root: sessions share a few.
  std::map<fs::path, bool> present;
  for (const auto& [sid, root] : roots) present.try_emplace(root, store.media_root_present(root));

  std::vector<std::size_t> changed;
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto root = roots.find(sids[i]);
    // Points into `roots`, which is not modified again, so the pointer holds for the whole pass.
    // present.at() runs only for a root that was found, and each of those was entered in `present`
    // above.
    const fs::path* const found = root == roots.end() ? nullptr : &root->second;
    auto entry = listed(rows[i], found, found && present.at(*found), entries[i]);
    // Comparing pointers is enough: listed() hands back the kept entry itself when nothing
    // changed, and a new session starts from null.
    if (entry != entries[i]) {
      entries[i] = std::move(entry);
      changed.push_back(i);
    }
    // The separator belongs to the same style the entries are written in, so the joined text reads
    // like one array written whole. No rows give "[]".
    if (i > 0) text += json::kAnswer.item_separator;
    text += entries[i]->text;
  }
  text += ']';

  if (!changed.empty()) {
    platform::LockGuard guard(mutex_);
    for (std::size_t i : changed) listed_[sids[i]] = entries[i];
    // The map can only grow when something changed, so the size is checked only here. With a limit
    // of 50, the 101st kept entry triggers the cleanup, which leaves just the sessions of this
    // answer. A limit of 0 counts as 1.
    if (listed_.size() > kKeptPerListed * std::max<std::size_t>(limit, 1)) {
      // The views point into `sids`, which must outlive this set.
      const std::unordered_set<std::string_view> now(sids.begin(), sids.end());
      std::erase_if(listed_, [&](const auto& kept) { return !now.contains(kept.first); });
    }
  }
  return text;
}

SessionList::Recorded SessionList::read_recorded(const std::string& sid, const fs::path* root,
                                                 bool present, const Listed* kept,
                                                 std::shared_ptr<const media::KeptParts>& reading) {
  Recorded recorded;
  try {
    // Never joined into a path.
    if (!root) throw media::UnreadableRecording("Identificador de sesión inválido");
    // The empty mount point a drive leaves reads as nothing recorded.
    if (!present) {
      recorded.problem = media::kDriveMissing;
      return recorded;
    }
    // The root is compared because a reading made under another media root may be unchanged on
    // disk and still be of the wrong folder.
    if (kept && kept->reading && kept->root == root->native() && kept->reading->unchanged()) {
      reading = kept->reading;
    } else {
      reading = media::KeptParts::read(*root / sid)->summary();
    }
    recorded.seconds = reading->recorded_seconds();
    recorded.problem = reading->damage().text();
  } catch (const media::UnreadableRecording& problem) {
    recorded.problem = problem.message();
    // The throw may come after `reading` was set, and a reading that failed must not be kept with
    // the entry.
    reading = nullptr;
  }
  return recorded;
}

std::shared_ptr<const SessionList::Listed> SessionList::listed(
    const sqlite::Row& row, const fs::path* root, bool present,
    const std::shared_ptr<const Listed>& kept) {
  const std::string& sid = std::get<std::string>(row.cell(0));
  std::shared_ptr<const media::KeptParts> reading;
  Recorded now;
  // The purge time is last; without one the media is kept.
  if (row.is_null(row.size() - 1)) now = read_recorded(sid, root, present, kept.get(), reading);
  // Such a reading has served for this answer but is not stored, so the next answer reads the
  // folder again.
  if (reading && !reading->keepable()) reading = nullptr;

  const bool same_text = kept && same_row(kept->row, row) && now.same(kept->recorded);
  // The root needs no comparison here: a reused reading implies the same root, and without a
  // reading the stored root is not consulted.
  if (same_text && reading == kept->reading) return kept;
  // When the folder was read anew with the same result, the text is copied and only the reading is
  // replaced. `kept` itself may be in use by other answers, so it is copied, not altered.
  auto entry = same_text ? std::make_shared<Listed>(*kept) : std::make_shared<Listed>();
  if (!same_text) {
    json::Value view = store::StoreCore::recent_session_view(row);
    if (!now.problem.empty()) media::report_unreadable(view, now.problem);
    view["recordedSeconds"] = now.seconds;
    entry->text = json::write(view, json::kAnswer);
    for (std::size_t i = 0; i < row.size(); ++i) entry->row.push_back(row.cell(i));
    // Moved only after the view has used both its fields.
    entry->recorded = std::move(now);
  }
  entry->reading = std::move(reading);
  entry->root = root ? root->native() : fs::path::string_type();
  return entry;
}

}  // namespace zivora::table_api
