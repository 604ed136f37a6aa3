#pragma once
// What a viewer grant may watch besides the live stream: the newest ready
// clips of the grant's table, with addresses that carry the holder's token,
// and the file behind one of them.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::clips {

class ClipService;

// The catalog of a grant (its row as authentication found it) for the
// token the holder presented: {name, tableId, expires, liveUrl, clips}, at
// most 200 clips, newest first. The refusal of the public base address
// passes unchanged, before the database is read.
json::Value grant_catalog(store::StoreCore& store, ClipService& service, const json::Value& grant,
                          std::string_view token);

// The MP4 of a ready clip of the grant's table. ApiError 404 "Clip no
// autorizado" for any other id, broadcast exports included (they have no
// MP4); 404 "Clip no disponible" when the file is gone from disk.
std::filesystem::path grant_clip(store::StoreCore& store, const json::Value& grant,
                                 std::string_view cid);

}  // namespace zivora::clips
