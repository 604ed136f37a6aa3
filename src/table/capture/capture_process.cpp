// The camera process: its command line, its start, and the copy of its error
// output into capture.log.
#include <array>

#include "common/api_error.h"
#include "common/ffmpeg_concat.h"
#include "common/json.h"
#include "common/random.h"
#include "platform/process.h"
#include "platform/usb_camera.h"
#include "shared/camera/camera_probe.h"
#include "shared/camera/watermark.h"
#include "table/capture/camera_process.h"
#include "table/capture/capture.h"
#include "table/capture/capture_log.h"
#include "table/store/store_core.h"

namespace zivora::capture {
namespace {

constexpr const char* kUnsupported = "Origen de cámara no compatible";
constexpr std::chrono::seconds kLogReadWait{1};

// A USB camera named in the configuration that is not attached.
class CameraMissing : public ApiError {
 public:
  explicit CameraMissing(std::string name)
      : ApiError(503, "No se pudo abrir la cámara"), name(std::move(name)) {}
  std::string name;
};

// A configuration value in the text form it is stored in: 30 gives "30".
std::string stored_text(const json::Value& config, const char* key, const char* fallback) {
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_float()) return json::format_float(found->get<double>());
  return found->dump();
}

const std::vector<std::string> kTestSource{"-re", "-f", "lavfi", "-i",
                                           "testsrc2=size=1280x720:rate=30"};

// The input arguments, and for an IP camera the private input that names
// its address.
Capture::Command input_arguments(const json::Value& config) {
  const auto found = config.find("source");
  if (found == config.end()) return {kTestSource};
  if (!found->is_string()) throw ApiError(422, kUnsupported);
  const std::string& source = found->get_ref<const std::string&>();
  if (source == "testsrc") return {kTestSource};
  if (source.starts_with("rtsp://") || source.starts_with("rtsps://")) {
    PrivateFfmpegInput input;
    try {
      input = private_ffmpeg_input(source, "rtsp,rtsps,tcp,tls",
                                   {{"rtsp_transport", "tcp"}, {"timeout", "10000000"}});
    } catch (const InvalidValue&) {
      throw ApiError(422, kUnsupported);
    }
    return {std::move(input.arguments), std::move(input.list), source};
  }
  constexpr std::string_view kUsb = "usb:";
  if (source.starts_with(kUsb) && source.size() > kUsb.size()) {
    const std::string name = source.substr(kUsb.size());
    const platform::UsbCameraMode mode{stored_text(config, "usbResolution", "1280x720"),
                                       stored_text(config, "usbFrameRate", "30")};
    json::Value profile = json::Value::object();
    profile["codec"] = config.value("usbInputCodec", json::Value("mjpeg"));
    profile["pixelFormat"] = config.value("usbPixelFormat", json::Value(""));
    const std::vector<std::string> format = camera::input_options(profile);
    auto input = platform::usb_camera_input(name, mode);
    if (!input) throw CameraMissing(name);
    // The mode's own options go right before "-i" and the device.
    input->insert(input->end() - 2, format.begin(), format.end());
    return {std::move(*input)};
  }
  throw ApiError(422, kUnsupported);
}

}  // namespace

Capture::Capture(store::StoreCore& store, CaptureLimits limits, LinkProfile link_profile)
    : store(store),
      key(random_token()),
      limits_(std::move(limits)),
      link_profile_(std::move(link_profile)) {
  idle_since_ = now();
}

Capture::~Capture() {
  std::thread finishing;
  {
    platform::LockGuard guard(lock_);
    if (proc_) proc_->control(lock_).kill();
    finishing = std::move(worker_thread_);
  }
  // The process is killed, so its output ends and the thread follows.
  if (finishing.joinable()) finishing.join();
}

std::string Capture::url() const {
  platform::LockGuard guard(url_mutex_);
  return url_;
}

Capture::Figures Capture::figures() const {
  platform::LockGuard guard(lock_);
  Figures figures;
  figures.readers = clients_.size();
  figures.failed = failed_;
  figures.last_frame = last_frame_;
  if (proc_) {
    figures.holds_process = true;
    platform::Process& process = proc_->control(lock_);
    figures.pid = process.pid();
    figures.running = process.running();
  }
  figures.idle_since = idle_since_;
  figures.reading =
      worker_.valid() && worker_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  figures.reconfiguring = reconfiguring_;
  return figures;
}

bool Capture::registered(const Reader& reader) const {
  platform::LockGuard guard(lock_);
  return clients_.count(reader) == 1;
}

void Capture::set_reconfiguring(bool on) {
  platform::LockGuard guard(lock_);
  reconfiguring_ = on;
}

void Capture::set_url(std::string url) {
  platform::LockGuard guard(url_mutex_);
  url_ = std::move(url);
}

Capture::Command Capture::command() const {
  // A missing ffmpeg is reported before the source is looked at.
  std::vector<std::string> argv{store.binary(), "-hide_banner", "-loglevel", "error"};
  const json::Value config = *store.config();
  Command command = input_arguments(config);
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  // The business banner over the picture when a verified business record
  // exists, else the camera picture unmarked.
  camera::WatermarkSources banner{store.data, store.options().program_folder,
                                  *store.installation_identity, link_profile_};
  if (store.has_health_recorder()) {
    banner.performance_event = [&store = store](std::string_view code, std::string_view severity) {
      store.health_event(code, severity);
    };
  }
  for (std::string& argument : camera::overlay_arguments(banner))
    argv.push_back(std::move(argument));
  for (const char* argument : {"-an",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-tune",
                               "zerolatency",
                               "-pix_fmt",
                               "yuv420p",
                               "-force_key_frames",
                               "expr:gte(t,n_forced*1)",
                               "-x264-params",
                               "repeat-headers=1",
                               "-crf",
                               "23",
                               "-f",
                               "mpegts",
                               "-mpegts_flags",
                               "+resend_headers",
                               "-muxdelay",
                               "0",
                               "-flush_packets",
                               "1",
                               "pipe:1"}) {
    argv.emplace_back(argument);
  }
  command.argv = std::move(argv);
  return command;
}

void Capture::start_process() {
  Command camera_command;
  try {
    camera_command = command();
  } catch (const CameraMissing& missing) {
    CaptureLog(store.data / "capture.log", CredentialRedactor())
        .note("No hay una cámara USB conectada con el nombre " + missing.name);
    throw;
  }
  // ffmpeg's messages may repeat the camera's address.
  auto log = std::make_shared<CaptureLog>(store.data / "capture.log",
                                          CredentialRedactor({camera_command.address}));
  platform::SpawnOptions options;
  options.private_input = std::move(camera_command.private_input);
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::pipe();
  // Through us rather than straight into the file, so that credentials in
  // ffmpeg's messages can be removed first.
  options.err = platform::Redirect::pipe();
  auto camera =
      std::make_shared<CameraProcess>(platform::Process::spawn(camera_command.argv, options));
  camera->log_copier = std::thread([camera = camera.get(), log] {
    std::array<char, 4096> buffer;
    try {
      while (true) {
        const auto got = camera->read_errors(buffer, kLogReadWait);
        if (!got) continue;
        if (*got == 0) break;
        log->append(std::string_view(buffer.data(), *got));
      }
    } catch (const std::exception& error) {
      log->note(std::string("No se pudo leer la salida de errores de la cámara: ") + error.what());
    }
    log->finish();
  });

  // The thread of an earlier process has already cleared `proc_` and only
  // returns from here on.
  if (worker_thread_.joinable()) worker_thread_.join();
  std::promise<void> finished;
  std::shared_future<void> reading = finished.get_future().share();
  // The new thread waits for `lock_` before it touches anything shared, so
  // the attributes below are set before it sees them.
  worker_thread_ = std::thread([this, camera, finished = std::move(finished)]() mutable {
    read(camera);
    finished.set_value();
  });
  worker_ = std::move(reading);
  proc_ = std::move(camera);
  start_ = StreamStart();
  failed_ = false;
  last_frame_ = now();
}

Clock::time_point Capture::now() const { return limits_.clock ? limits_.clock() : Clock::now(); }

}  // namespace zivora::capture
