#include "app/command_line.h"

#include <algorithm>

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

ConfigOption config_option(const std::vector<std::string>& arguments, std::size_t& i) {
  static constexpr std::string_view kFlag = "--config";
  const std::string& argument = arguments[i];
  if (argument == kFlag) {
    if (i + 1 == arguments.size()) return {true, std::nullopt};
    return {true, arguments[++i]};
  }
  if (argument.starts_with(kFlag) && argument[kFlag.size()] == '=') {
    return {true, argument.substr(kFlag.size() + 1)};
  }
  return {};
}

ConfigOption first_config_option(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (ConfigOption option = config_option(arguments, i); option.present) return option;
  }
  return {};
}

}  // namespace zivora::app
