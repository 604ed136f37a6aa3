#include "base/program/error_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <typeinfo>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "base/program/thrown_trace.h"
#include "common/credential_redaction.h"
#include "common/exit_request.h"
#include "common/port_in_use.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::program {
namespace fs = std::filesystem;

namespace {
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string trace_text(std::span<void* const> frames) {
  std::ostringstream out;
  out << "Traceback (most recent call last):\n";
  for (auto address = frames.rbegin(); address != frames.rend(); ++address) {
    // A return address may lie past the end of its function when the call
    // was its last instruction (a throw), so the call itself is named.
    const boost::stacktrace::frame frame(static_cast<const char*>(*address) - 1);
    out << "  " << (frame.name().empty() ? "??" : frame.name());
    if (const std::string file = frame.source_file(); !file.empty())
      out << " at " << file << ':' << frame.source_line();
    out << '\n';
  }
  return out.str();
}

// A terminate with no error behind it: the trace is where it was called.
[[gnu::noinline]] std::string describe_terminate_without_exception() {
  void* frames[64];
  const int count = backtrace(frames, std::size(frames));
  // Frame 0 is this function.
  const std::span<void* const> callers(frames + 1, count > 1 ? count - 1 : 0);
  return trace_text(callers) + "std::terminate: called without an active exception\n";
}

platform::Mutex service_folder_lock;
// Set for a service that takes no --config.
bool service_folder_only GUARDED_BY(service_folder_lock) = false;
std::optional<fs::path> service_folder GUARDED_BY(service_folder_lock);

// Never freed: a detached thread may still terminate while static objects
// are being destroyed.
std::vector<std::string>* const terminate_arguments = new std::vector<std::string>();

[[noreturn]] void end_on_terminate() {
  thread_local bool reporting = false;
  if (reporting) _exit(1);  // the report itself failed
  reporting = true;
  // One report; a second thread failing meanwhile waits for the end.
  static platform::Mutex one_report;
  one_report.lock();
  int status = 1;
  if (abi::__cxa_current_exception_type() != nullptr) {
    status = end_with_current_exception(*terminate_arguments);
  } else {
    const std::string report = describe_terminate_without_exception();
    append_error_report(*terminate_arguments, report);
    std::cerr << report;
  }
  std::cerr.flush();
  // Destructors and exit handlers may wait for the very threads that are
  // failing, so nothing more runs.
  _exit(status);
}
}  // namespace

std::string describe_current_exception() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string kind = type != nullptr ? demangle(type->name()) : "unknown error";
  std::string message;
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& error) {
    message = error.what();
    object = dynamic_cast<const void*>(&error);
  } catch (...) {
  }
  const std::span<void* const> frames =
      type != nullptr ? thrown_frames(*type, object) : std::span<void* const>();
  return trace_text(frames) + kind + ": " + redact_credentials(message) + "\n";
}

std::vector<std::string> current_exception_locations(std::size_t count) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& error) {
    object = dynamic_cast<const void*>(&error);
  } catch (...) {
  }
  const std::span<void* const> frames = thrown_frames(*type, object);
  std::vector<std::string> steps;
  for (const void* address : frames) {
    if (steps.size() == count) break;
    const boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
    const std::string file = frame.source_file();
    std::string name = frame.name();
    name = name.substr(0, name.find('('));
    // Only this program's own functions: a stripped program names none of
    // them, and the runtime's frames (a thread's start) say nothing.
    if (file.empty() || !name.starts_with("zivora::")) continue;
    steps.push_back(fs::path(file).filename().string() + ":" + name + ":" +
                    std::to_string(frame.source_line()));
  }
  return {steps.rbegin(), steps.rend()};
}

std::optional<fs::path> error_log_folder(const std::vector<std::string>& arguments) {
  {
    const platform::LockGuard guard(service_folder_lock);
    if (service_folder_only) return service_folder;
  }
  const ConfigOption given = first_config_option(arguments);
  if (given.present && !given.path) return std::nullopt;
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

int end_with_current_exception(const std::vector<std::string>& arguments) {
  try {
    throw;
  } catch (const ExitRequest& exit) {
    if (exit.normal()) return 0;
    if (exit.reported()) append_error_report(arguments, describe_current_exception());
    if (exit.message()) std::cerr << *exit.message() << std::endl;
    return exit.exit_status();
  } catch (const PortInUse& refusal) {
    // Another program, or another installation, holds the port: nothing of
    // ours failed, so no report.
    std::cerr << refusal.what() << std::endl;
    return 1;
  } catch (const ConfigRefusal& refusal) {
    // The venue's configuration to mend, in its one line.
    std::cerr << refusal.what() << std::endl;
    return 1;
  } catch (...) {
    const std::string report = describe_current_exception();
    append_error_report(arguments, report);
    std::cerr << report << std::flush;
    return 1;
  }
}

void report_in_service_folder(bool only) {
  const platform::LockGuard guard(service_folder_lock);
  service_folder_only = only;
  service_folder.reset();
}

void set_error_log_folder(const fs::path& folder) {
  const platform::LockGuard guard(service_folder_lock);
  service_folder = fs::absolute(folder);
}

void report_terminate(const std::vector<std::string>& arguments) {
  *terminate_arguments = arguments;
  std::set_terminate(end_on_terminate);
}

}  // namespace zivora::program
