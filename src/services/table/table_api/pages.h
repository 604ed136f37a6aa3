#pragma once
// The pages, scripts, styles and images that the table server serves from
// the `web` folder of the program folder, and the table page itself.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zivora::table_api {

class RequestHandler;

// The table page ("/" and "/mesa"): `web/table.html` with the gateway port on
// its root element, so that its scripts can reach the table screens' routes.
// In desktop mode a GET from the local panel also makes the browser the
// table's touch monitor: the answer sets the monitor's display cookie unless
// the browser already holds it for the configured table.
void table_page(RequestHandler& handler, const std::filesystem::path& root,
                std::string_view method);

// The business page ("/negocio"): `web/business.html`, whose root element
// carries, in an edition without the owner's business binding, the refusal
// its routes would give (data-unavailable), so that the page shows that
// line alone and asks them nothing.
void business_page(RequestHandler& handler, const std::filesystem::path& root,
                   std::string_view method);

}  // namespace zivora::table_api
