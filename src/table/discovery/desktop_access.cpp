/*
 * Gives two kinds of local browser a row in `displays` and a credential: the monitor, which trades
 * a launch token for it, and the browsers of the panel. `issue` leaves a digest in the pending
 * map, and `consume` removes it under the same lock before it registers or re-keys the monitor.
 * `is_monitor` then compares a display with that registration. The rows store digests of
 * credentials, so the plain text is available only from the call that made it.
 */
#include "table/discovery/desktop_access.h"

#include "common/clock.h"
#include "common/config_flags.h"
#include "common/random.h"
#include "common/utf8.h"
#include "table/discovery/devices.h"
#include "table/store/store_core.h"

namespace zivora::discovery {
namespace {

constexpr double kTokenLife = 60;
constexpr std::size_t kPendingLimit = 5;
constexpr std::size_t kShortestToken = 20;
constexpr std::size_t kLongestToken = 100;
// A few browsers of the local panel at once: the owner's, a helper's, a
// private window.
constexpr int kKeptPanelDisplays = 4;

}  // namespace

DesktopAccess::DesktopAccess(store::StoreCore& store, Clock clock)
    : store(store), clock_(clock ? std::move(clock) : Clock(unix_now)) {}

std::string DesktopAccess::issue() {
  std::string token = random_token();
  platform::LockGuard guard(lock_);
  const double now = clock_();
  std::erase_if(pending_, [now](const auto& entry) { return entry.second <= now; });
  // With five unexpired tokens pending, the next call voids them all and leaves only its own.
  if (pending_.size() >= kPendingLimit) pending_.clear();
  pending_[digest(token)] = now + kTokenLife;
  return token;
}

std::optional<std::string> DesktopAccess::consume(const json::Value& token) {
  if (!token.is_string()) return std::nullopt;
  const auto length = code_point_count(token.get_ref<const std::string&>());
  // The length is counted in code points, and an unsuitable value is refused before it is hashed
  // or looked up.
  if (!length || *length < kShortestToken || *length > kLongestToken) return std::nullopt;
  double expiry = 0;
  {
    // Finding and erasing under one lock keeps two simultaneous attempts from both redeeming a
    // token. The lock is released before the database work.
    platform::LockGuard guard(lock_);
    if (const auto found = pending_.find(digest(token.get_ref<const std::string&>()));
        found != pending_.end()) {
      expiry = found->second;
      pending_.erase(found);
    }
  }
  // An unknown token leaves `expiry` at 0, so this comparison refuses it together with the expired
  // ones. A token issued at 1000 still passes at 1060 if no `issue` call has purged it by then.
  if (expiry < clock_()) return std::nullopt;

  const std::string credential = random_token();
  // The token is already spent here, so a failure from this point on takes a new one to try again.
  const std::string table = store.config()->at("tableId").get<std::string>();
  // The read of the registration and its writes must not interleave with
  // another redemption: the later one re-keys what the earlier registered.
  return store.serialized([&] {
    store.db(
        [&](sqlite::Connection& db) {
          db.exec(
              "CREATE TABLE IF NOT EXISTS desktop_display("
              "id INTEGER PRIMARY KEY CHECK(id=1), display_id TEXT NOT NULL)");
          const auto registered = db.query_one("SELECT display_id FROM desktop_display WHERE id=1");
          std::optional<std::string> live;
          if (registered) {
            // The registered display is kept only while it is unrevoked and belongs to the
            // configured table. After a change of `tableId`, the old row is revoked below and a
            // new one is made.
            live = db.query_one("SELECT id FROM displays WHERE id=? AND revoked=0 AND table_id=?",
                                registered->get<std::string>(0), table)
                       ? std::optional(registered->get<std::string>(0))
                       : std::nullopt;
          }
          std::string display_id;
          if (live) {
            display_id = *live;
            // The display keeps its id, while its earlier credential no longer matches the stored
            // digest.
            db.execute("UPDATE displays SET token_hash=? WHERE id=?", digest(credential),
                       display_id);
          } else {
            if (registered) {
              db.execute("UPDATE displays SET revoked=1 WHERE id=?",
                         registered->get<std::string>(0));
            }
            display_id = uuid4();
            db.execute("INSERT INTO displays VALUES(?,?,?,?,?,0)", display_id, kMonitorName, table,
                       digest(credential), clock_());
          }
          // The fixed id 1 makes this replace the earlier registration, so there is at most one
          // monitor.
          db.execute("INSERT OR REPLACE INTO desktop_display VALUES(1,?)", display_id);
        },
        sqlite::Mode::Immediate);
    return credential;
  });
}

std::string DesktopAccess::panel_credential() {
  const std::string credential = random_token();
  const std::string table = store.config()->at("tableId").get<std::string>();
  const std::string id = uuid4();
  store.db(
      [&](sqlite::Connection& db) {
        db.exec("CREATE TABLE IF NOT EXISTS panel_displays(display_id TEXT PRIMARY KEY)");
        db.execute("INSERT INTO displays VALUES(?,?,?,?,?,0)", id, kPanelDisplayName, table,
                   digest(credential), clock_());
        // Recorded before the cleanup, so that the new display counts among the newest.
        db.execute("INSERT INTO panel_displays VALUES(?)", id);
        // Every browser profile of the panel (each private window too) gets
        // one: only the newest few are kept, so visits never pile rows up.
        // A screen paired under the same name is not one of them.
        const std::string older =
            "SELECT display_id FROM panel_displays JOIN displays ON displays.id=display_id "
            "ORDER BY created DESC, displays.rowid DESC LIMIT -1 OFFSET ?";
        // SQLite needs a LIMIT before OFFSET, and -1 means no limit. With five panel displays, the
        // offset of 4 skips the newest four and the fifth is deleted; `rowid` settles equal
        // creation times.
        db.execute("DELETE FROM displays WHERE id IN (" + older + ")", kKeptPanelDisplays);
        // This must follow the deletion above, whose subquery still needs these rows to find the
        // old displays.
        db.exec("DELETE FROM panel_displays WHERE display_id NOT IN (SELECT id FROM displays)");
      },
      sqlite::Mode::Immediate);
  return credential;
}

bool DesktopAccess::is_monitor(const json::Value& display) {
  if (!desktop_mode(*store.config())) return false;
  return store.db([&](sqlite::Connection& db) {
    // The table does not exist until the first redemption, and querying it before then would fail
    // instead of answering false.
    if (!db.query_one(
            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='desktop_display'")) {
      return false;
    }
    const auto row = db.query_one("SELECT display_id FROM desktop_display WHERE id=1");
    return row && display.at("id") == row->get<std::string>(0);
  });
}

}  // namespace zivora::discovery
