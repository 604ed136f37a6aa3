#include "platform/resource_samples.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel_text.h"

namespace zivora::platform {
namespace {

// The procfs files read here are a few kilobytes at most.
constexpr std::size_t kMaxFile = 1 << 16;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;  // 100-ns units

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole of a file in the folder `dir` (AT_FDCWD for an absolute path).
std::optional<std::string> read_at(int dir, const std::string& name) {
  Descriptor file(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxFile) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number of a "Key:   123 kB" line of meminfo or status.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      const auto parts = blank_fields(line.substr(key.size() + 1));
      if (parts.empty()) return std::nullopt;
      return number(parts[0]);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> kibibytes(std::string_view text, std::string_view key) {
  const auto value = field(text, key);
  if (!value || *value > UINT64_MAX / 1024) return std::nullopt;
  return *value * 1024;
}

long clock_ticks() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

std::uint64_t hundred_nanoseconds(std::uint64_t ticks) {
  const auto value = static_cast<unsigned __int128>(ticks) * kTicksPerSecond /
                     static_cast<unsigned __int128>(clock_ticks());
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

// [idle + iowait, user through steal], from the "cpu" line of stat. Guest
// time is already inside user and nice.
nlohmann::ordered_json cpu_times(const std::filesystem::path& proc) {
  if (clock_ticks() <= 0) return nullptr;
  const auto text = read_at(AT_FDCWD, (proc / "stat").string());
  if (!text || !text->starts_with("cpu ")) return nullptr;
  const auto parts = blank_fields(std::string_view(*text).substr(0, text->find('\n')));
  std::uint64_t counts[8] = {};
  if (parts.size() < 5) return nullptr;
  for (std::size_t i = 0; i < 8 && i + 1 < parts.size(); ++i) {
    const auto value = number(parts[i + 1]);
    if (!value) return nullptr;
    counts[i] = *value;
  }
  const std::uint64_t idle = counts[3] + counts[4];
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  return nlohmann::ordered_json::array({hundred_nanoseconds(idle), hundred_nanoseconds(total)});
}

nlohmann::ordered_json cpu_seconds(int dir) {
  const auto text = read_at(dir, "stat");
  if (!text || clock_ticks() <= 0) return nullptr;
  // The command name may hold spaces and parentheses: fields follow the last ")".
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return nullptr;
  const auto parts = blank_fields(std::string_view(*text).substr(close + 1));
  // utime and stime are fields 14 and 15 of the line; the state, field 3,
  // is the first after the name.
  if (parts.size() < 13) return nullptr;
  const auto user = number(parts[11]);
  const auto system = number(parts[12]);
  if (!user || !system) return nullptr;
  return static_cast<double>(*user + *system) / static_cast<double>(clock_ticks());
}

}  // namespace

nlohmann::ordered_json system_sample(const std::filesystem::path& proc) {
  const auto meminfo = read_at(AT_FDCWD, (proc / "meminfo").string());
  const auto total = meminfo ? kibibytes(*meminfo, "MemTotal") : std::nullopt;
  const auto available = meminfo ? kibibytes(*meminfo, "MemAvailable") : std::nullopt;
  if (!total || !available || *total == 0) return {{"available", false}};
  const std::uint64_t used = *total > *available ? *total - *available : 0;
  nlohmann::ordered_json figures = nlohmann::ordered_json::object();
  figures["available"] = true;
  figures["memoryLoadPercent"] = static_cast<int>(
      std::lround(100.0 * static_cast<double>(used) / static_cast<double>(*total)));
  figures["totalMemoryBytes"] = *total;
  figures["availableMemoryBytes"] = *available;
  figures["cpuTimes"] = cpu_times(proc);
  return figures;
}

std::optional<nlohmann::ordered_json> process_sample(int pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::nullopt;
  const Descriptor dir(
      ::open((proc / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  nlohmann::ordered_json figures = nlohmann::ordered_json::object();
  figures["pid"] = pid;
  figures["cpuSeconds"] = cpu_seconds(dir.get());
  if (const auto status = read_at(dir.get(), "status")) {
    const auto resident = kibibytes(*status, "VmRSS");
    const auto anonymous = kibibytes(*status, "RssAnon");
    if (resident && anonymous) {
      figures["workingSetBytes"] = *resident;
      figures["privateBytes"] = *anonymous + kibibytes(*status, "VmSwap").value_or(0);
    }
  }
  if (const auto io = read_at(dir.get(), "io")) {
    const auto read = field(*io, "rchar");
    const auto written = field(*io, "wchar");
    if (read && written) {
      figures["readBytes"] = *read;
      figures["writeBytes"] = *written;
    }
  }
  return figures;
}

double seconds_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace zivora::platform
