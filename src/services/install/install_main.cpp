/*
 * Turns the command line into a single job (closing, restoring or installing) and prints its
 * record as one line of JSON. main fetches the arguments, and run_install_native checks which
 * options may stand together before handing over to external_close, restore_program or install.
 * The record travels back to main, which prints it only after the job has returned. Failures
 * travel as exceptions, and main sorts them by type into exit requests.
 */
#include "services/install/install_main.h"

#include <array>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "platform/errors.h"
#include "services/install/external_close.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/restore_program.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

// The two entries marked false are flags; the other four take a value.
constexpr std::array<program::LongOption, 6> kOptions = {{{"--stage"},
                                                          {"--install-dir"},
                                                          {"--restore-from"},
                                                          {"--restore-latest", false},
                                                          {"--external-close", false},
                                                          {"--config"}}};
constexpr const char* kUsage =
    "usage: KorvaneZivoraZ9Q --service install-native [-h] [--stage STAGE] [--install-dir "
    "INSTALL_DIR] [--restore-from RESTORE_FROM] [--restore-latest] [--external-close] --config "
    "CONFIG";
constexpr const char* kHelp =
    "\n\noptions:\n  -h, --help            show this help message and exit\n"
    "  --stage STAGE\n  --install-dir INSTALL_DIR\n  --restore-from RESTORE_FROM\n"
    "  --restore-latest\n  --external-close\n  --config CONFIG\n";

// Values by option name; an empty value counts as absent, a flag reads "1".
std::map<std::string, std::string> parse(const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> values =
      program::parse_long_options(arguments, kOptions, kUsage, kHelp);
  program::require_options(values, {"--config"});
  // Erased so that has() can test presence alone: `--stage ""` then counts as no stage at all.
  std::erase_if(values, [](const auto& entry) { return entry.second.empty(); });
  return values;
}

}  // namespace

std::string output_line(const json::Value& record) {
  return json::write(
      record,
      {.sort_keys = false, .ascii_only = true, .item_separator = ", ", .key_separator = ": "});
}

json::Value run_install_native(const std::vector<std::string>& arguments, const JobHooks& hooks) {
  std::map<std::string, std::string> options = parse(arguments);
  const auto has = [&](const char* name) { return options.contains(name); };
  const std::string config = options["--config"];
  // Tested first and refused together with the three other job options, so the branches below
  // never run for a close request.
  if (has("--external-close")) {
    if (!has("--install-dir") || has("--stage") || has("--restore-from") ||
        has("--restore-latest")) {
      throw InvalidValue("Elige únicamente el cierre de esta instalación.");
    }
    external_close(options["--install-dir"], config);
    json::Value closed = json::Value::object();
    closed["closed"] = true;
    closed["scope"] = "selected-installation-only";
    return closed;
  }
  if (has("--restore-latest")) {
    if (has("--stage") || has("--restore-from") || !has("--install-dir")) {
      throw InvalidValue("Elige un destino para recuperar.");
    }
    const std::optional<fs::path> latest =
        program_install::latest_recovery(options["--install-dir"], config);
    if (!latest)
      throw InvalidValue("No existe un programa anterior verificable para esta instalación.");
    // The found recovery is rewritten as a --restore-from request and falls into the next branch.
    // --install-dir has to go, because that branch refuses the two together.
    options["--restore-from"] = latest->string();
    options.erase("--install-dir");
  }
  if (has("--restore-from")) {
    if (has("--stage") || has("--install-dir"))
      throw InvalidValue("Elige instalación o restauración.");
    return program_install::restore_program(options["--restore-from"], config, hooks.restored_file);
  }
  // With closing and restoring ruled out above, only an installation is left, and it needs both
  // its source and its destination.
  if (!has("--stage") || !has("--install-dir")) {
    throw InvalidValue("Falta el paquete o destino de instalación.");
  }
  program_install::InstallOptions install_options;
  // With the default JobHooks the watch is empty and copy_file is durable_copy.
  install_options.watch = hooks.watch;
  install_options.copy_file = hooks.copy_file;
  return program_install::install(options["--stage"], options["--install-dir"], config,
                                  install_options);
}

void main() { main(JobHooks{}); }

void main(const JobHooks& hooks) {
  json::Value record;
  try {
    record = run_install_native(program::command_line(), hooks);
  } catch (const ExitRequest&) {
    // Bad options and help already carry their exit request, so it passes unchanged. The first
    // matching handler wins, which is why std::exception stands last: placed earlier it would
    // swallow the refusals derived from it.
    throw;
  } catch (const program::ConfigRefusal&) {
    // The configuration to mend: its one line, no report.
    throw;
  } catch (const InvalidValue& refusal) {
    // A choice, a package or a folder the person gave: theirs to mend.
    throw ExitRequest::refusal(refusal.what());
  } catch (const TypeError& refusal) {
    throw ExitRequest::refusal(refusal.what());
  } catch (const OsError& refusal) {
    // The disk's answer (full, read-only, missing), already in Spanish.
    throw ExitRequest::refusal(refusal.what());
  } catch (const std::exception& error) {
    // Nothing foreseen: reported.
    throw ExitRequest::with_message(error.what());
  }
  // Reached only when no handler above threw, so a failed job leaves standard output empty.
  std::cout << output_line(record) << "\n" << std::flush;
}

}  // namespace zivora::install
