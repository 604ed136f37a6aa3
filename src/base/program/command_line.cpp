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

namespace {
// "a", "a y b", "a, b y c" (with "o" for `conjunction`: "a, b o c").
std::string listed(std::span<const std::string_view> items, std::string_view conjunction = "y") {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " " + std::string(conjunction) + " " : ", ";
    text += items[i];
  }
  return text;
}
}  // namespace

void usage_error(const std::string& line) { throw ExitRequest::usage_error(line); }

void unknown_argument(std::string_view argument) {
  usage_error("Opción desconocida: " + std::string(argument) + " (--help muestra las opciones)");
}

void missing_value(std::string_view option) {
  usage_error("Falta el valor de " + std::string(option));
}

void invalid_choice(std::string_view option, std::string_view value,
                    std::initializer_list<std::string_view> choices) {
  usage_error("Valor no válido para " + std::string(option) + ": " + std::string(value) +
              " (elige " + listed({choices.begin(), choices.size()}, "o") + ")");
}

void invalid_integer(std::string_view option, std::string_view value) {
  usage_error("Valor no válido para " + std::string(option) + ": " + std::string(value) +
              " (debe ser un número entero)");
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
      if (!given.path) missing_value("--config");
      config = *given.path;
    } else if (argument == "-h" || argument == "--help") {
      show_help(usage,
                "\n\noptions:\n  -h, --help       show this help message and exit\n"
                "  --config CONFIG\n");
    } else {
      unknown_argument(argument);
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
    if (!argument.starts_with("--") || argument == "--") unknown_argument(argument);
    const auto equals = argument.find('=');
    const std::string given = argument.substr(0, equals);
    const LongOption* match = nullptr;
    for (const LongOption& option : options) {
      if (option.name == given) {
        match = &option;
        break;
      }
      if (option.name.starts_with(given)) {
        if (match) usage_error("La opción " + given + " es ambigua; escríbela completa");
        match = &option;
      }
    }
    if (!match) unknown_argument(argument);
    const std::string name(match->name);
    if (!match->takes_value) {
      if (equals != std::string::npos) usage_error("La opción " + name + " no lleva valor");
      values[name] = "1";
    } else if (equals != std::string::npos) {
      values[name] = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      values[name] = arguments[++i];
    } else {
      missing_value(name);
    }
  }
  return values;
}

void require_options(const std::map<std::string, std::string>& values,
                     std::initializer_list<std::string_view> required) {
  std::vector<std::string_view> missing;
  for (const std::string_view name : required) {
    const auto found = values.find(std::string(name));
    if (found == values.end() || found->second.empty()) missing.push_back(name);
  }
  if (missing.empty()) return;
  usage_error(
      (missing.size() == 1 ? "Falta la opción obligatoria " : "Faltan las opciones obligatorias ") +
      listed(missing));
}

}  // namespace zivora::program
