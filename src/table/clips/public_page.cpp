// The public side of a share link, opened on a phone without any other
// credential: the page "Tus jugadas", the link's QR image and the clip
// files. Every request resolves the link anew, so an expired or revoked
// link stops working at once.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/api_error.h"
#include "common/html_text.h"
#include "platform/errors.h"
#include "table/clips/clip_service.h"
#include "table/clips/qr_svg.h"
#include "table/store/store_core.h"

namespace zivora::clips {

namespace {

// The page's head and the start of its body, `heading` (plain text) its
// title and its first heading. The table's look comes from
// theme.css and theme.js, which asks the table for its theme through
// page-common.js: a dead link's page is drawn in it too.
std::string page_start(std::string_view heading) {
  return "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
         html_escaped(heading) +
         " · Korvane Zivora Z9Q</title><link rel=\"icon\" href=\"/app-icon.png\">"
         "<link rel=\"stylesheet\" href=\"/theme.css\">"
         "<script src=\"/page-common.js\" defer></script><script src=\"/theme.js\" defer></script>"
         "<style>body{font:16px var(--font);background:var(--background);color:var(--text);"
         "max-width:760px;margin:30px auto;padding:20px}"
         "video{width:100%;border-radius:10px;background:#000}"
         "article{padding:20px;background:var(--surface);border:1px solid var(--surface-line);"
         "margin:20px 0;border-radius:12px}a{color:var(--accent)}h2{font-size:18px}</style>"
         "<main><h1>" +
         html_escaped(heading) + "</h1>";
}
constexpr std::string_view kPageTail = "</main></html>";
constexpr std::string_view kPageIntro =
    "<p>Descarga tus clips antes de que venza el enlace. Si la partida continúa, vuelve a "
    "cargar para ver nuevas jugadas.</p>";
constexpr std::string_view kNoClips =
    "<p>Todavía no hay clips listos. Actualiza esta página después de guardar tus jugadas.</p>";
// What a player whose link no longer opens does: the table's screen makes a
// new clip and shows its code.
constexpr std::string_view kNewCode =
    "Pide un código nuevo en la mesa: en su pantalla toca «Clip de los últimos segundos» y "
    "escanea con tu celular el código QR que aparece.";

// The values placed in the card need no escaping: digits, a comma, and a
// path made of a stored token (URL-safe base64) and a clip id (hexadecimal
// digits and "-"). The length has one decimal, with the comma a Spanish
// page writes.
std::string card(std::size_t number, double seconds, const std::string& clip_path) {
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.1f", seconds);
  std::replace(duration, duration + std::strlen(duration), '.', ',');
  return "<article><h2>Jugada " + std::to_string(number) + " · " + duration +
         " s</h2><video controls playsinline preload=\"metadata\" src=\"" + clip_path +
         "\"></video><p><a download href=\"" + clip_path +
         "?download=1\">Descargar MP4</a></p></article>";
}

}  // namespace

void ClipService::public_answer(ShareResponder& responder, std::string_view method,
                                const std::vector<std::string>& parts) {
  try {
    share_answer(responder, method, parts);
  } catch (const ApiError& refusal) {
    if (!responder.asks_for_page()) throw;
    const std::string page = page_start(refusal.message()) + "<p>" + std::string(kNewCode) +
                             "</p>" + std::string(kPageTail);
    responder.raw(refusal.status(), page, "text/html; charset=utf-8", method);
  }
}

void ClipService::share_answer(ShareResponder& responder, std::string_view method,
                               const std::vector<std::string>& parts) {
  if (parts.size() != 2 && parts.size() != 3) throw ApiError(404, "Enlace no disponible");
  const std::string& token = parts[1];
  const ResolvedLink link = resolve(token);

  if (parts.size() == 3 && parts[2] == "qr.svg") {
    responder.raw(200, qr_svg(base() + "/s/" + token), "image/svg+xml", method);
    return;
  }

  if (parts.size() == 3) {
    const std::string& name = parts[2];
    constexpr std::string_view kSuffix = ".mp4";
    const std::string cid = name.ends_with(kSuffix) ? name.substr(0, name.size() - 4) : "";
    bool listed = false;
    for (const json::Value& clip : link.clips) listed = listed || clip.at("id") == cid;
    if (!is_clip_id(cid) || !listed) throw ApiError(404, "Clip no disponible en este enlace");

    const std::string download =
        responder.target().ends_with("?download=1") ? "jugada-" + cid.substr(0, 8) + ".mp4" : "";
    responder.file(available_clip_file(store, cid), "video/mp4", method, download);
    return;
  }

  std::string page = page_start("Tus jugadas") + std::string(kPageIntro);
  if (link.clips.empty()) page += kNoClips;
  std::size_t number = 0;
  for (const json::Value& clip : link.clips) {
    page += card(++number, clip.at("end").get<double>() - clip.at("start").get<double>(),
                 "/s/" + token + "/" + clip.at("id").get<std::string>() + ".mp4");
  }
  page += kPageTail;
  responder.raw(200, page, "text/html; charset=utf-8", method);
}

}  // namespace zivora::clips
