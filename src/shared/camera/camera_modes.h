#pragma once
// USB camera modes: the checks of a device name and of a requested size and
// rate, the listing of a camera's modes through ffmpeg, and the profiles with
// their stable identifiers made from that listing.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shared/camera/camera_error.h"

namespace zivora::camera {

// One mode that a camera announces.
struct CameraProfile {
  std::string resolution;    // "<width>x<height>"
  double fps = 0;            // an integer in JSON when whole
  std::string codec;         // "rawvideo", "mjpeg", "h264" or "hevc"
  std::string pixel_format;  // for a pixel-format line; empty for a codec line
  std::string id;            // profile_id of the four fields above

  // {resolution, fps, codec, pixelFormat, id}
  json::Value to_json() const;
  // The record without `id` that profile_id hashes.
  json::Value record() const;
};

// A rate as JSON: an integer when whole (30, never 30.0), else a float.
json::Value rate_value(double rate);

// The device name taken from a request, trimmed. CameraError "Selecciona una
// cámara válida".
std::string camera_name(const json::Value& value);

// The requested size and rate, exactly as given ("1920x1080" and 30 when
// absent).
struct Preferences {
  std::string resolution;
  json::Value fps;
  double rate() const { return fps.get<double>(); }
};
Preferences preferences(const json::Value& body);

// 24 lowercase hexadecimal digits of the SHA-256 of the record's sorted,
// ASCII-escaped JSON text with ", " and ": " separators.
std::string profile_id(const json::Value& record);

// The profiles of a mode listing, in listing order, without duplicates, at
// most 256. Unusable lines are skipped.
std::vector<CameraProfile> parse_profiles(std::string_view text);

// Lists the modes of the named camera with ffmpeg (at most 12 s). Never empty;
// CameraError on every failure.
std::vector<CameraProfile> enumerate_profiles(const std::string& binary, const json::Value& camera);

}  // namespace zivora::camera
