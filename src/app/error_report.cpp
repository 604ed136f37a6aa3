#include "app/error_report.h"

#include <boost/stacktrace/frame.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <typeinfo>

#include "app/config.h"
#include "app/thrown_trace.h"
#include "common/credential_redaction.h"

namespace zivora::app {
namespace fs = std::filesystem;

namespace {
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string trace_text() {
  std::ostringstream out;
  out << "Traceback (most recent call last):\n";
  const std::span<void* const> frames = last_thrown_frames();
  for (auto address = frames.rbegin(); address != frames.rend(); ++address) {
    const boost::stacktrace::frame frame(*address);
    out << "  " << (frame.name().empty() ? "??" : frame.name());
    if (const std::string file = frame.source_file(); !file.empty())
      out << " at " << file << ':' << frame.source_line();
    out << '\n';
  }
  return out.str();
}
}  // namespace

std::string describe_current_exception() {
  std::string kind = "unknown error";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) kind = demangle(type->name());
  std::string message;
  try {
    throw;
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
  }
  return trace_text() + kind + ": " + redact_credentials(message) + "\n";
}

std::optional<fs::path> error_log_folder(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != "--config") continue;
    if (i + 1 == arguments.size()) return std::nullopt;
    return fs::absolute(arguments[i + 1]).parent_path();
  }
  try {
    return fs::absolute(default_config(arguments)).parent_path();
  } catch (...) {
    return std::nullopt;
  }
}

void append_error_report(const std::vector<std::string>& arguments, const std::string& report) {
  try {
    const std::optional<fs::path> folder = error_log_folder(arguments);
    if (!folder) return;
    std::error_code ignored;
    fs::create_directories(*folder, ignored);
    std::ofstream log(*folder / "launcher-error.log", std::ios::binary | std::ios::app);
    log << report;
  } catch (...) {
    // Reporting must never change how the process ends.
  }
}

}  // namespace zivora::app
