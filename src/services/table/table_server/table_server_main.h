#pragma once
// The entry of the "recorder" service, the table server: makes sure a usable
// configuration exists, builds the main listener and the Store, opens the LAN
// listeners, prints its banner, serves until told to stop (the console
// interrupt, SIGTERM, or a stop request from a route) and then runs the
// orderly shutdown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "services/table/table_server/server_frame.h"
#include "services/table/table_server/shutdown.h"

namespace zivora::table_server {

// Reads its options from the command line the entry point left; ends the
// process only by throwing ExitRequest (usage: status 2) or ConfigRefusal (a
// configuration it cannot run under, the token included: status 1).
void main();

struct Options {
  std::optional<std::filesystem::path> config;
  bool list_cameras = false;
  bool evaluate_encoders = false;
};
// Parses the service's options (the program path first); throws ExitRequest
// with status 2 after the usage message for anything else.
Options parse_options(const std::vector<std::string>& arguments);

// Writes a first configuration from the example file with a fresh token, in
// the example's key order. The folder must exist.
void write_first_config(const std::filesystem::path& config_path,
                        const std::filesystem::path& example_path);

// The Center link's HTTPS on 127.0.0.1 at `transmissionTlsPort` (18867 when
// absent), when the link's profile keeps it there (`loopbackOnly` true);
// sets the Store's transmission_address. Any failure ends the start-up.
void open_transmission_local(const json::Value& config, TableServer& server,
                             StartedServices& started);
// The managed LAN listeners when the table's own host is loopback and the
// network is managed (plain HTTP, and HTTPS of the Center link unless it
// stays on 127.0.0.1), else the fixed `lanHost` listener.
void open_lan_listeners(const json::Value& config, TableServer& server, StartedServices& started);

// "Korvane Zivora Z9Q: http://<host>:<port> · DEMOSTRACIÓN" (or "CÁMARA").
std::string banner(const json::Value& config, std::uint16_t port);

}  // namespace zivora::table_server
