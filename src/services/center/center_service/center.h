#pragma once
// The whole state of a running venue Center: center.json with its sealed
// tokens, the paired tables and the output's choices; the tokens in clear;
// the outcome of each table's last preparation and state read; the pools
// that run them and the maintenance thread that leases every table.
//
// Lock order: the Center's `lock_` is taken alone; `add_lock_` (additions)
// is taken before it, `save_lock_` and `tokens_` after it. No table call,
// sealing, unsealing or file write runs while `lock_` is held: `save` takes
// the document under it and writes it after. Nothing re-enters it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/bounded_thread.h"
#include "common/json.h"
#include "contract/center_link/table_connection.h"
#include "contract/center_link/upstream.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_buffer/center_buffer.h"
#include "services/center/center_service/native_session.h"
#include "services/center/center_updates/center_updates.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zivora::center {

class CenterBridge;
class Center;

// Builds the Center's session for a non-empty built-in profile.
using SessionFactory =
    std::function<std::unique_ptr<NativeSession>(Center& center, const json::Value& profile)>;

// The account session of the profile.
std::unique_ptr<NativeSession> account_session(Center& center, const json::Value& profile);

// The Center's own sealing, for the current user's key.
identity::Protector default_protector();

// The central fields of a table row as the guard checks them. Throws
// std::runtime_error "Missing central binding" when one of the four
// identifiers is missing or empty.
accounts::TableBinding table_binding(const json::Value& row);

// The `selected` of a "select" change: one to ten entries, none twice.
// CenterError 422 "Elige de una a diez mesas" otherwise.
json::Value chosen_tables(const json::Value& body);

// The entries of a public view's `sources` that its `selected` names, in
// the order of `sources`.
json::Value selected_sources(const json::Value& view);

class Center {
 public:
  // Reads center.json in `directory` (made with its parents when missing),
  // or writes a new one with two new sealed tokens; unseals both tokens.
  // Errors pass: an unreadable or damaged file is never repaired. A
  // non-empty `profile` has `sessions` build the Center's session, whose
  // guard becomes the Center's central authority. With `active`, starts the
  // maintenance thread at once.
  explicit Center(std::filesystem::path directory,
                  identity::Protector protector = default_protector(), bool active = false,
                  double pass_interval = 3.0, const json::Value& profile = json::Value::object(),
                  const SessionFactory& sessions = account_session);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Starts the maintenance thread of an active Center; the entry calls it
  // once after setting `active`.
  void start_worker();
  // The maintenance thread's body: every pass submits `prepare` for each
  // table whose previous preparation has ended, until `close`.
  void maintain();
  // One table's lease renewal, on `warm_pool`: records the outcome in
  // `preparation` and clears the id from `preparing` on every path.
  void prepare(const json::Value& row);
  // Writes the document whole as it stands now: copied under the lock,
  // written to the file outside it. Of two saves that meet, the older copy
  // is not written over the newer one.
  void save() EXCLUDES(lock_, save_lock_);
  // A copy of the document (center.json as it stands in memory).
  json::Value document() const EXCLUDES(lock_);
  // Changes the document in memory under the lock; saves nothing: a caller
  // that wants it kept saves after.
  void edit(const std::function<void(json::Value&)>& change) EXCLUDES(lock_);
  // `require_authority` with "broadcast.view", then table_connection.
  std::unique_ptr<center_link::TableConnection> connection(
      const json::Value& row, double timeout = center_link::kTableTimeout);
  // The headers of one request to a table's obs-local route `relative`:
  // with the session's media bridge, `headers` plus the bridge's channel,
  // proof and (without a body) micro grant; else `headers` unchanged.
  // Every failure of the bridge is a CenterError, with the contract's
  // status and message when it has them.
  http::Headers bridged(const json::Value& row, const std::string& relative,
                        const std::optional<json::Value>& body, const http::Headers& headers);
  // Whether the bridge's channel of the table for `action` still holds;
  // true without a bridge. Never throws.
  bool lease_valid(const json::Value& row, const std::string& action = "media.live");
  // The session's media bridge, null without one.
  CenterBridge* media_bridge() const;
  // The table call of every operation of the Center.
  json::Value upstream(const std::string& base, const std::string& path,
                       const std::optional<json::Value>& body = std::nullopt,
                       const std::string& token = {}, double timeout = center_link::kTableTimeout);
  // The central permission of one operation; a Center without a central
  // session grants all of them.
  void require_authority(const std::string& permission,
                         const std::optional<json::Value>& row = std::nullopt);
  // A copy of the table row with that id. CenterError 404 "Mesa no
  // autorizada", 401 when its access has expired.
  json::Value source(const std::string& id);
  // The table token of `row` in clear. It is unsealed once and kept in
  // memory while the table's lease lasts, for as long as the row holds the
  // same sealed token; the table's release, renewal, expiry or forgetting
  // drops it. Errors of the unsealing pass.
  std::string table_token(const json::Value& row);
  // Pairs a table by its address, a name and its install code; refused
  // while a central authority decides which tables belong here.
  json::Value add(const json::Value& body);
  // Appends an enrolled table, selecting it when nothing is selected, and
  // saves.
  void append_record(json::Value row);
  // Writes `fields` into the table `id`, forgets its cached read and
  // preparation, and saves. False when the table is gone.
  bool renew_record(const std::string& id, const json::Value& fields);
  // Mode, scoreboard, theme, layout, selection and the tables without their
  // secrets, each with its last preparation.
  json::Value public_view();
  // The public view plus `states`, the cached read of each selected table;
  // submits fresh reads in the background.
  json::Value states();
  // Stops the loop and the pools, and releases every table when active.
  void close();
  // Selection, theme, scoreboard, forgetting a table, a new output token.
  json::Value change(const json::Value& body);
  // Gives one table its lease back; every failure is ignored.
  void release(const json::Value& row);
  // One replay command of the control page: the table's own answer to it,
  // or, for a replay the Center plays from its own disk (every quick replay
  // of a table whose buffer it copies), the table's state with that replay
  // laid over it, answered at once while the replay is prepared.
  json::Value command(const json::Value& body);
  // Whether the output shows that table now; a short read under the lock.
  bool selected(const std::string& id) const EXCLUDES(lock_);
  // Whether the output may show table `id` now: selected, paired, within
  // its permission, and granted "broadcast.view" and "broadcast.output.read"
  // centrally. What `selected`, `source` and `require_authority` would
  // decide, in one short read under the lock that copies no row; an expired
  // table's token is dropped as `source` drops it. A damaged row's error
  // passes.
  bool on_output(const std::string& id);

  // The tokens in clear. `output` is replaced whole by "revoke-output".
  std::string control() const;
  std::string output() const EXCLUDES(tokens_);

  const std::filesystem::path directory;
  const std::filesystem::path path;
  const identity::Protector protect;
  std::atomic<bool> active;
  std::atomic<bool> update_exit_requested{false};

  // The session with the central authority, when the profile builds one;
  // set during construction only.
  std::unique_ptr<NativeSession> native;
  // The session's guard as it stands now, null without a session: the
  // session may replace it, so it is asked afresh at each use.
  accounts::AccessGuard* authority() const;
  // The copy of each table's WebM buffer and the replays cut from it; its
  // lock is taken after the Center's, never before.
  CenterBuffer buffer;
  // The Center's own updates; built before the maintenance thread, which
  // ticks them first in every pass.
  std::unique_ptr<CenterUpdates> updates;

 private:
  // Gives every table its lease back, at once.
  void release_all();
  // The state read of one table, on `pool`.
  json::Value read(const json::Value& row);
  // Waits up to `seconds` for the stop; true once stopped.
  bool wait_for_stop(double seconds);
  // Drops the table's token in clear, when held.
  void drop_token(const std::string& id) EXCLUDES(open_tokens_lock_);
  // Whether any table row has that id, and whether the selection names it.
  bool paired(const std::string& id) const REQUIRES(lock_);
  bool selected_held(const std::string& id) const REQUIRES(lock_);

  mutable platform::Mutex lock_;
  // center.json's document: the sealed tokens, the table rows, the
  // selection and the output's choices.
  json::Value data_ GUARDED_BY(lock_);

  const double pass_interval_;
  std::string control_;
  mutable platform::Mutex tokens_;
  std::string output_ GUARDED_BY(tokens_);

  // Each leased table's token: the sealed text it was opened from, and the
  // text in clear.
  struct OpenToken {
    std::string sealed;
    std::string clear;
  };
  platform::Mutex open_tokens_lock_;
  std::map<std::string, OpenToken> open_tokens_ GUARDED_BY(open_tokens_lock_);

  // Each `save` copy's number, and the number of the copy last written.
  std::uint64_t saves_ GUARDED_BY(lock_) = 0;
  platform::Mutex save_lock_;
  std::uint64_t saved_ GUARDED_BY(save_lock_) = 0;

  // A cached read is shared with the answers built from it, so a poll
  // copies no table's state while it holds the lock.
  std::map<std::string, std::pair<double, std::shared_ptr<const json::Value>>> cache_
      GUARDED_BY(lock_);
  std::set<std::string> inflight_ GUARDED_BY(lock_);
  std::map<std::string, json::Value> preparation_ GUARDED_BY(lock_);
  std::set<std::string> preparing_ GUARDED_BY(lock_);

  // Serialises additions, so two never both pass the count or duplicate
  // test, without holding the lock across their table calls.
  platform::Mutex add_lock_;

  // Made at construction; behind pointers so that Boost.Asio stays out of
  // this header.
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<boost::asio::thread_pool> warm_pool_;

  // Ends the maintenance thread, waiting at most 5 s for a pass stuck in a
  // central call, then both pools; queued work is dropped, running work
  // awaited.
  void stop_work();

  platform::Mutex stop_mutex_;
  platform::ConditionVariable stop_changed_;
  bool stopped_ GUARDED_BY(stop_mutex_) = false;
  // Last: its end waits for a pass still running, which uses every member
  // above.
  BoundedThread worker_;
};

}  // namespace zivora::center
