#pragma once
// The signed update manifest: the one judge of whether a publication may be
// used here and now, the bytes the publisher signs, the one version
// comparison, and the check of an installer file against a payload.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "shared/updates/update_profile.h"

namespace zivora::updates {

using VersionTuple = std::array<long, 3>;

// "x.y.z", each group of 1 to 5 digits. UpdateError "Versión inválida".
VersionTuple version_tuple(const json::Value& value);

// The signing bytes: compact canonical JSON, pure ASCII.
std::string canonical(const json::Value& value);

struct Verified {
  json::Value payload;
  json::Value floor;  // {"fingerprint", "sequence"}
};

// The payload of a document that may be used now, and the new rollback
// floor. `at`: Unix seconds of the check, the wall clock when absent.
// UpdateError with the fixed message of the first rule that fails.
Verified verify_manifest(const json::Value& document, const std::string& channel,
                         const json::Value& floor, std::optional<double> at = std::nullopt,
                         const std::string& product = kTableProduct,
                         const std::string& running_version = "",
                         const UpdateProfile& profile = build_profile());

// The file matches the payload's installer size and SHA-256. UpdateError
// "El instalador está incompleto" or "El instalador fue modificado; vuelve
// a descargarlo".
void verify_package(const std::filesystem::path& path, const json::Value& payload);

}  // namespace zivora::updates
