// The clip routes from outside: requests over loopback to a table server
// whose recorded session is exported by the real ffmpeg, shared, and opened
// as a phone would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "clips/clip_fixture.h"
#include "platform/process.h"
#include "table/capture/broadcast.h"
#include "table/clips/clip_service.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// The text of a QR image, read back by a decoder from its PNG rendering.
std::string decode_qr(const TempDir& temp, const std::string& svg) {
  // The file names are fixed, so a second call with the same folder overwrites the images of the
  // first.
  write_file(temp / "qr.svg", svg);
  // The decoder reads pixels, so the SVG is first drawn as a PNG.
  const auto png =
      platform::run({"rsvg-convert", "-o", (temp / "qr.png").string(), (temp / "qr.svg").string()},
                    std::chrono::seconds(30));
  EXPECT_EQ(png.exit_code, 0) << png.stderr_tail;
  // The raw option leaves out the code type that zbarimg otherwise puts before the text. The
  // newline it prints after the text is removed below, so that the result can be compared with an
  // address.
  const auto decoded = platform::run({"zbarimg", "--raw", "-q", (temp / "qr.png").string()},
                                     std::chrono::seconds(30));
  EXPECT_EQ(decoded.exit_code, 0) << decoded.stderr_tail;
  std::string text = decoded.stdout_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Holds a table server for one test and the requests made to it. post() acts as the panel and
// sends the credential, while get() sends none unless the caller adds it, which is how a phone
// with a link arrives.
class ClipRoutesTest : public ::testing::Test {
 protected:
  // The expected share and media addresses in these tests are built from this host and port.
  ClipRoutesTest() : table({{"host", "127.0.0.1"}, {"port", 8765}}) {}

  // Without a key the header is left out altogether, which is the case that the export route
  // refuses.
  RawAnswer post(const std::string& target, const std::string& body,
                 std::optional<std::string> key = std::nullopt) {
    http::Headers headers = table.bearer();
    headers.add("Content-Type", "application/json");
    if (key) headers.add("Idempotency-Key", *key);
    return table.send({.method = "POST", .target = target, .headers = headers, .body = body});
  }
  RawAnswer get(const std::string& target, http::Headers headers = {},
                const std::string& method = "GET") {
    return table.send({.method = method, .target = target, .headers = headers});
  }
  std::string token_of(const RawAnswer& answer) {
    const std::string url = answer.json().at("url");
    return url.substr(url.find("/s/") + 3);
  }
  // Exports 6 s to 18 s of a new session and shares the clip.
  std::pair<std::string, std::string> shared_clip() {
    const std::string sid = add_session(table.store());
    // The 12 seconds stay below the 15 that an ordinary clip may last and inside the 24 that are
    // recorded.
    const RawAnswer created =
        post("/api/v1/sessions/" + sid + "/clips", R"({"start": 6, "end": 18})", "jugada-1");
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string cid = created.json().at("id");
    // The export request can answer while the clip is still being made, and a clip that is not
    // ready cannot be shared, so the wait has to come before the share request.
    EXPECT_EQ(finished_clip(table.store(), cid).at("status"), "ready");
    const RawAnswer shared = post("/api/v1/clips/" + cid + "/share", "{}");
    EXPECT_EQ(shared.status, 200) << shared.body;
    return {cid, token_of(shared)};
  }

  TableFixture table;
  TempDir temp;
};

// Error output is captured from before the link is made until the last request, so the closing
// check for the token covers the whole exchange.
TEST_F(ClipRoutesTest, ExportedClipReachesThePhoneThroughItsLink) {
  ::testing::internal::CaptureStderr();
  const auto [cid, token] = shared_clip();
  const std::string clip_path = "/s/" + token + "/" + cid + ".mp4";

  // A trailing slash and an unrelated query still lead to the page.
  const RawAnswer page = get("/s/" + token + "/?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.value("Cache-Control"), "no-store");
  // The address itself holds the token, so the browser must not pass it on as the referrer of a
  // request made from this page.
  EXPECT_EQ(page.headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(page.body.starts_with("<!doctype html><html lang=\"es\"><meta charset=\"utf-8\">"));
  // The length is 18 − 6 = 12 seconds, written with a decimal comma. The player and the download
  // link use the same path and differ in the query alone.
  EXPECT_NE(page.body.find("<article><h2>Jugada 1 · 12,0 s</h2><video controls playsinline "
                           "preload=\"metadata\" src=\"" +
                           clip_path + "\"></video><p><a download href=\"" + clip_path +
                           "?download=1\">Descargar MP4</a></p></article>"),
            std::string::npos);
  // The table's theme, which theme.js asks for through page-common.js.
  const std::size_t common = page.body.find("<script src=\"/page-common.js\" defer></script>");
  const std::size_t theme = page.body.find("<script src=\"/theme.js\" defer></script>");
  EXPECT_NE(common, std::string::npos);
  EXPECT_NE(theme, std::string::npos);
  // Deferred scripts run in the order they have in the document, so page-common.js must come
  // first. The two checks for npos are needed as well: a missing theme.js would give the largest
  // possible position and pass this comparison.
  EXPECT_LT(common, theme);
  EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"/theme.css\">"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</main></html>"));

  const RawAnswer qr = get("/s/" + token + "/qr.svg?x=1");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.headers.value("Content-Type"), "image/svg+xml");
  // The code holds the address of the page, not that of the image, and takes over nothing from the
  // query of this request.
  EXPECT_EQ(decode_qr(temp, qr.body), "http://127.0.0.1:8765/s/" + token);

  const RawAnswer download = get(clip_path + "?download=1");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.value("Content-Type"), "video/mp4");
  EXPECT_EQ(download.headers.value("Content-Disposition"),
            "attachment; filename=\"jugada-" + cid.substr(0, 8) + ".mp4\"");
  // The downloaded bytes are probed as a file, which shows that the body is a playable video and
  // not merely labelled as one.
  write_file(temp / "descarga.mp4", download.body);
  EXPECT_EQ(probe(temp / "descarga.mp4").codec, "h264");

  // The query must be exactly download=1. Another parameter before or after it leaves the clip to
  // be played in the browser.
  for (const char* query : {"", "?download=1&x=2", "?x=1&download=1"}) {
    EXPECT_FALSE(get(clip_path + query).headers.contains("Content-Disposition")) << query;
  }
  // Both ends of a byte range are included, so 0-99 is 100 bytes. Video players use such requests
  // to seek.
  const RawAnswer range = get(clip_path, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body.size(), 100u);

  // HEAD answers the same headers without a body.
  for (const std::string& target : {"/s/" + token, "/s/" + token + "/qr.svg", clip_path}) {
    const RawAnswer full = get(target);
    const RawAnswer head = get(target, {}, "HEAD");
    EXPECT_EQ(head.status, 200) << target;
    // The length must be that of the full answer, although no body follows it.
    EXPECT_EQ(head.headers.value("Content-Length"), full.headers.value("Content-Length"));
    EXPECT_TRUE(head.body.empty()) << target;
  }
  // The link token never reaches the server's output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find(token), std::string::npos);
}

TEST_F(ClipRoutesTest, SharePathsRefuseWhatTheLinkDoesNotOpen) {
  // The session has rows but no recorded parts, and no clip file is written, so a refusal can be
  // traced to the row, the link or the missing file.
  const std::string sid = add_session(table.store(), false);
  const std::string ready = add_clip(table.store(), sid, 0, 15, "ready");
  const std::string exporting = add_clip(table.store(), sid, 15, 20, "exporting");
  // A session link opens the ready clips of the session, so the exporting one has a valid token in
  // its path and is still refused.
  const std::string token = token_of(post("/api/v1/sessions/" + sid + "/share", "{}"));

  // The clip's file is missing from disk.
  const RawAnswer page = get("/s/" + token);
  // The page is built from the database rows: the ready clip is listed with its 15 seconds even
  // though its file is absent, and the exporting clip gets no second entry.
  EXPECT_NE(page.body.find("<h2>Jugada 1 · 15,0 s</h2>"), std::string::npos);
  EXPECT_EQ(page.body.find("Jugada 2"), std::string::npos);

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // The messages tell the stages apart. A path of the wrong shape is no link, a name that is
  // neither the QR image nor an open clip is not in this link, an open clip without its file is
  // unavailable, and an unknown token is expired or unavailable. Names are compared with their
  // case, so QR.SVG is not the image.
  const std::vector<Case> cases = {
      {"/s/", 404, "Enlace no disponible"},
      {"/s/" + token + "/a/b", 404, "Enlace no disponible"},
      {"/s/" + token + "/QR.SVG", 404, "Clip no disponible en este enlace"},
      {"/s/" + token + "/" + ready, 404, "Clip no disponible en este enlace"},
      {"/s/" + token + "/" + exporting + ".mp4", 404, "Clip no disponible en este enlace"},
      {"/s/" + token + "/" + ready + ".mp4", 404, "Clip no disponible"},
      {"/s/nunca-emitido", 404, "Enlace vencido o no disponible"},
  };
  for (const Case& c : cases) {
    // The same address is asked for twice: without an Accept header the refusal is JSON, and with
    // text/html it is a page. The status must be the same in both.
    const RawAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.json().at("error"), c.message) << c.target;
    // A phone that opened the address reads the refusal in the table's
    // look, with how to get a new code.
    const RawAnswer page = get(c.target, {{"Accept", "text/html,*/*;q=0.8"}});
    EXPECT_EQ(page.status, c.status) << c.target;
    EXPECT_EQ(page.headers.value("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_NE(page.body.find("<script src=\"/theme.js\" defer></script>"), std::string::npos)
        << c.target;
    EXPECT_NE(page.body.find("<title>" + c.message + " · Korvane Zivora Z9Q</title>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<h1>" + c.message + "</h1><p>Pide un código nuevo en la mesa"),
              std::string::npos)
        << page.body;
  }

  // Revoked, the link opens nothing at all.
  table.store().db([](sqlite::Connection& db) { db.execute("UPDATE shares SET revoked=1"); });
  // The clip's address was refused above for its missing file and now gets the message of the
  // link, so the token is checked before the clip.
  for (const std::string& target :
       {"/s/" + token, "/s/" + token + "/qr.svg", "/s/" + token + "/" + ready + ".mp4"}) {
    const RawAnswer answer = get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.json().at("error"), "Enlace vencido o no disponible") << target;
  }
}

TEST_F(ClipRoutesTest, ExportRoutesAnswerTheServicesRefusals) {
  // This session has the real 24 seconds of recording. The first case asks for a permitted length
  // of 10 seconds and fails because it ends at 30, beyond the recording.
  const std::string sid = add_session(table.store());
  const std::string clips = "/api/v1/sessions/" + sid + "/clips";
  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> key;
    int status;
    std::string message;
  };
  // The last case shows what the flag's type decides: the text "true" does not count as the flag,
  // so 20 seconds are measured against the limit of 15 and not that of 120.
  const std::vector<Case> cases = {
      {clips, R"({"start": 20, "end": 30})", "a", 422,
       "El intervalo todavía no está grabado o no está disponible"},
      {"/api/v1/sessions/0123456789abcdef0123456789abcdef/clips", R"({"start": 0, "end": 5})", "a",
       404, "Sesión no encontrada"},
      {clips, R"({"start": 0, "end": 5})", std::nullopt, 422,
       "Idempotency-Key requerido para exportar"},
      // From this computer a broadcast replay may last 120 s, but only with
      // the flag exactly true.
      {clips, R"({"start": 0, "end": 130, "broadcastReplay": true})", "a", 422,
       "Selecciona inicio y fin válidos; duración máxima de 120 segundos"},
      {clips, R"({"start": 0, "end": 20, "broadcastReplay": "true"})", "a", 422,
       "Selecciona inicio y fin válidos; duración máxima de 15 segundos"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = post(c.target, c.body, c.key);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.json().at("error"), c.message) << c.body;
  }
  // None of the refused requests may leave a clip behind, so the list is still empty.
  EXPECT_EQ(get(clips, table.bearer()).json(), json::Value::array());
  // Share pages take no credential but are read-only.
  EXPECT_EQ(table.send({.method = "POST", .target = "/s/x", .body = "{}"}).status, 401);
}

TEST_F(ClipRoutesTest, GrantHoldersSeeTheReadyClipsOfTheirTable) {
  sessions::Store& store = table.store();
  const std::string sid = add_session(store, false);
  const std::string older = add_clip(store, sid, 0, 10, "ready");
  const std::string newer = add_clip(store, sid, 10, 20.5, "ready");
  const std::string exporting = add_clip(store, sid, 20, 30, "exporting");
  // This clip is ready but marked as a broadcast export, which keeps it out of the catalog and out
  // of the grant's media.
  const std::string broadcast = add_clip(store, sid, 30, 40, "ready", true);
  const std::string elsewhere =
      add_clip(store, add_session(store, false, "mesa-02"), 0, 5, "ready");
  fs::create_directories(store.data / "clips");
  // The newer clip gets no file. It still appears in the catalog, which goes by the rows, and is
  // refused when its file is asked for.
  write_file(store.data / "clips" / (older + ".mp4"), "clip-anterior");
  // The file exists so that the refusal below can come from the missing permission and not from a
  // missing file.
  write_file(store.data / "clips" / (broadcast + ".mp4"), "no-es-un-mp4");

  const json::Value grant = store.broadcast->issue({{"name", "Laptop OBS"}, {"hours", 2}});
  const std::string token = grant.at("token");
  const RawAnswer catalog =
      get("/api/v1/broadcast/catalog", {{"Cookie", "rur_broadcast=" + token}});
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  // The media addresses carry the token in the path, and the file requests below send no cookie.
  const std::string media = "http://127.0.0.1:8765/broadcast-media/" + token;
  // The newest clip comes first, following the creation times that add_clip() counts up.
  const json::Value expected = {{"name", "Laptop OBS"},
                                {"tableId", "mesa-01"},
                                {"expires", grant.at("expires")},
                                {"liveUrl", media + "/live.ts"},
                                {"clips", json::Value::array({
                                              {{"id", newer},
                                               {"start", 10.0},
                                               {"end", 20.5},
                                               {"created", 1.7e9 + 0},
                                               {"url", media + "/" + newer + ".mp4"}},
                                              {{"id", older},
                                               {"start", 0.0},
                                               {"end", 10.0},
                                               {"created", 1.7e9 + 0},
                                               {"url", media + "/" + older + ".mp4"}},
                                          })},
                                // The configuration names no table: its id.
                                {"tableName", "mesa-01"}};
  // The counter runs on through the whole test program, so its values depend on the tests that ran
  // before. They are set to one value here, and the order of the ids still shows that the sorting
  // worked.
  json::Value answer = catalog.json();
  // The creation times come from the fixture's counter.
  for (json::Value& clip : answer.at("clips")) clip["created"] = 1.7e9;
  EXPECT_EQ(answer, expected);

  const RawAnswer file = get("/broadcast-media/" + token + "/" + older + ".mp4");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "clip-anterior");
  struct Case {
    std::string cid;
    std::string message;
  };
  // A clip that is unfinished, made for broadcast, of another table or unknown gets one and the
  // same answer. The newer clip is permitted and fails later, at its file.
  for (const Case& c : std::vector<Case>{{exporting, "Clip no autorizado"},
                                         {broadcast, "Clip no autorizado"},
                                         {elsewhere, "Clip no autorizado"},
                                         {"no-existe", "Clip no autorizado"},
                                         {newer, "Clip no disponible"}}) {
    const RawAnswer refused = get("/broadcast-media/" + token + "/" + c.cid + ".mp4");
    EXPECT_EQ(refused.status, 404) << c.cid;
    EXPECT_EQ(refused.json().at("error"), c.message) << c.cid;
  }
  // The extension is compared with its case, so this address names no medium at all and gets a
  // message of its own.
  EXPECT_EQ(get("/broadcast-media/" + token + "/" + older + ".MP4").json().at("error"),
            "Medio no disponible");
}

// What may be a recorded part is one rule for the timeline, the panel's
// and the screens' media and the export: a regular file of the session
// folder listed in its index, however many names it has (a backup's hard
// link), never a link to a file nor a FIFO in its place.
TEST_F(ClipRoutesTest, APartIsServedAndExportedByOneRuleWhateverItsLinkCount) {
  const std::string part = "part-000003.mp4";  // 6 s to 8 s
  // Hard links and renames work within one file system, so this folder and the server's data must
  // share one.
  const fs::path elsewhere = temp / "respaldo";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> make;
    bool served;
  } cases[] = {
      {"a hard link beside it",
       [&](const fs::path& file) { fs::create_hard_link(file, elsewhere / "copia.mp4"); }, true},
      {"a link to the part",
       [&](const fs::path& file) {
         // The part's own bytes stay reachable under its name, so a refusal can be due to the
         // symbolic link alone.
         fs::rename(file, elsewhere / "enlazada.mp4");
         fs::create_symlink(elsewhere / "enlazada.mp4", file);
       },
       false},
      {"a FIFO in its place",
       [&](const fs::path& file) {
         // mkfifo() fails if the name exists, so the part has to go first. Opening a FIFO for
         // reading normally blocks until a writer comes, so a server that opened it before
         // checking its type would hang here.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       false},
  };
  int screen = 0;
  for (const auto& c : cases) {
    // A new session brings undamaged copies of the parts and becomes the latest one, which is the
    // one the newly paired screen gets to see.
    const std::string sid = add_session(table.store());
    c.make(table.store().media(sid) / part);
    // A failed ASSERT leaves only the lambda that holds it, so the test has to look for the
    // failure and stop itself.
    if (::testing::Test::HasFatalFailure()) return;

    const json::Value timeline =
        get("/api/v1/sessions/" + sid + "/timeline", table.bearer()).json();
    bool listed = false;
    // The result accumulates over the segments, so the part may stand anywhere in the timeline.
    for (const json::Value& segment : timeline.at("segments")) listed |= segment.at("file") == part;
    EXPECT_EQ(listed, c.served) << c.name;

    const int expected = c.served ? 200 : 404;
    EXPECT_EQ(get("/media/" + sid + "/" + part, table.bearer()).status, expected) << c.name;
    // A screen paired now sees its table's latest session.
    const RawAnswer issued = post("/api/v1/devices/pairing", "{}");
    ASSERT_EQ(issued.status, 200) << issued.body;
    const RawAnswer paired =
        table.send({.method = "POST",
                    .target = "/api/v1/device/pair",
                    .headers = {{"X-Rur-Device", "1"}},
                    .body = json::Value{{"code", issued.json().at("code")},
                                        {"name", "Pantalla " + std::to_string(++screen)}}
                                .dump()});
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string cookie = paired.headers.value("Set-Cookie");
    const RawAnswer shown =
        get("/device-media/" + sid + "/" + part, {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_EQ(shown.status, expected) << c.name << ": " << shown.body;
    // The copy exists in the hard link case alone, which is also the one that is served.
    if (c.served) EXPECT_EQ(shown.body, read_file(elsewhere / "copia.mp4")) << c.name;

    // The interval is exactly part 3, 3 × 2 = 6 to 8 seconds, so no neighbouring part can stand in
    // for it. The counter makes the key different for each case.
    const RawAnswer created = post("/api/v1/sessions/" + sid + "/clips",
                                   R"({"start": 6, "end": 8})", "tramo-" + std::to_string(screen));
    // An export may be refused at once or accepted and fail later, and both count as not exported.
    // The status is tested first because a refusal has no id to wait for.
    const bool exported =
        created.status == 200 &&
        finished_clip(table.store(), created.json().at("id")).at("status") == "ready";
    EXPECT_EQ(exported, c.served) << c.name << ": " << created.body;
  }
}

}  // namespace
}  // namespace zivora::testing
