/*
 * Builds one OBS Studio scene collection as a JSON value in memory and turns such a value into
 * text. The source and the scene start from the same common members and then get what sets them
 * apart. They are linked by the source's UUID, which the scene's only item repeats, and by two
 * name constants, so both ends of a link must change together. Nothing is kept between calls.
 */
#include "services/replay/obs/scene_collection.h"

#include "common/random.h"

namespace zivora::obs {
namespace {

// Both names also serve as references: the scene's item repeats the source name, and the scene
// order and the two current-scene members repeat the scene name.
constexpr const char* kSourceName = "Zivora Z9Q - Salida de video";
constexpr const char* kSceneName = "Zivora Z9Q - Vivo y repetición";
// OBS Studio's main canvas.
constexpr const char* kMainCanvas = "6c69626f-6273-4c00-9d88-c5136d61696e";

// The members that open both the source and the scene; the source is muted
// because the table's sound is not part of the broadcast.
json::Value common_members() {
  return {{"prev_ver", 537001986},
          {"mixers", 0},
          {"sync", 0},
          {"flags", 0},
          {"volume", 1.0},
          {"balance", 0.5},
          {"enabled", true},
          {"muted", true},
          {"hotkeys", json::Value::object()},
          {"private_settings", json::Value::object()},
          {"monitoring_type", 0}};
}

json::Value xy(const json::Value& x, const json::Value& y) { return {{"x", x}, {"y", y}}; }

// The source fills the 1920×1080 canvas whatever size the page renders at.
json::Value scene_item(const std::string& source_uuid) {
  // The `_rel` members restate the pixel values measured from the canvas centre in units of half
  // its height, 540. The corner (0, 0) becomes ((0 - 960) / 540, (0 - 540) / 540) = (-16/9, -1),
  // and the bounds become (1920 / 540, 1080 / 540) = (32/9, 2). A change to one form needs the
  // same change to the other.
  return {{"name", kSourceName},
          {"source_uuid", source_uuid},
          {"visible", true},
          {"locked", true},
          {"id", 1},
          {"rot", 0.0},
          {"align", 5},
          {"pos", xy(0.0, 0.0)},
          {"pos_rel", xy(-16.0 / 9.0, -1.0)},
          {"scale", xy(1.0, 1.0)},
          {"scale_rel", xy(1.0, 1.0)},
          {"scale_ref", xy(1920.0, 1080.0)},
          {"bounds_type", 2},
          {"bounds_align", 0},
          {"bounds_crop", false},
          {"bounds", xy(1920.0, 1080.0)},
          {"bounds_rel", xy(32.0 / 9.0, 2.0)},
          {"crop_left", 0},
          {"crop_top", 0},
          {"crop_right", 0},
          {"crop_bottom", 0},
          {"group_item_backup", false},
          {"scale_filter", "disable"},
          {"blend_method", "default"},
          {"blend_type", "normal"},
          {"show_transition", {{"duration", 0}}},
          {"hide_transition", {{"duration", 0}}},
          {"private_settings", json::Value::object()}};
}

}  // namespace

json::Value collection(const std::string& output_url) {
  const std::string source_uuid = uuid4();
  const std::string scene_uuid = uuid4();

  json::Value source = common_members();
  source["name"] = kSourceName;
  source["uuid"] = source_uuid;
  source["id"] = "browser_source";
  source["versioned_id"] = "browser_source";
  // The page renders at 1280×720, so the item's bounds enlarge it by 1920 / 1280 = 1.5.
  source["settings"] = {{"url", output_url},
                        {"width", 1280},
                        {"height", 720},
                        {"fps_custom", true},
                        {"fps", 60},
                        {"shutdown", false},
                        {"restart_when_active", false},
                        {"reroute_audio", false},
                        {"css", "body { margin: 0; overflow: hidden; }"}};

  json::Value scene = common_members();
  scene["name"] = kSceneName;
  scene["uuid"] = scene_uuid;
  scene["id"] = "scene";
  scene["versioned_id"] = "scene";
  scene["canvas_uuid"] = kMainCanvas;
  // The counter equals the id of the single item, 1; a further item needs its own id and a higher
  // counter.
  scene["settings"] = {{"custom_size", false},
                       {"id_counter", 1},
                       {"items", json::Value::array({scene_item(source_uuid)})}};

  const json::Value empty = json::Value::array();
  // The explicit array() calls keep one-element lists as lists, while the inner braces of a name
  // and a value still become an object.
  return {{"name", "Korvane Zivora Z9Q"},
          {"sources", json::Value::array({source, scene})},
          {"groups", empty},
          {"scene_order", json::Value::array({{{"name", kSceneName}}})},
          {"current_scene", kSceneName},
          {"current_program_scene", kSceneName},
          {"canvases", empty},
          {"current_transition", "Corte"},
          {"transition_duration", 0},
          {"transitions", empty},
          {"quick_transitions", empty},
          {"saved_projectors", empty},
          {"preview_locked", true},
          {"scaling_enabled", false},
          {"scaling_level", 0},
          {"scaling_off_x", 0.0},
          {"scaling_off_y", 0.0},
          {"modules", json::Value::object()},
          {"resolution", xy(1920, 1080)},
          {"migration_resolution", xy(1920, 1080)},
          {"version", 2}};
}

std::string collection_text(const json::Value& document) {
  // nlohmann writes the shortest text that reads back as the same double
  // and keeps ".0" on whole floats, as OBS Studio's own files have them.
  return document.dump(2, ' ', false, json::Value::error_handler_t::strict);
}

}  // namespace zivora::obs
