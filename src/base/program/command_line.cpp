#include "base/program/command_line.h"

#include <algorithm>
#include <iostream>

#include "common/exit_request.h"

namespace zivora::program {
namespace {
std::vector<std::string>& stored() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

const std::vector<std::string>& command_line() { return stored(); }

void set_command_line(std::vector<std::string> arguments) { stored() = std::move(arguments); }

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

void usage_error(std::string_view usage, const std::string& message) {
  std::cerr << usage << "\nKorvaneZivoraZ9Q: error: " << message << std::endl;
  throw ExitRequest::with_status(2);
}

void show_help(std::string_view usage, std::string_view help) {
  std::cout << usage << help << std::flush;
  throw ExitRequest::with_status(0);
}

std::filesystem::path service_config_option(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& fallback,
                                            std::string_view service) {
  const std::string usage =
      "usage: KorvaneZivoraZ9Q --service " + std::string(service) + " [-h] [--config CONFIG]";
  std::filesystem::path config = fallback;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (const ConfigOption given = config_option(arguments, i); given.present) {
      if (!given.path) usage_error(usage, "argument --config: expected one argument");
      config = *given.path;
    } else if (argument == "-h" || argument == "--help") {
      show_help(usage,
                "\n\noptions:\n  -h, --help       show this help message and exit\n"
                "  --config CONFIG\n");
    } else {
      usage_error(usage, "unrecognized arguments: " + argument);
    }
  }
  return config;
}

std::map<std::string, std::string> parse_long_options(const std::vector<std::string>& arguments,
                                                      std::span<const LongOption> options,
                                                      std::string_view usage,
                                                      std::string_view help) {
  // Help comes first, whatever else the line holds, as for the services
  // that read their options one by one.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-h" || arguments[i] == "--help") show_help(usage, help);
  }
  std::map<std::string, std::string> values;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!argument.starts_with("--") || argument == "--")
      usage_error(usage, "unrecognized arguments: " + argument);
    const auto equals = argument.find('=');
    const std::string given = argument.substr(0, equals);
    const LongOption* match = nullptr;
    for (const LongOption& option : options) {
      if (option.name == given) {
        match = &option;
        break;
      }
      if (option.name.starts_with(given)) {
        if (match) usage_error(usage, "ambiguous option: " + given);
        match = &option;
      }
    }
    if (!match) usage_error(usage, "unrecognized arguments: " + argument);
    const std::string name(match->name);
    if (!match->takes_value) {
      if (equals != std::string::npos)
        usage_error(usage, "argument " + name + ": ignored explicit argument");
      values[name] = "1";
    } else if (equals != std::string::npos) {
      values[name] = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      values[name] = arguments[++i];
    } else {
      usage_error(usage, "argument " + name + ": expected one argument");
    }
  }
  return values;
}

}  // namespace zivora::program
