#pragma once
// The gateway's request handler, one per request on the request's own
// thread. Order of decisions: a request naming Host or Origin twice is
// refused; flag assets and the public files are answered from the `web`
// folder; a configuration path passes only as a local configuration
// request; every other path goes where the allow-list says, or nowhere.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "services/table_screens/gateway.h"
#include "services/table_screens/gateway_access_log.h"
#include "services/table_screens/gateway_routes.h"

namespace zivora::table_screens {

// The status-line text of a path that no table screen may reach.
inline constexpr std::string_view kNotForScreens = "Ruta no disponible en pantalla de mesa";
// The status-line text of a target that did not answer.
inline constexpr std::string_view kUnavailable = "Servicio Korvane Zivora Z9Q no disponible";

// One exchange with the table server or the replay service.
class TargetConnection;

// The standard error answer: an HTML page naming the status and `reason`
// (the status's own phrase when empty), the reason on the status line too.
// False when the client has gone.
bool send_standard_error(http::Response& response, int status, std::string_view reason = {});

class Handler {
 public:
  Handler(const ServerAttributes& server, AccessLog& access_log, http::Request& request,
          http::Response& response)
      : server_(server), access_log_(access_log), request_(request), response_(response) {}

  void dispatch();

  bool local_configuration() const;
  // 403 with {"error": "Configura los juegos desde la mini PC de esta mesa."}.
  void configuration_error();

 private:
  // The standard error answer: an HTML page, the reason on the status line.
  void send_error(int status, std::string_view reason = {});
  // 503 for a target that gave no answer; `cause` goes to the log, since the
  // answer names none.
  void send_unavailable(std::string_view cause);
  // A file of the `web` folder, or no answer at all when it cannot be read.
  void send_file(const std::filesystem::path& file, std::string_view content_type, bool nosniff);
  void send(int status, const http::Headers& headers, std::string_view body,
            std::string_view reason = {});

  // Passes the request to its target and its answer back (gateway_forwarding.cpp).
  void forward(Target target, bool local);
  // The screen's whole body, if any, for forwarding (a chunked one
  // decoded); nothing when the request ended here, refused.
  std::optional<std::string> read_forwarded_body(std::size_t limit);
  // Sends the target's answer on, whole or as it arrives, and logs it once
  // it has ended (gateway_forwarding.cpp).
  void relay_answer(TargetConnection& target);

  const ServerAttributes& server_;
  AccessLog& access_log_;
  http::Request& request_;
  http::Response& response_;
};

}  // namespace zivora::table_screens
