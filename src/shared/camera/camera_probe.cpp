#include "shared/camera/camera_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/ffmpeg_concat.h"
#include "platform/ascii_text.h"
#include "platform/process.h"
#include "platform/usb_camera.h"

namespace zivora::camera {
namespace {

constexpr std::size_t kMinProbeBytes = 564;  // three transport packets
constexpr std::size_t kMaxProbeBytes = 16777216;
constexpr std::size_t kCandidateCap = 6;
constexpr auto kChoiceBudget = std::chrono::seconds(24);
constexpr Seconds kModeProbeLimit{7};

bool valid_pixel_format(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

// The first row any of whose phrases occurs in the lower-cased error output.
std::string classify(const std::string& error_output) {
  static const std::array<std::pair<std::vector<std::string>, std::string>, 6> kPhrases{{
      {{"401 unauthorized", "403 forbidden", "authorization failed"}, "credentials"},
      {{"option not found", "unrecognized option", "unknown encoder"}, "engine"},
      {{"connection refused", "network is unreachable", "no route to host"}, "connection"},
      {{"timed out", "timeout"}, "timeout"},
      {{"404 not found"}, "path"},
      {{"461 unsupported transport"}, "transport"},
  }};
  const std::string text = ascii_lower(error_output);
  for (const auto& [phrases, category] : kPhrases)
    for (const auto& phrase : phrases)
      if (text.find(phrase) != std::string::npos) return category;
  return "video";
}

std::string rtsp_message(const std::string& category) {
  if (category == "credentials")
    return "La cámara rechazó el acceso RTSP. Comprueba el usuario, la contraseña nueva y los "
           "permisos de video.";
  if (category == "engine")
    return "El motor de video no pudo ejecutar la prueba RTSP. Actualiza Zivora o contacta al "
           "soporte.";
  if (category == "connection")
    return "No se pudo conectar al puerto RTSP. Comprueba la IP, el puerto y la conexión Ethernet.";
  if (category == "timeout")
    return "La cámara no entregó cuadros a tiempo por RTSP. Comprueba el flujo de video y vuelve "
           "a probar.";
  if (category == "path")
    return "La cámara no encontró ese flujo RTSP. Comprueba el canal y la dirección del video.";
  if (category == "transport")
    return "La cámara rechazó el transporte RTSP por TCP. Revisa su configuración RTSP.";
  return "La cámara IP no entregó cuadros de video compatibles. Comprueba el flujo y el formato "
         "de video.";
}

std::uint64_t area(const std::string& resolution) {
  const auto cross = resolution.find('x');
  if (cross == std::string::npos) return 0;
  try {
    return std::stoull(resolution.substr(0, cross)) * std::stoull(resolution.substr(cross + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

int codec_order(const std::string& codec) {
  if (codec == "mjpeg") return 0;
  if (codec == "h264") return 1;
  if (codec == "hevc") return 2;
  return 3;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::vector<std::string> input_options(const json::Value& profile) {
  const json::Value codec =
      profile.is_object() && profile.contains("codec") ? profile.at("codec") : json::Value("mjpeg");
  const json::Value pixel_format = profile.is_object() && profile.contains("pixelFormat")
                                       ? profile.at("pixelFormat")
                                       : json::Value("");
  if (codec == "rawvideo") {
    if (!valid_pixel_format(pixel_format))
      throw CameraError(
          "El formato de imagen de la cámara no es válido. Vuelve a detectar sus modos.");
    return {"-pixel_format", pixel_format.get<std::string>()};
  }
  if (codec == "mjpeg" || codec == "h264" || codec == "hevc")
    return {"-vcodec", codec.get<std::string>()};
  throw CameraError("Formato de cámara no compatible. Vuelve a detectar sus modos.");
}

bool probe_input(const std::string& binary, const std::vector<std::string>& args, Seconds timeout,
                 ProbeDiagnostic* diagnostic, const std::string& private_input) {
  std::vector<std::string> argv{binary, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(),
              {"-map", "0:v:0", "-an", "-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast",
               "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "mpegts", "pipe:1"});
  platform::RunOptions options;
  options.max_stdout_bytes = kMaxProbeBytes;
  options.stderr_tail_bytes = 1024 * 1024;
  options.private_input = private_input;
  platform::RunResult result;
  try {
    result = platform::run(
        argv, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(timeout, Seconds(0))),
        options);
  } catch (const std::exception&) {
    if (diagnostic) diagnostic->reason = "engine";
    return false;
  }
  if (result.timed_out) {
    if (diagnostic) diagnostic->reason = "timeout";
    return false;
  }
  if (diagnostic) diagnostic->reason = classify(result.stderr_tail);
  return result.exit_code == 0 && result.stdout_text.size() >= kMinProbeBytes &&
         !result.stdout_truncated && static_cast<unsigned char>(result.stdout_text[0]) == 0x47;
}

bool probe_profile(const std::string& binary, const json::Value& camera,
                   const CameraProfile& profile, Seconds timeout) {
  const auto options = input_options(profile.record());
  const std::string name = camera_name(camera);
  const json::Value rate = rate_value(profile.fps);
  const std::string rate_text = rate.is_number_integer() ? std::to_string(rate.get<std::int64_t>())
                                                         : json::format_float(profile.fps);
  auto args = platform::usb_camera_input(name, {profile.resolution, rate_text});
  if (!args) return false;  // the camera is gone: it delivers nothing
  // The mode's own options go right before "-i" and the device.
  args->insert(args->end() - 2, options.begin(), options.end());
  return probe_input(binary, *args, timeout);
}

void probe_ip(const std::string& binary, const std::string& source) {
  // Only the RTSP transports may be opened: the address is operator input.
  // No socket time-out of ffmpeg's own: it reports one as invalid data, so a
  // silent camera is ended by the probe's limit and reported as a time-out.
  // The address carries the camera's password.
  const PrivateFfmpegInput input =
      private_ffmpeg_input(source, "rtsp,rtsps,tcp,tls", {{"rtsp_transport", "tcp"}});
  ProbeDiagnostic diagnostic;
  if (probe_input(binary, input.arguments, Seconds(12), &diagnostic, input.list)) return;
  std::string category = diagnostic.reason.empty() ? "video" : diagnostic.reason;
  std::string code = category;
  for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  throw CameraError(rtsp_message(category) + " [RTSP-" + code + "]");
}

json::Value ModeChoice::to_json() const {
  json::Value value = json::Value::object();
  value["profile"] = profile.to_json();
  value["fallbackUsed"] = fallback_used;
  return value;
}

std::vector<CameraProfile> ranked_candidates(const std::vector<CameraProfile>& profiles,
                                             const Preferences& wanted) {
  const std::uint64_t wanted_area = area(wanted.resolution);
  const double wanted_rate = wanted.rate();
  struct Ranked {
    std::tuple<bool, bool, std::uint64_t, double, int> key;
    const CameraProfile* profile;
  };
  std::vector<Ranked> ranked;
  for (const auto& profile : profiles) {
    const std::uint64_t mode_area = area(profile.resolution);
    ranked.push_back({{profile.resolution != wanted.resolution, mode_area > wanted_area,
                       distance(mode_area, wanted_area), std::fabs(profile.fps - wanted_rate),
                       codec_order(profile.codec)},
                      &profile});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.key < b.key; });

  // Groups by resolution, in the order of their best modes.
  std::vector<std::pair<std::string, std::vector<const CameraProfile*>>> groups;
  for (const auto& entry : ranked) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == entry.profile->resolution; });
    if (group == groups.end()) {
      groups.push_back({entry.profile->resolution, {}});
      group = std::prev(groups.end());
    }
    group->second.push_back(entry.profile);
  }

  std::vector<CameraProfile> candidates;
  for (const auto& [resolution, modes] : groups) {
    candidates.push_back(*modes.front());
    // An uncompressed mode is the likeliest to work when the best one fails.
    auto raw = std::find_if(modes.begin() + 1, modes.end(),
                            [](const CameraProfile* p) { return p->codec == "rawvideo"; });
    if (modes.front()->codec != "rawvideo" && raw != modes.end())
      candidates.push_back(**raw);
    else if (modes.size() >= 2)
      candidates.push_back(*modes[1]);
  }
  if (candidates.size() > kCandidateCap) candidates.resize(kCandidateCap);
  return candidates;
}

ModeChoice choose_among(const std::vector<CameraProfile>& profiles, const json::Value& body,
                        const ModeProbe& probe) {
  const Preferences wanted = preferences(body);
  const json::Value requested =
      body.is_object() && body.contains("profileId") ? body.at("profileId") : json::Value("auto");
  if (!requested.is_string()) throw CameraError("Selecciona un modo de cámara válido");

  std::vector<CameraProfile> candidates;
  if (requested != "auto") {
    for (const auto& profile : profiles)
      if (profile.id == requested.get_ref<const std::string&>()) candidates.push_back(profile);
    if (candidates.empty())
      throw CameraError(
          "Ese modo ya no está disponible. Vuelve a detectar los formatos de la cámara.");
  } else {
    candidates = ranked_candidates(profiles, wanted);
  }

  const auto deadline = std::chrono::steady_clock::now() + kChoiceBudget;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Seconds remaining = deadline - std::chrono::steady_clock::now();
    if (remaining < Seconds(1)) break;
    if (!probe(candidates[i], std::min(kModeProbeLimit, remaining))) continue;
    const auto& chosen = candidates[i];
    return {chosen,
            i != 0 || chosen.resolution != wanted.resolution || chosen.fps != wanted.rate()};
  }
  throw CameraError(
      "No se recibió video con los modos probados. Cierra Teams, Zoom, OBS u otra aplicación de "
      "cámara si usan ese dispositivo; revisa el obturador, los permisos del sistema y el "
      "cable/puerto USB. También puedes elegir otro modo y volver a probar.");
}

ModeChoice choose_profile(const std::string& binary, const json::Value& camera,
                          const json::Value& body) {
  preferences(body);
  const auto profiles = enumerate_profiles(binary, camera);
  return choose_among(profiles, body, [&](const CameraProfile& profile, Seconds timeout) {
    return probe_profile(binary, camera, profile, timeout);
  });
}

}  // namespace zivora::camera
