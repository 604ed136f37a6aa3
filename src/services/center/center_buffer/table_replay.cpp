// A quick replay that the table cuts, when the Center's copy does not hold
// the seconds asked up to now: the table is asked as the control page would
// ask it, its replay followed until it ends, and its clip brought into a job
// folder of the Center's. The output then loads it from here, waiting for it
// as for a replay cut from the copy, however slow the table's link: played
// from the table, the clip's time would run out while it still travels.
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "contract/center_link/center_error.h"
#include "services/center/center_buffer/buffer_names.h"
#include "services/center/center_buffer/center_buffer.h"
#include "services/center/center_buffer/table_file.h"

namespace zivora::center {
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr double kControlTimeout = 12.0;
constexpr double kStateTimeout = 2.0;
constexpr auto kFollowPause = std::chrono::milliseconds(500);
// Beyond the table's own bound on a replay (its clip's export and its
// compatible copy).
constexpr double kTableReplayLimit = 180.0;
// How long the table may leave its state unanswered while its replay is
// made.
constexpr double kTableSilence = 30.0;
constexpr std::uintmax_t kMaxClipBytes = 268435456;
constexpr std::size_t kBlock = 65536;

constexpr const char* kNoClip = "La mesa terminó la repetición sin clip. Vuelve a intentar.";
constexpr const char* kTooSlow = "La mesa no terminó la repetición a tiempo. Vuelve a intentar.";
constexpr const char* kNotFetched =
    "No se pudo traer la repetición de la mesa. Revisa su red y vuelve a intentar.";
constexpr const char* kClipLeaseEnded =
    "La autorización de la mesa venció mientras llegaba la repetición";

// A Content-Length of decimal digits within the clip's bound; nothing for
// any other.
std::optional<std::uintmax_t> clip_length(const std::string& text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::uintmax_t length = std::stoull(text);
  if (length > kMaxClipBytes) return std::nullopt;
  return length;
}

bool starts_as_webm(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4);
}

// A state of the table's replay that came after `asked` (the table's answer
// to the command), by its revision; any state when the answer has none.
bool later(const Value& state, const Value& asked) {
  const Value before = asked.is_object() ? asked.value("revision", Value()) : Value();
  const Value now = state.value("revision", Value());
  if (!before.is_number_integer()) return true;
  return now.is_number_integer() && now.get<std::int64_t>() > before.get<std::int64_t>();
}

// The clip's length as the table gives it, else the seconds asked.
double clip_duration(const Value& state, std::int64_t seconds) {
  const Value given = state.value("duration", Value());
  if (given.is_number() && std::isfinite(given.get<double>()) && given.get<double>() > 0 &&
      given.get<double>() <= 130)
    return given.get<double>();
  return static_cast<double>(seconds);
}

}  // namespace

void CenterBuffer::cut_by_table(const Value& row, const std::string& token, std::int64_t seconds,
                                std::uint64_t revision) {
  const std::string rid = row.at("id").get<std::string>();
  const std::string address = row.at("address").get<std::string>();
  // Read again: the revision read for the command may be old by now.
  const Value state = json_(address, "state", std::nullopt, token, kControlTimeout);
  // Nothing reaches the table for a replay overtaken meanwhile, nor once
  // the Center closes.
  if (!still_current(rid, revision)) return;
  if (!state.is_object() || !state.contains("revision"))
    throw std::runtime_error("Estado de repetición sin revisión");
  const Value asked =
      json_(address, "control",
            Value{{"action", "recent"}, {"revision", state["revision"]}, {"seconds", seconds}},
            token, kControlTimeout);
  const std::optional<Value> ended = table_replay_end(rid, revision, address, token, asked);
  if (!ended) return;
  const Value cid = ended->value("clipId", Value());
  if (ended->value("mode", Value()) != "clip" || !cid.is_string() ||
      !uuid_text(cid.get<std::string>())) {
    const Value error = ended->value("error", Value());
    end_without_clip(rid, revision,
                     error.is_string() && !error.get<std::string>().empty()
                         ? error.get<std::string>()
                         : std::string(kNoClip));
    return;
  }

  fs::path folder;
  {
    platform::LockGuard guard(lock_);
    if (!current(rid, revision)) return;
    folder = open_job(rid);
  }
  const fs::path clip = folder / (cid.get<std::string>() + ".webm");
  try {
    if (fetch_clip(row, token, cid.get<std::string>(), clip, revision)) {
      platform::LockGuard guard(lock_);
      publish(rid, revision, clip, cid.get<std::string>(), clip_duration(*ended, seconds));
    }
  } catch (const center_link::CenterError& refusal) {
    end_without_clip(rid, revision, refusal.message);
  } catch (const std::exception&) {
    end_without_clip(rid, revision, kNotFetched);
  }
  end_job(rid, folder);
}

std::optional<Value> CenterBuffer::table_replay_end(const std::string& rid, std::uint64_t revision,
                                                    const std::string& address,
                                                    const std::string& token, const Value& asked) {
  const double deadline = monotonic_now() + kTableReplayLimit;
  double answered = monotonic_now();
  for (;;) {
    std::this_thread::sleep_for(kFollowPause);
    if (!still_current(rid, revision)) return std::nullopt;
    if (monotonic_now() >= deadline) throw center_link::CenterError(504, kTooSlow);
    try {
      const Value state = json_(address, "state", std::nullopt, token, kStateTimeout);
      answered = monotonic_now();
      if (state.is_object() && state.value("busy", Value()) != true && later(state, asked))
        return state;
    } catch (const center_link::CenterError&) {
      // A busy table may miss a read or two while it makes the clip.
      if (monotonic_now() - answered >= kTableSilence) throw;
    }
  }
}

bool CenterBuffer::fetch_clip(const Value& row, const std::string& token, const std::string& cid,
                              const fs::path& file, std::uint64_t revision) {
  const std::string rid = row.at("id").get<std::string>();
  TableFile clip(owner_, row, token, "clip/" + cid + ".webm", center_link::kTableTimeout);
  center_link::TableConnection& connection = clip.connection();
  const center_link::TableHead head = connection.open("GET", clip.path(), clip.headers());
  const std::optional<std::string> announced = head.headers.get("Content-Length");
  const std::optional<std::uintmax_t> length =
      announced ? clip_length(*announced) : std::optional<std::uintmax_t>();
  if (head.status != 200 || (announced && !length))
    throw center_link::CenterError(502, kNotFetched);

  // At the link's pace: each block within the connection's bound.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::uintmax_t total = 0;
  std::string first;
  for (std::string block = connection.read(kBlock); !block.empty();
       block = connection.read(kBlock)) {
    if (!still_current(rid, revision)) return false;
    total += block.size();
    if (total > kMaxClipBytes) throw center_link::CenterError(502, kNotFetched);
    if (first.size() < 4) first += block.substr(0, 4);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  if (!out || !starts_as_webm(first) || (length && total != *length))
    throw center_link::CenterError(502, kNotFetched);
  if (owner_.source) owner_.source(rid);
  // The table's channel may have ended while the clip travelled.
  if (owner_.lease_valid && !owner_.lease_valid(row))
    throw center_link::CenterError(403, kClipLeaseEnded);
  return true;
}

}  // namespace zivora::center
