#pragma once
// The report of an abnormal end: the stack trace where the failure was
// thrown, ending with the kind of error and its message.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zivora::program {

// Must be called inside a catch block; describes the exception being handled,
// with the user part of any address in its message hidden.
std::string describe_current_exception();

// Must be called inside a catch block: the last `count` steps of the trace
// where the exception being handled was thrown that are this program's own
// functions, outer steps first, each as "<source file name>:<function>:<line>";
// empty when it was not traced or names none of them.
std::vector<std::string> current_exception_locations(std::size_t count);
// Appends the report to launcher-error.log beside the configuration file that
// the command line names (or the default one). Best effort: every failure is
// ignored, including `--config` standing last with no path after it.
void append_error_report(const std::vector<std::string>& arguments, const std::string& report);

// The folder that receives launcher-error.log, when one can be settled.
std::optional<std::filesystem::path> error_log_folder(const std::vector<std::string>& arguments);

// With `only`, for a service that takes no --config (the Center and its
// update worker): its reports go only to the folder it names with
// set_error_log_folder once it knows its data folder, never beside the
// table's configuration; until then they go to standard error alone.
void report_in_service_folder(bool only);
void set_error_log_folder(const std::filesystem::path& folder);

// Must be called inside a catch block. Ends the service for the exception
// being handled: reports it (unless it is an ExitRequest that is no abnormal
// end: a normal end, a usage error or a handled refusal; or a PortInUse or
// a ConfigRefusal, which end in their one line),
// writes its message or report on standard error, and returns the status the
// process ends with.
int end_with_current_exception(const std::vector<std::string>& arguments);

// From now on, std::terminate on any thread (an error escaping a thread's
// function, a joinable thread destroyed) reports as the entry point does and
// ends the process at once with the status it gives, or 1.
void report_terminate(const std::vector<std::string>& arguments);

}  // namespace zivora::program
