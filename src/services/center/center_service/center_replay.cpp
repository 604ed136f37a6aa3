// Replay commands of the control page. The table's replay service runs them;
// the Center checks the command, reads the table's state first and passes on
// the revision it read, so that the table refuses a command decided on an
// older state.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "contract/center_link/center_error.h"
#include "services/center/center_service/center.h"

namespace zivora::center {
namespace {

using json::Value;

constexpr std::array<std::string_view, 6> kCommands = {"recent", "live", "play",
                                                       "pause",  "seek", "rate"};

bool known_command(const Value& action) {
  if (!action.is_string()) return false;
  const std::string& name = action.get_ref<const std::string&>();
  for (const std::string_view command : kCommands)
    if (name == command) return true;
  return false;
}

// The seconds of a quick replay: a JSON integer from 5 to 120, 15 when the
// body names none. A boolean, a text or 15.0 is no integer.
Value replay_seconds(const Value& body) {
  if (!body.contains("value")) return 15;
  const Value& given = body["value"];
  bool in_range = false;
  if (given.is_number_unsigned())
    in_range = given.get<std::uint64_t>() >= 5 && given.get<std::uint64_t>() <= 120;
  else if (given.is_number_integer())
    in_range = given.get<std::int64_t>() >= 5 && given.get<std::int64_t>() <= 120;
  if (!in_range) throw center_link::CenterError(422, "Elige entre 5 y 120 segundos");
  return given;
}

}  // namespace

Value Center::command(const Value& body) {
  const Value id = body.contains("id") ? body["id"] : Value();
  if (!id.is_string()) throw center_link::CenterError(404, "Mesa no autorizada");
  const Value row = source(id.get<std::string>());
  require_authority("broadcast.replay.control", row);
  const std::string token = table_token(row);
  const std::string address = row.at("address").get<std::string>();
  // Read first: a table that cannot be reached fails every command.
  const Value state = upstream(address, "state", std::nullopt, token, center_link::kTableTimeout);

  const Value action = body.contains("command") ? body["command"] : Value();
  if (!known_command(action))
    throw center_link::CenterError(403, "Solo se permite controlar repeticiones");
  if (!state.is_object()) throw std::runtime_error("Estado de mesa sin objeto");

  const std::string& rid = id.get_ref<const std::string&>();
  const Value value = body.contains("value") ? body["value"] : Value();
  Value payload{{"action", action}, {"revision", state.value("revision", Value())}};
  if (action == "recent") {
    const Value seconds = replay_seconds(body);
    const std::int64_t asked = seconds.get<std::int64_t>();
    // For a table whose buffer the Center copies the Center plays every
    // quick replay from its own disk. A short one is cut here when the
    // copy, brought up to date, holds all of it up to where the recording
    // ends now; otherwise the table cuts it from what it has recorded (its
    // chunk worker may fall behind on a busy machine, and the copy's 32 MiB
    // may hold less than a minute of a sharp picture) and its clip is
    // brought here. All of that runs off this request. Until the table can
    // cut, the copy as it stands must do, or the buffer's 409 asks for
    // patience.
    if (buffer.capable(rid)) {
      const Value recording = state.value("recording", Value::object());
      const bool active = recording.is_object() && recording.value("active", Value()) == true;
      if (asked <= 60 && !active)
        throw center_link::CenterError(
            403, "Esta mesa no tiene una grabación autorizada disponible para repetir");
      if (asked <= 60 && recording.value("ready", Value()) != true) {
        buffer.start(row, asked);
      } else {
        buffer.prepare(row, token, asked);
      }
      return buffer.overlay(rid, state);
    }
    buffer.discard_replay(rid);
    payload["seconds"] = seconds;
  } else if (buffer.command(rid, action.get<std::string>(), value)) {
    return buffer.overlay(rid, state);
  }
  if (!state.contains("revision")) throw std::runtime_error("Estado de repetición sin revisión");
  if (action == "seek" || action == "rate") payload["value"] = value;
  return upstream(address, "control", payload, token, center_link::kTableTimeout);
}

}  // namespace zivora::center
