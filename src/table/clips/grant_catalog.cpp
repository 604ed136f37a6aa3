/*
 * Builds what a viewer grant may see: a JSON catalog of its table's clips, and the disk path
 * behind one of the listed addresses. Both functions share one SQL condition, so a clip from the
 * catalog passes the file lookup for as long as it still meets that condition. The lookup has no
 * limit on number, so an older clip beyond the catalog's end can still be fetched by its id.
 */
#include "table/clips/grant_catalog.h"

#include <string>

#include "common/api_error.h"
#include "table/clips/clip_service.h"
#include "table/store/store_core.h"

namespace zivora::clips {
namespace fs = std::filesystem;

namespace {

constexpr int kCatalogClips = 200;

// Ready clips of one table that have an MP4: broadcast exports are WebM.
constexpr std::string_view kTableClips =
    "FROM clips c JOIN sessions s ON s.id=c.session_id WHERE s.table_id=? AND "
    "c.status='ready' AND c.id NOT IN (SELECT id FROM broadcast_exports)";

}  // namespace

json::Value grant_catalog(store::StoreCore& store, ClipService& service, const json::Value& grant,
                          std::string_view token) {
  const std::string media = service.base() + "/broadcast-media/" + std::string(token);
  const std::string table = grant.at("table_id").get<std::string>();
  json::Value clips = store.db([&](sqlite::Connection& db) {
    json::Value entries = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT c.id, c.start, c.\"end\", c.created " + std::string(kTableClips) +
                      " ORDER BY c.created DESC LIMIT ?",
                  table, kCatalogClips)) {
      // The selected columns become the entry's keys, so the SELECT list decides what a grant
      // holder sees of a clip.
      json::Value entry = row.to_json();
      entry["url"] = media + "/" + row.get<std::string>("id") + ".mp4";
      entries.push_back(std::move(entry));
    }
    return entries;
  });
  json::Value catalog = json::Value::object();
  catalog["name"] = grant.at("name");
  catalog["tableId"] = grant.at("table_id");
  catalog["expires"] = grant.at("expires");
  catalog["liveUrl"] = media + "/live.ts";
  catalog["clips"] = std::move(clips);
  return catalog;
}

fs::path grant_clip(store::StoreCore& store, const json::Value& grant, std::string_view cid) {
  // A malformed id is refused before the query, with the same answer as a clip of another table.
  if (!is_clip_id(cid)) throw ApiError(404, "Clip no autorizado");
  const std::string table = grant.at("table_id").get<std::string>();
  const bool authorized = store.db([&](sqlite::Connection& db) {
    // The id condition is appended after the shared text, so the table must be bound first.
    return db.query_one("SELECT 1 " + std::string(kTableClips) + " AND c.id=?", table, cid)
        .has_value();
  });
  if (!authorized) throw ApiError(404, "Clip no autorizado");
  return available_clip_file(store, cid);
}

}  // namespace zivora::clips
