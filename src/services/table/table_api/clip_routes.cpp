/*
 * Answers public share pages and the administration requests for clips and share links by handing
 * both to the store's clip service. Share pages write their answer through an adapter around the
 * request handler, while the administration routes return a value for the caller to send. An
 * export is first classed as a broadcast replay or an ordinary one, which sets the arguments it is
 * created with.
 */
#include "services/table/table_api/clip_routes.h"

#include <vector>

#include "assembly/sessions/store.h"
#include "common/refusal_page.h"
#include "services/table/table_api/handler.h"
#include "table/clips/clip_service.h"

namespace zivora::table_api {
namespace {

class HandlerResponder : public clips::ShareResponder {
 public:
  // Keeps only a reference, so the handler must outlive the responder; share_page_request builds
  // one on its stack for a single answer.
  explicit HandlerResponder(RequestHandler& handler) : handler_(handler) {}
  const std::string& target() const override { return handler_.request().target(); }
  bool asks_for_page() const override {
    return zivora::asks_for_page(handler_.request().header("Accept"));
  }
  void raw(int status, std::string_view body, std::string_view mime,
           std::string_view method) override {
    handler_.raw(status, body, mime, method);
  }
  void file(const std::filesystem::path& path, std::string_view mime, std::string_view method,
            std::string_view download) override {
    handler_.file(path, mime, method, download);
  }

 private:
  RequestHandler& handler_;
};

// Quick replays for the broadcast output come from the replay service on
// this computer; the flag from anywhere else, a screen the gateway relays
// included, is ignored.
bool broadcast_replay(RequestHandler& handler, const json::Value& body) {
  const auto flag = body.find("broadcastReplay");
  // Only a JSON true counts: a missing flag, 1 or "true" leaves an ordinary export.
  if (flag == body.end() || !flag->is_boolean() || !flag->get<bool>()) return false;
  const std::string client = handler.client_address();
  return client == "127.0.0.1" || client == "::1";
}

}  // namespace

bool share_page_request(RequestHandler& handler, std::string_view method, const std::string& path) {
  if (!path.starts_with("/s/") || (method != "GET" && method != "HEAD")) return false;
  HandlerResponder responder(handler);
  handler.store().clips->public_answer(responder, method, split_path(path));
  return true;
}

std::optional<json::Value> clip_route(RequestHandler& handler, std::string_view method,
                                      const std::string& path, const json::Value& body) {
  const std::vector<std::string> parts = split_path(path);
  // For example, /api/v1/sessions/S1/clips splits into five parts, with S1 as the id and clips as
  // the action.
  if (parts.size() != 5 || parts[0] != "api" || parts[1] != "v1") return std::nullopt;
  clips::ClipService& clips = *handler.store().clips;
  const std::string& id = parts[3];
  const std::string& action = parts[4];

  if (parts[2] == "clips" && action == "share" && method == "POST") {
    return clips.share("clip", id);
  }
  if (parts[2] != "sessions") return std::nullopt;
  if (action == "clips" && method == "GET") return clips.list(id);
  if (action == "clips" && method == "POST") {
    const bool broadcast = broadcast_replay(handler, body);
    // The key goes on as the header lookup gave it; its absence is not refused here.
    return clips.create(id, body, handler.request().headers().get("Idempotency-Key"),
                        broadcast ? 120 : 15, broadcast);
  }
  if (action == "share" && method == "POST") return clips.share("session", id);
  return std::nullopt;
}

}  // namespace zivora::table_api
