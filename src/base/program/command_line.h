#pragma once
// The process command line as the entry point leaves it: the program path
// first, then the chosen service's own options. Services read their options
// from here, never from main's argv.
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::program {

const std::vector<std::string>& command_line();
void set_command_line(std::vector<std::string> arguments);

// The configuration file option, "--config PATH" or "--config=PATH".
struct ConfigOption {
  bool present = false;             // the argument is that option
  std::optional<std::string> path;  // none for a "--config" that ends the line
};
// Reads the option at arguments[i]; when present, `i` is left on the last
// argument it used.
ConfigOption config_option(const std::vector<std::string>& arguments, std::size_t& i);
// The first such option after the program path.
ConfigOption first_config_option(const std::vector<std::string>& arguments);

// The options of a service that takes only `--config`: its value, else
// `fallback`. "-h" or "--help" prints the usage of `service` and ends the
// process with status 0; any other argument is a usage error.
std::filesystem::path service_config_option(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& fallback,
                                            std::string_view service);

// Usage errors, each one Spanish line on standard error that names the
// option, status 2 and no report (by throwing ExitRequest): what every
// service does with a command line it cannot read.
[[noreturn]] void usage_error(const std::string& line);
// An argument that is no option of the service.
[[noreturn]] void unknown_argument(std::string_view argument);
// An option that takes a value, given none.
[[noreturn]] void missing_value(std::string_view option);
// An option given a value outside `choices`.
[[noreturn]] void invalid_choice(std::string_view option, std::string_view value,
                                 std::initializer_list<std::string_view> choices);
// An option given a value that is not a whole number.
[[noreturn]] void invalid_integer(std::string_view option, std::string_view value);

// Ends the process with `usage` followed by `help` (its options, "\n\noptions:
// ..." ) on standard output and status 0 (by throwing ExitRequest): what
// "-h" and "--help" do for every service.
[[noreturn]] void show_help(std::string_view usage, std::string_view help);

// One long option of a one-shot service: "--name value" or "--name=value"
// when it takes a value, a flag otherwise.
struct LongOption {
  std::string_view name;
  bool takes_value = true;
};

// The options after the program path, by full name: any prefix that fits
// one option alone stands for it, a flag reads "1" and an option given twice
// keeps its last value. "-h" or "--help" ends the process with show_help
// (`usage`, `help`); any other argument is a usage error.
std::map<std::string, std::string> parse_long_options(const std::vector<std::string>& arguments,
                                                      std::span<const LongOption> options,
                                                      std::string_view usage,
                                                      std::string_view help);

// A usage error naming every option of `required` that `values` lacks or
// gives empty.
void require_options(const std::map<std::string, std::string>& values,
                     std::initializer_list<std::string_view> required);

}  // namespace zivora::program
