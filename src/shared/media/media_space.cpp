/*
 * Asks a volume for its space and converts the configured reserve from megabytes to bytes.
 */
#include "shared/media/media_space.h"

#include <cstdint>

#include "platform/errors.h"

namespace zivora::media {

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kDefaultMegabytes = 512;

}  // namespace

platform::VolumeSpace volume_room(const std::filesystem::path& folder) {
  return platform::volume_space(folder);
}

std::uintmax_t minimum_free_bytes(const json::Value& config) {
  const auto found = config.find("minimumFreeMB");
  double megabytes = kDefaultMegabytes;
  if (found != config.end()) {
    if (!found->is_number() || found->get<double>() < 0) {
      throw TypeError("minimumFreeMB debe ser un número");
    }
    megabytes = found->get<double>();
  }
  const double bytes = megabytes * kBytesPerMegabyte;
  // Converting a double beyond the integer's range is undefined, so huge settings are capped
  // first. Fractions work: 1.5 MB gives 1572864 bytes.
  if (bytes >= static_cast<double>(UINTMAX_MAX)) return UINTMAX_MAX;
  return static_cast<std::uintmax_t>(bytes);
}

}  // namespace zivora::media
