/*
 * Holds the Center's list of paired tables in a JSON document and talks to each table over
 * upstream calls that pair, prepare, read and release it. A maintenance thread posts preparations
 * to one thread pool, while states() posts reads to another and answers from the last results
 * without waiting for the network. Calls for a known table first pass source(), which finds its
 * row and checks expiry and permission. `lock_` guards the document, the result maps and the
 * in-flight sets, so rows are copied under it and network calls run after it is released. Document
 * changes made here are followed by save().
 */
#include "services/center/center_service/center.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <iostream>
#include <iterator>
#include <vector>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "contract/center_link/center_error.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/atomic_json.h"
#include "contract/transmission_contract/fault.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_service/center_session.h"

namespace zivora::center {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* kUnknownTable = "Mesa no autorizada";
constexpr std::chrono::seconds kWorkerWait{5};
constexpr const char* kExpiredTable = "El permiso de esta mesa venció. Genera otro código en ella.";

// A file that does not parse or is no object makes this throw, so the constructor ends with the
// error instead of replacing the stored pairings with a new document.
Value read_state(const fs::path& path) {
  Value data = json::parse_strict(read_file_bytes(path));
  if (!data.is_object()) throw InvalidValue("center.json no es un objeto JSON");
  return data;
}

// Takes the id as it came in a request, whatever its JSON type. A row that is no object or has no
// id matches nothing.
bool has_id(const Value& row, const Value& id) {
  const auto found = row.find("id");
  return row.is_object() && found != row.end() && *found == id;
}

// Compared as text: comparing with a JSON value would build one from `text`
// each time, and the media relay asks before every block.
bool same_text(const Value& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool has_id(const Value& row, const std::string& id) {
  const auto found = row.find("id");
  return row.is_object() && found != row.end() && same_text(*found, id);
}

// Blanks inside the text stay. For "  Mesa 1 " the first kept position is 2 and the last is 7, so
// 7 - 2 + 1 = 6 characters remain: "Mesa 1". Text made only of blanks gives an empty string, which
// add() refuses as a name.
std::string trimmed(const std::string& text) {
  constexpr const char* kBlank = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The install code as the table reads it: its text, without blanks.
std::string code_text(const Value& code) {
  // A code sent as a JSON number is taken by its digits, so 1234 and "12 34" both give "1234". The
  // range from tab to carriage return also covers line feed, vertical tab and form feed.
  std::string text = code.is_string() ? code.get<std::string>() : code.dump();
  std::erase_if(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return text;
}

// Works on its own copy of the row, so the caller's row keeps its keys. A key that the row lacks
// is passed over.
Value without(Value row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) row.erase(key);
  return row;
}

// Runs a call that goes through the media bridge: its refusals reach the
// pages as the Center's own errors, and a failure that is no refusal
// (signature, lookup, connection) as one that says the video went unchecked.
template <typename Call>
auto through_bridge(Call&& call) {
  // The order of the handlers decides the answer: a CenterError keeps its status and text, a Fault
  // hands over its own, and what is left becomes 503.
  try {
    return call();
  } catch (const center_link::CenterError&) {
    throw;
  } catch (const contract::Fault& fault) {
    throw center_link::CenterError(fault.status(), fault.message());
  } catch (const std::exception&) {
    throw center_link::CenterError(503, "No se verificó la autorización de video");
  }
}

}  // namespace

// Checks only the shape of the list: one to ten entries with no repeats. Whether each entry is a
// string that names a known table is checked afterwards in change().
Value chosen_tables(const Value& body) {
  const Value chosen = body.contains("selected") ? body["selected"] : Value();
  bool valid = chosen.is_array() && !chosen.empty() && chosen.size() <= 10;
  // The size is tested before this loop, and a failed test skips it, so a long list from a request
  // costs nothing here. Ten entries need at most 45 comparisons.
  for (std::size_t i = 0; valid && i < chosen.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) valid = valid && chosen[i] != chosen[j];
  if (!valid) throw center_link::CenterError(422, "Elige de una a diez mesas");
  return chosen;
}

std::unique_ptr<NativeSession> account_session(Center& center, const Value& profile) {
  return std::make_unique<CenterSession>(center, profile);
}

// Builds the guard's view of a row. The four identifiers must be non-empty strings, and a missing
// one throws: require_authority() turns that into a 403 and on_output() into false. The remaining
// fields may be absent and arrive as null or, for the pin, as an empty string.
accounts::TableBinding table_binding(const Value& row) {
  const auto text = [&](const char* key) {
    const auto found = row.find(key);
    if (found == row.end() || !found->is_string() || found->get<std::string>().empty())
      throw std::runtime_error("Missing central binding");
    return found->get<std::string>();
  };
  const auto field = [&](const char* key) {
    const auto found = row.find(key);
    return found == row.end() ? Value() : *found;
  };
  const Value pin = field("centralTLSPin");
  return accounts::TableBinding{text("centralTableId"),
                                text("centralInstallationId"),
                                text("centralDeviceId"),
                                text("centralBindingId"),
                                field("centralBinding"),
                                field("centralDeviceKey"),
                                pin.is_string() ? pin.get<std::string>() : std::string()};
}

// The flag gives the direction: false seals a clear value for storage, true opens a sealed one.
identity::Protector default_protector() {
  return [](std::string_view value, bool decode) { return center_protect::protect(value, decode); };
}

Center::Center(fs::path directory_, identity::Protector protector, bool active_,
               double pass_interval, const Value& profile, const SessionFactory& sessions)
    : directory(std::move(directory_)),
      path(directory / "center.json"),
      protect(std::move(protector)),
      active(active_),
      buffer(
          BufferOwner{
              directory,
              [this](const Value& row, double timeout) { return connection(row, timeout); },
              [this](const std::string& id) { source(id); },
              [this](const Value& row, const std::string& relative, const http::Headers& headers) {
                // With no media bridge the headers go out as they were given.
                CenterBridge* bridge = media_bridge();
                return bridge ? bridge->headers(row, relative, std::nullopt, headers) : headers;
              },
              [this](const Value& row) {
                // With no bridge there is no lease to ask about, so the row counts as valid, as in
                // lease_valid().
                CenterBridge* bridge = media_bridge();
                return !bridge || bridge->lease_valid(row);
              }},
          [this](const std::string& base, const std::string& path_,
                 const std::optional<Value>& body, const std::string& token,
                 double timeout) { return upstream(base, path_, body, token, timeout); }),
      pass_interval_(pass_interval),
      pool_(std::make_unique<boost::asio::thread_pool>(10)),
      warm_pool_(std::make_unique<boost::asio::thread_pool>(4)) {
  // The folder has to exist before the state file is looked for or first written in it.
  fs::create_directories(directory);
  platform::sweep_temporaries(directory);
  if (fs::exists(path)) {
    data_ = read_state(path);
  } else {
    // The document holds both tokens only in sealed form; the clear ones are opened from it
    // further down and live in memory. Saving at once lets the next start find the same tokens.
    const std::string control = protect(random_token(), false);
    const std::string output = protect(random_token(), false);
    data_ = Value{{"version", 1},
                  {"control", control},
                  {"output", output},
                  {"sources", Value::array()},
                  {"selected", Value::array()},
                  {"layout", "single"},
                  {"theme", "technology"}};
    save();
  }
  {
    // Copies of tables forgotten by an earlier run go at start.
    std::set<std::string> held;
    for (const Value& row : data_.at("sources"))
      if (row.is_object() && row.value("id", Value()).is_string())
        held.insert(row["id"].get<std::string>());
    buffer.discard_others(held);
  }
  // A new document and one read from disk take the same path here, so a sealed token that cannot
  // be opened shows at construction.
  control_ = protect(data_.at("control").get<std::string>(), true);
  output_ = protect(data_.at("output").get<std::string>(), true);
  // The session factory receives this Center, so it runs once the document is loaded and the
  // tokens are open. An empty profile leaves `native` null, and the permission checks then let
  // calls through.
  if (!profile.empty()) native = sessions(*this, profile);
  updates = std::make_unique<CenterUpdates>(directory);
  update_exit_requested = false;
  // Comes last because the worker's first pass uses `updates` and `native` without waiting for
  // them.
  if (active) start_worker();
}

// A pass that outlived the close is awaited by the end of `worker_`, which
// comes before any member that the pass uses goes.
Center::~Center() { stop_work(); }

std::string Center::control() const { return control_; }

std::string Center::output() const {
  // change() can replace this token while pages ask for it, so the copy is made under `tokens_`.
  platform::LockGuard guard(tokens_);
  return output_;
}

void Center::start_worker() {
  // A second call does nothing while the thread object is joinable, so two maintenance loops do
  // not run side by side.
  if (!worker_.joinable()) worker_ = BoundedThread([this] { maintain(); });
}

// Returns true once the stop was asked for and false when the time ran out. The predicate is
// tested before waiting, so zero seconds is a plain check and a stop set earlier returns at once.
// A spurious wake-up goes back to waiting.
bool Center::wait_for_stop(double seconds) {
  platform::UniqueLock guard(stop_mutex_);
  return stop_changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                [this]() REQUIRES(stop_mutex_) { return stopped_; });
}

// Each step of a pass has its own try block, so a failing update check or session tick does not
// keep the tables from being prepared in the same pass.
void Center::maintain() {
  while (!wait_for_stop(0)) {
    try {
      updates->tick();
    } catch (const std::exception&) {
      // The next pass tries again.
    }
    if (native) {
      try {
        native->tick();
      } catch (const std::exception&) {
        // The session reports its own failures; the next pass tries again.
      }
    }
    if (accounts::AccessGuard* guard = authority()) {
      try {
        guard->poll();
      } catch (const std::exception&) {
        // A refused refresh has blocked the guard; the session's next
        // check recovers it.
      }
    }
    try {
      Value rows;
      {
        platform::LockGuard guard(lock_);
        rows = data_.at("sources");
      }
      for (const Value& row : rows) {
        const std::string id = row.at("id").get<std::string>();
        {
          platform::LockGuard guard(lock_);
          // An id stays in `preparing_` from here until prepare() finishes. A table slower than
          // the pass interval is therefore skipped instead of gathering a queue of preparations.
          if (!preparing_.insert(id).second) continue;
        }
        boost::asio::post(*warm_pool_, [this, row] { prepare(row); });
      }
    } catch (const std::exception& error) {
      // A damaged state would stop every lease if the loop ended on it.
      std::cerr << "Mantenimiento del centro: " << error.what() << std::endl;
    }
    // The interval runs from the end of one pass to the start of the next, and a stop cuts it
    // short.
    if (wait_for_stop(pass_interval_)) break;
  }
}

// Runs on `warm_pool_` and leaves its result in `preparation_`, where public_view() picks it up.
// The given row may be old by the time a thread is free, so only its id is used and source()
// fetches the current record.
void Center::prepare(const Value& row) {
  const std::string id = row.at("id").get<std::string>();
  Value outcome{{"ok", false}, {"error", "Preparación cancelada"}};
  try {
    const Value record = source(id);
    const std::string token = table_token(record);
    // source() has already asked for the view permission; preparing a table needs this further
    // one.
    require_authority("broadcast.replay.control", record);
    const std::string address = record.at("address").get<std::string>();
    Value answer = upstream(address, "prepare", Value::object(), token, 4);
    // Only a table that announces buffer version 1 is synchronised. Another answer still counts as
    // a successful preparation, just without the buffer.
    if (answer.is_object() && answer.contains("bufferVersion") && answer["bufferVersion"] == 1)
      buffer.sync(record, token);
    outcome = Value{{"ok", true}, {"recording", std::move(answer)}};
    bool present = false;
    {
      platform::LockGuard guard(lock_);
      present = paired(id);
    }
    // Forgotten while the table answered: give back the lease just taken.
    if (!present) upstream(address, "release", Value::object(), token, center_link::kTableTimeout);
  } catch (const center_link::CenterError& error) {
    outcome = Value{{"ok", false}, {"error", error.message}};
  } catch (const std::exception&) {
    outcome = Value{{"ok", false}, {"error", "No se pudo preparar esta mesa"}};
  }
  bool present = false;
  {
    // Looks again because the table can be removed after the first look, and because the error
    // paths skip that look. A 404 from source(), for example, arrives here and still clears the
    // token and the copy.
    platform::LockGuard guard(lock_);
    present = paired(id);
  }
  // A table forgotten meanwhile keeps no copy on this laptop, nor its token.
  if (!present) {
    drop_token(id);
    try {
      buffer.discard(id);
    } catch (const std::exception&) {
      // An unreadable table folder stays; its files are ours alone.
    }
  }
  platform::LockGuard guard(lock_);
  // The result and the end of the in-flight mark go in together, after the clean-up. Clearing the
  // mark earlier would let the next pass start a second preparation of the same table beside this
  // one.
  preparation_[id] = std::move(outcome);
  preparing_.erase(id);
}

// Copies and numbers the document under `lock_`, then writes it under `save_lock_`, so readers do
// not wait for the disk. Callers must have released `lock_`.
void Center::save() {
  Value copy;
  std::uint64_t number = 0;
  {
    platform::LockGuard guard(lock_);
    copy = data_;
    number = ++saves_;
  }
  platform::LockGuard writing(save_lock_);
  // A late writer must not put an older copy over a newer one. If saves 5 and 6 are numbered in
  // that order and 6 writes first, `saved_` is 6 and save 5 returns here; its change is already
  // inside copy 6.
  if (number < saved_) return;
  identity::atomic_json(path, copy);
  // Set only after the write succeeded, so a save that threw does not make a waiting older one
  // give up.
  saved_ = number;
}

Value Center::document() const {
  platform::LockGuard guard(lock_);
  return data_;
}

// The callback runs with `lock_` held, so it should be short. The change stays in memory until a
// save() follows.
void Center::edit(const std::function<void(Value&)>& change) {
  platform::LockGuard guard(lock_);
  change(data_);
}

// The caller holds `lock_`, as prepare() does around both of its looks.
bool Center::paired(const std::string& id) const {
  for (const Value& stored : data_.at("sources"))
    if (has_id(stored, id)) return true;
  return false;
}

std::unique_ptr<center_link::TableConnection> Center::connection(const Value& row, double timeout) {
  // Permission is checked before the connection is made, so a refused row opens none. The buffer
  // gets its connections through this method too.
  require_authority("broadcast.view", row);
  return center_link::table_connection(row, timeout);
}

// Without a central session the call goes straight to the given address. With one, the address
// must belong to a paired row, whose binding then governs the connection, the headers and the
// permission checks.
Value Center::upstream(const std::string& base, const std::string& path_,
                       const std::optional<Value>& body, const std::string& token, double timeout) {
  if (!authority()) return center_link::upstream(base, path_, body, token, timeout);
  std::optional<Value> bound;
  {
    platform::LockGuard guard(lock_);
    for (const Value& row : data_.at("sources")) {
      if (row.value("address", Value()) == base) {
        bound = row;
        break;
      }
    }
  }
  // Under a central session an address outside the list cannot be called at all, so a table's row
  // has to be stored before the first call to it.
  if (!bound) throw center_link::CenterError(403, "Señal sin vínculo central");
  Value answer = through_bridge([&] {
    // The lambdas capture this row by value, so they do not depend on the lifetime of the local
    // `bound`.
    const Value row = *bound;
    center_link::HeadersFactory headers;
    // The factory stays empty when there is no bridge.
    if (media_bridge()) {
      headers = [this, row](const std::string& relative, const std::optional<Value>& sent,
                            const http::Headers& given) {
        return bridged(row, relative, sent, given);
      };
    }
    return center_link::upstream(
        base, path_, body, token, timeout,
        [this, row](double limit) { return connection(row, limit); }, headers);
  });
  // The permission can lapse while the table is answering. Asking again here keeps an answer that
  // arrives after that from being handed on.
  require_authority("broadcast.view", *bound);
  return answer;
}

CenterBridge* Center::media_bridge() const { return native ? native->center_bridge() : nullptr; }

// Non-null exactly when there is a central session, while media_bridge() may be null even then.
// Callers therefore test the two separately.
accounts::AccessGuard* Center::authority() const { return native ? &native->access() : nullptr; }

http::Headers Center::bridged(const Value& row, const std::string& relative,
                              const std::optional<Value>& body, const http::Headers& headers) {
  CenterBridge* bridge = media_bridge();
  if (!bridge) return headers;
  // Inside upstream() this is wrapped a second time; the outer wrapper passes the CenterError made
  // here on unchanged.
  return through_bridge([&] { return bridge->headers(row, relative, body, headers); });
}

bool Center::lease_valid(const Value& row, const std::string& action) {
  CenterBridge* bridge = media_bridge();
  if (!bridge) return true;
  try {
    return bridge->lease_valid(row, action);
  } catch (const std::exception&) {
    // Only the trusted clock fails here, and without it no lease holds.
    return false;
  }
}

void Center::require_authority(const std::string& permission, const std::optional<Value>& row) {
  // A Center without a central session holds every permission: its tables
  // were paired by the operator with their own install codes.
  accounts::AccessGuard* guard = authority();
  if (!guard) return;
  // These defaults answer for failures that carry no code of their own, among them a row without
  // its central binding.
  std::string code = "CENTRAL_GUARD_REJECTED";
  int status = 403;
  try {
    std::optional<accounts::TableBinding> binding;
    // Built inside the try block so that an incomplete row ends as a refusal with the fixed text
    // and not as a raw exception.
    if (row) binding = table_binding(*row);
    guard->check(permission, binding);
    return;
  } catch (const contract::Fault& fault) {
    status = fault.status();
    code = fault.code();
  } catch (const std::exception&) {
    // No status and no code: the fixed refusal below.
  }
  throw center_link::CenterError(
      status,
      code == "CLOCK_UNTRUSTED"
          ? "Revalidando la conexión segura. Reintenta en unos segundos."
          : "El permiso central no está vigente para esta mesa. Revisa Mesas y "
            "permisos.",
      code);
}

// Gives a copy of the row after three checks in order: unknown is 404, expired is 401, and a
// missing permission is whatever require_authority() raises. It takes `lock_` itself and may wait
// on the guard, so it must be called without that lock.
Value Center::source(const std::string& id) {
  std::optional<Value> found;
  {
    platform::LockGuard guard(lock_);
    for (const Value& row : data_.at("sources")) {
      if (has_id(row, id)) {
        found = row;
        break;
      }
    }
  }
  if (!found) throw center_link::CenterError(404, kUnknownTable);
  // The end moment itself already counts as expired. The opened token is dropped with it, so no
  // clear copy outlasts the pairing.
  if (found->at("expires").get<double>() <= unix_now()) {
    drop_token(id);
    throw center_link::CenterError(401, kExpiredTable);
  }
  require_authority("broadcast.view", *found);
  return std::move(*found);
}

// Keeps opened tokens by table id so that repeated reads do not unseal each time.
std::string Center::table_token(const Value& row) {
  const std::string id = row.at("id").get<std::string>();
  const std::string& sealed = row.at("token").get_ref<const std::string&>();
  {
    platform::LockGuard guard(open_tokens_lock_);
    const auto held = open_tokens_.find(id);
    // The sealed text is compared as well as the id: after a renewal under the same id, the new
    // sealed text does not match and the old clear token is not used.
    if (held != open_tokens_.end() && held->second.sealed == sealed) return held->second.clear;
  }
  // Unsealed outside the lock: it reads the key from disk.
  std::string clear = protect(sealed, true);
  platform::LockGuard guard(open_tokens_lock_);
  // Two threads may both miss and both unseal; the later one simply replaces the entry.
  open_tokens_[id] = OpenToken{sealed, clear};
  return clear;
}

void Center::drop_token(const std::string& id) {
  platform::LockGuard guard(open_tokens_lock_);
  open_tokens_.erase(id);
}

Value Center::add(const Value& body) {
  if (authority())
    throw center_link::CenterError(
        403, "Primero vincula la identidad de esta mesa con la cuenta central del Centro");
  const std::string base =
      center_link::safe_base(body.contains("address") ? body["address"] : Value());
  const Value given_name = body.contains("name") ? body["name"] : Value("");
  const std::string name = given_name.is_string() ? trimmed(given_name.get<std::string>()) : "";
  // The name is already trimmed here, so one of blanks alone is refused as empty, and a name that
  // is no string is treated the same way.
  if (name.empty() || character_count(name) > 60)
    throw center_link::CenterError(422, "Escribe un nombre para identificar la mesa");
  const std::string code = code_text(body.contains("code") ? body["code"] : Value(""));

  // Held through the whole exchange with the table, while `lock_` is taken only for short looks.
  // With nine tables stored, two additions at once would otherwise both see room and end with
  // eleven.
  platform::LockGuard adding(add_lock_);
  {
    platform::LockGuard guard(lock_);
    if (data_.at("sources").size() >= 10)
      throw center_link::CenterError(422,
                                     "El centro admite hasta diez mesas; comienza probando dos");
  }
  const Value info = upstream(base, "info");
  if (!info.is_object() || info.value("broadcastMode", Value()) != "local-pilot")
    throw center_link::CenterError(409, "Actualiza Z9Q en esa mesa para autorizar el centro");
  // Duplicates are recognised by the table's own server id and not by address, so a table reached
  // through two addresses is still one. The check precedes the pair call, so a table already
  // listed is not paired again.
  const Value server_id = info.at("serverId");
  {
    platform::LockGuard guard(lock_);
    for (const Value& row : data_.at("sources"))
      if (row.at("serverId") == server_id)
        throw center_link::CenterError(409, "Esta mesa ya está agregada");
  }
  const Value paired =
      upstream(base, "pair",
               Value{{"serverId", server_id}, {"code", code}, {"name", "Centro OBS · " + name}});
  // The id is made here and is the key for the token, cache and preparation maps. The token is
  // sealed before the row enters the document, and the returned row leaves it out.
  Value row{{"id", uuid4()},
            {"name", name},
            {"address", base},
            {"serverId", paired.at("serverId")},
            {"tableId", paired.at("tableId")},
            {"expires", paired.at("expires")},
            {"token", protect(paired.at("token").get<std::string>(), false)}};
  {
    platform::LockGuard guard(lock_);
    data_.at("sources").push_back(row);
    // The first table becomes the selection by itself; later ones leave the selection as it is.
    if (data_.at("selected").empty()) data_["selected"] = Value::array({row["id"]});
  }
  save();
  return without(std::move(row), {"token"});
}

// Stores a row that is already complete. The limit of ten and the duplicate check belong to add()
// and are not repeated here.
void Center::append_record(Value row) {
  {
    platform::LockGuard guard(lock_);
    data_.at("sources").push_back(row);
    if (data_.at("selected").empty()) data_["selected"] = Value::array({row["id"]});
  }
  save();
}

// Overwrites the named fields of a stored row and keeps the others, its id included unless it is
// among them. An unknown id returns false with nothing changed or saved.
bool Center::renew_record(const std::string& id, const Value& fields) {
  {
    platform::LockGuard guard(lock_);
    auto& sources = data_.at("sources");
    const auto row = std::find_if(sources.begin(), sources.end(),
                                  [&](const Value& source) { return has_id(source, id); });
    if (row == sources.end()) return false;
    for (const auto& [name, value] : fields.items()) (*row)[name] = value;
    // Results from before the renewal go with the row's old fields. Until the next read ends,
    // states() shows a selected table as connecting.
    cache_.erase(id);
    preparation_.erase(id);
  }
  save();
  drop_token(id);
  // The copy came over the old connection; the renewed one starts afresh.
  buffer.discard(id);
  return true;
}

Value Center::public_view() {
  // The session's view asks the guard, which may wait on a central call:
  // never while holding the Center's lock.
  const Value authority_view = native ? native->public_view() : Value();
  platform::LockGuard guard(lock_);
  Value sources = Value::array();
  for (const Value& row : data_.at("sources")) {
    // Sealed tokens and the central binding stay out of what the pages receive.
    Value entry = without(row, {"token", "centralBinding", "centralTLSCertificate"});
    const auto prepared = preparation_.find(row.at("id").get<std::string>());
    // An empty object stands for a table with no finished preparation yet.
    entry["preparation"] = prepared == preparation_.end() ? Value::object() : prepared->second;
    sources.push_back(std::move(entry));
  }
  return Value{
      {"mode", authority() ? "restricted-hybrid-qa" : "local-pilot"},
      {"centralAccountEnabled", native != nullptr},
      {"authority", authority_view},
      {"showScoreboard", data_.contains("showScoreboard") ? data_["showScoreboard"] : Value(true)},
      {"theme", data_.at("theme")},
      {"layout", data_.at("layout")},
      {"selected", data_.at("selected")},
      {"sources", std::move(sources)}};
}

bool Center::selected(const std::string& id) const {
  platform::LockGuard guard(lock_);
  return selected_held(id);
}

// For callers that already hold `lock_`, such as on_output(), which must see the selection and the
// row in one locked look.
bool Center::selected_held(const std::string& id) const {
  for (const Value& entry : data_.at("selected"))
    if (same_text(entry, id)) return true;
  return false;
}

// Answers with a plain yes or no: selected, paired, not expired and, with a guard, allowed both to
// view and to be read on the output. The guard is asked after `lock_` is released because it may
// wait.
bool Center::on_output(const std::string& id) {
  accounts::AccessGuard* guard = authority();
  std::optional<accounts::TableBinding> binding;
  {
    platform::LockGuard held(lock_);
    if (!selected_held(id)) return false;
    const Value& rows = data_.at("sources");
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const Value& source) { return has_id(source, id); });
    if (row == rows.end()) return false;
    if (row->at("expires").get<double>() > unix_now()) {
      if (!guard) return true;
      try {
        binding = table_binding(*row);
      } catch (const std::exception&) {
        // A row without its central binding holds no central permission.
        return false;
      }
    }
  }
  // Reaching this point without a binding means the row has expired: a valid row has either
  // returned already or filled the binding. A filled binding also implies that `guard` is not
  // null.
  if (!binding) {
    drop_token(id);
    return false;
  }
  try {
    guard->check("broadcast.view", binding);
    guard->check("broadcast.output.read", binding);
    return true;
  } catch (const std::exception&) {
    // Every refusal of the guard, as require_authority would raise it.
    return false;
  }
}

// The result follows the order of the sources, not that of the selection: sources A, B, C with C,
// A selected give A, C.
Value selected_sources(const Value& view) {
  Value chosen = Value::array();
  for (const Value& row : view.at("sources"))
    for (const Value& id : view.at("selected"))
      if (row.at("id") == id) {
        chosen.push_back(row);
        break;
      }
  return chosen;
}

// Answers from `cache_` and only queues reads for later, so a slow table does not hold up the
// page. Under the lock it takes shared pointers to the records and not copies of their JSON.
Value Center::states() {
  Value value = public_view();
  const Value chosen = selected_sources(value);
  // Each selected table's record: a shared read, or a record of its own.
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> shown;
  {
    platform::LockGuard guard(lock_);
    for (const Value& row : chosen) {
      const std::string id = row["id"].get<std::string>();
      const auto submit = [&]() REQUIRES(lock_) {
        // One read per table at a time: further calls add nothing until read() clears the mark.
        if (!inflight_.insert(id).second) return;
        boost::asio::post(*pool_, [this, row] { read(row); });
      };
      const auto cached = cache_.find(id);
      if (cached == cache_.end()) {
        submit();
        shown.emplace_back(id, nullptr);
        continue;
      }
      const double read_at = cached->second.first;
      // A record older than 0.5 seconds asks for a new read, and one younger than 3 seconds is
      // still shown. At 0.7 seconds the old state is shown while a read is queued; at 3.2 seconds
      // the table shows as without signal, also with a read queued.
      if (monotonic_now() - read_at > 0.5) submit();
      if (monotonic_now() - read_at < 3.0)
        shown.emplace_back(id, cached->second.second);
      else
        shown.emplace_back(id, std::make_shared<const Value>(
                                   Value{{"id", id}, {"ok", false}, {"error", "Sin señal"}}));
    }
  }
  // The buffer's lock comes after the Center's, and its overlay may delete
  // files: laid on once the Center's lock is released.
  Value states = Value::array();
  for (const auto& [id, record] : shown) {
    // A null record marks a table with no read result yet, unlike one whose result is too old.
    if (!record) {
      states.push_back(Value{{"id", id}, {"ok", false}, {"error", "Conectando mesa"}});
    } else if (record->value("ok", false) && record->contains("state")) {
      // The overlay copies the table's state once; the record's other
      // fields are a few words.
      Value entry = Value::object();
      for (const auto& [name, field] : record->items())
        if (name != "state") entry[name] = field;
      entry["state"] = buffer.overlay(id, (*record)["state"]);
      states.push_back(std::move(entry));
    } else {
      states.push_back(*record);
    }
  }
  value["states"] = std::move(states);
  return value;
}

// Runs on `pool_` for states(). Failures become records with a text for the page, so they are
// cached like good answers and tried again after the same half second.
Value Center::read(const Value& row) {
  const std::string id = row.at("id").get<std::string>();
  Value outcome;
  try {
    const Value record = source(id);
    const std::string token = table_token(record);
    outcome = Value{{"id", id},
                    {"ok", true},
                    {"state", upstream(record.at("address").get<std::string>(), "state",
                                       std::nullopt, token, 2)}};
  } catch (const center_link::CenterError& error) {
    outcome = Value{{"id", id}, {"ok", false}, {"error", error.message}};
  } catch (const OsError&) {
    outcome = Value{{"id", id},
                    {"ok", false},
                    {"error", "No se pudo abrir el permiso protegido de esta cuenta"}};
  } catch (const std::exception&) {
    outcome = Value{{"id", id}, {"ok", false}, {"error", "No se pudo consultar la mesa"}};
  }
  platform::LockGuard guard(lock_);
  // The time is taken when the read ends, so its own duration does not age the record. Storing the
  // result and clearing the mark in one locked step keeps states() from queueing a read between
  // the two.
  cache_[id] = {monotonic_now(), std::make_shared<const Value>(outcome)};
  inflight_.erase(id);
  return outcome;
}

// Called by both close() and the destructor. The flag is set under the mutex so that a worker
// about to wait cannot miss the notification.
void Center::stop_work() {
  {
    platform::LockGuard guard(stop_mutex_);
    stopped_ = true;
  }
  stop_changed_.notify_all();
  // A pass may be inside a central call (the session's tick, the guard's
  // poll); the shutdown goes on without it after the wait.
  worker_.join_within(kWorkerWait);
  // The worker is stopped before this pool because it posts to it. stop() abandons queued tasks,
  // and join() then waits for those already running.
  warm_pool_->stop();
  warm_pool_->join();
  pool_->stop();
  pool_->join();
}

// The order matters: background work ends first, so no preparation takes a lease after the
// release, and the session closes last because the release calls still need its guard and bridge.
void Center::close() {
  stop_work();
  buffer.close();
  if (active) release_all();
  if (native) native->close();
}

void Center::release_all() {
  Value rows;
  {
    platform::LockGuard guard(lock_);
    rows = data_.at("sources");
  }
  // `pool_` is already stopped when close() gets here, so the releases need a pool of their own.
  // Ten at once keep one silent table from delaying the others, and join() waits until all have
  // ended.
  boost::asio::thread_pool releases(10);
  for (const Value& row : rows) boost::asio::post(releases, [this, row] { release(row); });
  releases.join();
}

void Center::release(const Value& row) {
  try {
    const std::string token = table_token(row);
    // The opened copy leaves the shared map at once; the local one serves for this last call.
    drop_token(row.at("id").get<std::string>());
    upstream(row.at("address").get<std::string>(), "release", Value::object(), token,
             center_link::kTableTimeout);
  } catch (const std::exception&) {
    // The table's lease runs out by itself.
  }
}

// Applies one action from the pages: permission checks and sealing first, then the edit under
// `lock_`, then the save and the clean-up. In the locked part each refusal is thrown before its
// branch assigns anything, so a refused action leaves the document as it was.
Value Center::change(const Value& body) {
  const Value action = body.contains("action") ? body["action"] : Value();
  if (action == "select") require_authority("broadcast.tables.select");
  if (action == "scoreboard") require_authority("broadcast.layout.control");
  const Value id = body.contains("id") ? body["id"] : Value();
  std::optional<Value> forgotten;
  // The row is copied while it is still listed, because its address and sealed token are needed
  // after the removal.
  if (action == "forget" && active && id.is_string()) {
    try {
      forgotten = source(id.get<std::string>());
    } catch (const center_link::CenterError&) {
      // An unknown or expired table is forgotten without a call.
    }
  }
  if (action == "select") {
    // Each table's central permission is asked without the Center's lock: the
    // guard may be waiting on the central authority.
    const Value chosen = chosen_tables(body);
    for (const Value& entry : chosen) {
      if (!entry.is_string()) throw center_link::CenterError(404, kUnknownTable);
      // Called for its checks alone: an unknown, expired or forbidden table throws, and the whole
      // selection is refused.
      source(entry.get<std::string>());
    }
  }
  // A new output token is sealed before the lock: sealing reads the key.
  std::optional<std::pair<std::string, std::string>> new_output;
  if (action == "revoke-output") {
    std::string token = random_token();
    std::string sealed = protect(token, false);
    new_output.emplace(std::move(token), std::move(sealed));
  }
  {
    platform::LockGuard guard(lock_);
    if (action == "select") {
      const Value chosen = body.at("selected");
      // A table forgotten meanwhile is not selected.
      for (const Value& entry : chosen) {
        bool present = false;
        for (const Value& row : data_.at("sources")) present = present || has_id(row, entry);
        if (!present) throw center_link::CenterError(404, kUnknownTable);
      }
      data_["selected"] = chosen;
      // One table fills the screen alone; two to ten share a grid.
      data_["layout"] = chosen.size() == 1 ? "single" : "grid";
    } else if (action == "forget") {
      // An unknown id removes nothing and is no error, so forgetting the same table twice gives
      // the same result.
      Value kept = Value::array();
      for (const Value& row : data_.at("sources"))
        if (!has_id(row, id)) kept.push_back(row);
      data_["sources"] = std::move(kept);
      Value selected = Value::array();
      for (const Value& entry : data_.at("selected"))
        if (entry != id) selected.push_back(entry);
      data_["selected"] = std::move(selected);
    } else if (action == "theme") {
      const Value theme = body.contains("theme") ? body["theme"] : Value();
      if (theme != "technology" && theme != "club" && theme != "modern")
        throw center_link::CenterError(422, "Aspecto inválido");
      data_["theme"] = theme;
    } else if (action == "scoreboard") {
      const Value visible = body.contains("visible") ? body["visible"] : Value();
      if (!visible.is_boolean())
        throw center_link::CenterError(422, "Elige mostrar u ocultar los marcadores");
      data_["showScoreboard"] = visible;
    } else if (new_output) {
      // The sealed form goes to the document and the clear one to memory. `tokens_` is taken
      // inside `lock_`, and that order has to hold wherever both are needed.
      data_["output"] = new_output->second;
      platform::LockGuard tokens(tokens_);
      output_ = new_output->first;
    } else {
      throw center_link::CenterError(422, "Acción no disponible");
    }
  }
  // Runs after the locked block because save() takes `lock_` itself.
  save();
  if (action == "forget" && id.is_string()) {
    drop_token(id.get<std::string>());
    try {
      // The removal is already on disk, so a copy that cannot be deleted is logged and the table
      // stays forgotten.
      buffer.discard(id.get<std::string>());
    } catch (const std::exception&) {
      log_current_exception("Copia de la mesa olvidada");
    }
  }
  // Released once the row is gone: a preparation that renews the lease
  // meanwhile finds its table removed and releases it again itself. The
  // table is forgotten whatever the release meets: a silent or refusing
  // table, a token sealed for another account, an answer of no known form.
  if (forgotten) {
    try {
      const std::string token = table_token(*forgotten);
      upstream(forgotten->at("address").get<std::string>(), "release", Value::object(), token,
               center_link::kTableTimeout);
    } catch (const std::exception&) {
      log_current_exception("Liberación de la mesa olvidada");
    }
  }
  return public_view();
}

}  // namespace zivora::center
