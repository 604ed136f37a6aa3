// The installed program whose update client trusts the update source
// stand-in: its update profile is the one the build's fixtures anchor (the
// test publisher's key, the approved host on 127.0.0.1, the test CA as the
// only certificate authority). Built for the tests only; the delivered
// program holds none of it.
//
// The "next" flavour, the release an update installs, also cuts its own
// installation off where ZIVORA_CUT_AT says, as a power cut would: at a
// point of its install-native (see install_cuts.h), where whoever ran it
// (the update worker, the install script) dies with it, or, after
// "alone:", install-native alone while its worker lives on; "host-start",
// where its host, just started by the update worker, kills the worker;
// "host-dies", where that host ends at once; "center-restart", where the
// Center that the Center's update worker started for its check kills that
// worker; "center-stop", where the stop of the new Center that the worker
// runs as its rollback begins kills that worker.
//
// The current flavour, whose copy runs the Center's update worker, cuts
// that worker off as it starts for "center-worker".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "app/entry.h"
#include "base/program/command_line.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "shared/updates/update_profile.h"

#ifdef ZIVORA_PROGRAM_VERSION
#include "base/program/config.h"
#include "platform/process_table.h"
#include "shared/host_control/local_request.h"
#include "shared/updates/update_files.h"
#include "support/install_cuts.h"
#endif

namespace {

std::string cut_point() {
  const char* point = std::getenv("ZIVORA_CUT_AT");
  return point != nullptr ? point : "";
}

#ifndef ZIVORA_PROGRAM_VERSION
void (*center_worker_entry)() = nullptr;

void cut_center_worker() {
  if (cut_point() == "center-worker") ::kill(::getpid(), SIGKILL);
  center_worker_entry();
}
#else
void (*host_entry)() = nullptr;
void (*center_entry)() = nullptr;

bool has_argument(const std::string& wanted) {
  for (const std::string& argument : zivora::program::command_line())
    if (argument == wanted) return true;
  return false;
}

// The power goes for the installer and whoever ran it: the update worker
// that started it, or the whole process group of the script it runs in;
// after "alone:" for the installer only.
void cut_install_native() {
  std::string point = cut_point();
  const bool alone = point.starts_with("alone:");
  if (alone) point.erase(0, std::string("alone:").size());
  zivora::install::main(zivora::testing::cut_hooks(point, [alone] {
    if (!alone) {
      ::kill(::getppid(), SIGKILL);
      ::kill(0, SIGKILL);
    }
    zivora::testing::power_cut();
  }));
}

// The Center's update worker of this Center's data folder, killed: once.
void kill_center_worker() {
  const auto& arguments = zivora::program::command_line();
  std::string data;
  for (std::size_t at = 0; at + 1 < arguments.size(); ++at)
    if (arguments[at] == "--data-dir") data = arguments[at + 1];
  for (const int pid : zivora::platform::own_processes()) {
    const std::vector<std::string> its = zivora::platform::process_arguments(pid);
    bool worker = false, here = false;
    for (const std::string& argument : its) {
      worker = worker || argument == "center-update";
      here = here || argument.find(data + "/updates/recovery/") == 0;
    }
    if (worker && here) ::kill(pid, SIGKILL);
  }
  ::unsetenv("ZIVORA_CUT_AT");
}

// The Center's update worker, killed by the Center it started for its
// check, or by the stop it runs as its rollback begins.
void cut_center() {
  if ((cut_point() == "center-restart" && has_argument("--update-restart")) ||
      (cut_point() == "center-stop" && has_argument("--stop")))
    kill_center_worker();
  center_entry();
}

void cut_host() {
  if (cut_point() == "host-dies") zivora::testing::power_cut();
  if (cut_point() == "host-start") {
    const auto& arguments = zivora::program::command_line();
    std::size_t at = 1;
    while (at < arguments.size() && arguments[at] != "--config") ++at;
    const auto config_path = zivora::host_control::config_option(arguments, at);
    const zivora::json::Value worker = zivora::updates::read_object(
        zivora::updates::update_directory(zivora::program::load_config(*config_path)) /
        "worker-active.json");
    if (worker.contains("pid")) ::kill(worker.at("pid").get<int>(), SIGKILL);
    // One cut: what this host starts from here (a worker that takes the
    // job up again, its host) runs as it would after a real one.
    ::unsetenv("ZIVORA_CUT_AT");
  }
  host_entry();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::filesystem::path fixtures = ZIVORA_UPDATE_FIXTURES_DIR;
    const zivora::json::Value anchors =
        zivora::json::parse_strict(zivora::read_file_bytes(fixtures / "test-update-anchors.json"));
    zivora::updates::UpdateProfile profile =
        zivora::updates::pilot_profile("127.0.0.1:" + std::to_string(anchors.at("port").get<int>()),
                                       anchors.at("publicKey").get<std::string>());
    profile.trust_pem = zivora::read_file_bytes(fixtures / anchors.at("caFile").get<std::string>());
#ifdef ZIVORA_PROGRAM_VERSION
    // The "next" flavour: the release that an update installs.
    profile.version = ZIVORA_PROGRAM_VERSION;
#endif
    zivora::updates::use_update_profile(std::move(profile));
  } catch (const std::exception& error) {
    std::cerr << "update anchors: " << error.what() << "\n";
    return 2;
  }
  std::vector<zivora::app::ServiceRow> services(zivora::app::service_table().begin(),
                                                zivora::app::service_table().end());
  for (zivora::app::ServiceRow& row : services) {
#ifdef ZIVORA_PROGRAM_VERSION
    if (row.name == "install-native") row.entry = &cut_install_native;
    if (row.name == "host") {
      host_entry = row.entry;
      row.entry = &cut_host;
    }
    if (row.name == "center") {
      center_entry = row.entry;
      row.entry = &cut_center;
    }
#else
    if (row.name == "center-update") {
      center_worker_entry = row.entry;
      row.entry = &cut_center_worker;
    }
#endif
  }
  return zivora::app::run_entry(argc, argv, ZIVORA_COMPILED, services);
}
