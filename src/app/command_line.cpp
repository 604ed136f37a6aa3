#include "app/command_line.h"

#include <algorithm>
#include <iostream>

#include "common/exit_request.h"

namespace zivora::app {
namespace {
std::vector<std::string>& stored() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

const std::vector<std::string>& command_line() { return stored(); }

void set_command_line(std::vector<std::string> arguments) { stored() = std::move(arguments); }

std::optional<std::string> option_value(const std::vector<std::string>& arguments,
                                        std::string_view flag) {
  // The program path is never an option.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == flag) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(),
                   flag) != arguments.end();
}

std::filesystem::path config_option(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& fallback,
                                    std::string_view service) {
  const std::string usage =
      "usage: KorvaneZivoraZ9Q --service " + std::string(service) + " [-h] [--config CONFIG]";
  const auto usage_error = [&](const std::string& message) {
    std::cerr << usage << "\nKorvaneZivoraZ9Q: error: " << message << std::endl;
    return ExitRequest::with_status(2);
  };
  std::filesystem::path config = fallback;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--config") {
      if (i + 1 >= arguments.size()) throw usage_error("argument --config: expected one argument");
      config = arguments[++i];
    } else if (argument.starts_with("--config=")) {
      config = argument.substr(std::string_view("--config=").size());
    } else if (argument == "-h" || argument == "--help") {
      std::cout << usage << "\n\noptions:\n  -h, --help       show this help message and exit\n"
                << "  --config CONFIG\n"
                << std::flush;
      throw ExitRequest::with_status(0);
    } else {
      throw usage_error("unrecognized arguments: " + argument);
    }
  }
  return config;
}

}  // namespace zivora::app
