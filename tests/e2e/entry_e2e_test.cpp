// The executable as a user starts it: which service runs, where an abnormal
// end is reported, and what a refusal leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "common/json.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/loopback_port.h"
#include "support/small_volume.h"
#include "support/stand_in_table.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {
namespace fs = std::filesystem;
using zivora::platform::run;
using zivora::platform::RunOptions;
using zivora::platform::RunResult;
using zivora::testing::read_file;
using zivora::testing::SmallVolume;
using zivora::testing::StandInTable;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;

// This is the complete text expected on standard error, without its newline. The comparison below
// is for equality, so a prefix, a second line or the rejected name repeated in the message would
// fail it.
constexpr const char* kUnknown = "Servicio Korvane Zivora Z9Q desconocido";

// Sends LOCALAPPDATA into the test's own folder, so anything the program writes to its default
// state location lands where the test can look for it. The run is given 30 seconds; tests that
// need longer, or another variable, call run directly.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& local_app_data) {
  RunOptions options;
  options.env_overrides = {{"LOCALAPPDATA", local_app_data.string()}};
  return run(argv, std::chrono::seconds(30), options);
}

// An installed program folder holding a copy of the installed build under `name`.
fs::path install_as(const TempDir& dir, const std::string& name) {
  // The copy gets a folder of its own, away from the build it came from. The filesystem calls here
  // are the throwing forms, so a failed copy ends the test instead of leaving a path to nothing.
  // overwrite_existing lets a second call with the same name succeed.
  const fs::path program = dir / "program" / name;
  fs::create_directories(program.parent_path());
  fs::copy_file(ZIVORA_INSTALLED_PROGRAM, program, fs::copy_options::overwrite_existing);
  return program;
}

// A service name typed wrong is the person's to mend: one line, status 1,
// no report, in a development run beside its configuration and in the
// installed program in its default state folder alike.
TEST(EntryE2E, UnknownServiceIsOneLineAndNoReport) {
  TempDir dir;
  const fs::path program = install_as(dir, "KorvaneZivoraZ9Q");
  const fs::path config = dir / "state" / "config.json";
  // The names are near misses of the real service "recorder": one has a capital letter, the other
  // a trailing space. Both must be refused, so a change that trims or folds case would fail here.
  // The middle case passes no --config, which leaves the installed copy to its default folder.
  const std::vector<std::vector<std::string>> cases = {
      {ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", "--service", "Recorder", "--config",
       config.string()},
      {program.string(), "--service", "Recorder"},
      {program.string(), "--service", "recorder ", "--config", config.string()},
  };
  for (const std::vector<std::string>& argv : cases) {
    const RunResult result = run_program(argv, dir / "local");
    EXPECT_EQ(result.exit_code, 1) << argv[0];
    EXPECT_EQ(result.stderr_tail, std::string(kUnknown) + "\n") << argv[0];
  }
  // Nothing in this test creates the state folder or the local one, so their absence after three
  // runs shows that a bad name is refused before anything is written.
  EXPECT_FALSE(fs::exists(config.parent_path()));
  EXPECT_FALSE(fs::exists(dir / "local"));
}

TEST(EntryE2E, UsageErrorsAndHandledRefusalsAreNoCrashReports) {
  // The folder is set up once and shared by the rows below without a reset. Each row must
  // therefore leave it as found, and a row that writes something fails its own checks and possibly
  // those of later rows.
  TempDir dir;
  const fs::path state = dir / "state";
  const std::string config = (state / "config.json").string();
  const std::string center = (dir / "centro").string();
  // A marker text, compared after each run. A report that is appended changes it just as one that
  // replaces the file does, which a check for mere existence would miss.
  write_file(state / "launcher-error.log", "previo\n");
  // An update whose worker was killed and whose recovery copy does not take
  // its job up: the desktop's handled refusal once it has tried.
  const fs::path updates = state / "updates";
  // The same id goes into the pending request, the recovery folder's name and the job inside that
  // folder. It has to match in all three for them to describe one update.
  const std::string id = "0123456789abcdef0123456789abcdef";
  write_file(updates / "installing.json", R"({"requestedAt": 1, "requestId": ")" + id + "\"}");
  // The pid is 2147483647, the largest signed 32-bit value and above the highest pid Linux hands
  // out, so no live process can be taken for the worker.
  write_file(updates / "worker-active.json",
             R"({"pid": 2147483647, "created": 1, "path": "/gone/KorvaneZivoraZ9Q"})");
  const fs::path recovery = updates / "recovery" / ("v9.0.0-" + id);
  write_file(recovery / "update-job.json", R"({"requestId": ")" + id + "\"}");
  write_file(recovery / "KorvaneZivoraZ9Q", "#!/bin/sh\nexit 0\n");
  // Without the execute bits the script could not be started at all, and the row would exercise a
  // failed launch instead of a launch that achieves nothing.
  fs::permissions(recovery / "KorvaneZivoraZ9Q", fs::perms(0755));
  // One launch and its outcome. Status 2 stands for arguments that cannot be accepted; status 1
  // for arguments that were read properly but ask for something that is refused, as in the last
  // three rows.
  struct Case {
    // Everything after the program's path, starting with --service and its value. The failure
    // label reads element 1, so a row needs at least two elements.
    std::vector<std::string> arguments;
    int status;
    // The whole expected line without its newline. The rows tell close cases apart: a trailing
    // "--config" lacks its value, while "--config=" with nothing after it counts as the option not
    // being given.
    std::string says;
  };
  // Every option reader once: its usage error is one Spanish line naming
  // the option, status 2.
  const std::vector<Case> cases = {
      {{"--service", "desktop", "--config", config, "--page", "foo"},
       2,
       "Valor no válido para --page: foo (elige mesa, admin, configurar o actualizaciones)"},
      {{"--service", "desktop", "--config", config, "--bogus"},
       2,
       "Opción desconocida: --bogus (--help muestra las opciones)"},
      {{"--service", "gateway", "--config", config, "--bogus"},
       2,
       "Opción desconocida: --bogus (--help muestra las opciones)"},
      {{"--service", "recorder", "--config", config, "extra"},
       2,
       "Opción desconocida: extra (--help muestra las opciones)"},
      {{"--service", "center", "--data-dir", center, "--bogus"},
       2,
       "Opción desconocida: --bogus (--help muestra las opciones)"},
      {{"--service", "stop", "--config"}, 2, "Falta el valor de --config"},
      {{"--service", "center", "--port", "ochenta"},
       2,
       "Valor no válido para --port: ochenta (debe ser un número entero)"},
      {{"--service", "center", "--data-dir", center, "--stop=1"},
       2,
       "La opción --stop no lleva valor"},
      {{"--service", "center", "--data-dir", center, "--upd"},
       2,
       "La opción --upd es ambigua; escríbela completa"},
      {{"--service", "update", "--config", config}, 2, "Falta la opción obligatoria --job"},
      {{"--service", "update", "--resume"}, 2, "Faltan las opciones obligatorias --config y --job"},
      {{"--service", "check-update", "--config="}, 2, "Falta la opción obligatoria --config"},
      {{"--service", "center-update", "--resume"}, 2, "Falta la opción obligatoria --job"},
      {{"--service", "install-native", "--install-dir", center},
       2,
       "Falta la opción obligatoria --config"},
      {{"--service", "cleanup", "--config", config, "--action", "borrar", "--plan", center},
       2,
       "Valor no válido para --action: borrar (elige prepare, preview o apply)"},
      {{"--service", "cleanup", "--config", config, "--mode", "reset"},
       2,
       "Faltan las opciones obligatorias --action y --plan"},
      {{"--service", "desktop", "--config", config, "--no-browser"},
       1,
       "La actualización se interrumpió. Solicita recuperación al proveedor; el respaldo está en "
       "la carpeta updates/recovery junto a la configuración. Tus videos se conservan."},
      {{"--service", "install-native", "--config", config},
       1,
       "Falta el paquete o destino de instalación."},
      {{"--service", "install-native", "--config", config, "--install-dir", center,
        "--restore-latest"},
       1,
       "No existe un programa anterior verificable para esta instalación."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = run_program(argv, dir / "local");
    // Labels a failure with the service and the last argument, for example "desktop --bogus". The
    // reference is bound to a temporary string, whose life C++ extends to the end of the loop
    // body.
    const std::string& shown = c.arguments[1] + " " + c.arguments.back();
    EXPECT_EQ(result.exit_code, c.status) << shown << ": " << result.stderr_tail;
    EXPECT_EQ(result.stderr_tail, c.says + "\n") << shown;
    // A usage error must print nothing on standard output. The status 1 rows are not held to this.
    if (c.status == 2) EXPECT_EQ(result.stdout_text, "") << shown;
    EXPECT_EQ(read_file(state / "launcher-error.log"), "previo\n") << shown;
    // Several rows name this folder as a data folder, a plan or an install folder. It must still
    // not exist, so the refusal has to come before the folder is made.
    EXPECT_FALSE(fs::exists(center)) << shown;
    EXPECT_FALSE(fs::exists(dir / "local")) << shown;
  }
}

// Every launcher-error.log under `folder`.
std::vector<fs::path> reports_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  // The error_code forms keep the search from throwing. A folder that is missing or cannot be
  // opened gives the end iterator at once and so an empty list, and an error on the way ends the
  // walk with what was found so far.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == "launcher-error.log") found.push_back(it->path());
  }
  // Callers compare the list with an empty vector instead of checking its size, so a failure
  // prints the paths of the reports that turned up.
  return found;
}

// A configuration every table-side role can run under, on free ports.
zivora::json::Value usable_settings() {
  // The token has 44 characters, above the minimum of 24 that the token refusal below states. The
  // ports are picked anew on each call, so a test calls this once and copies the result for its
  // variations. The relative dataDir is looked for beside the configuration, as state/data.
  return {{"apiToken", "token-de-prueba-e2e-con-mas-de-24-caracteres"},
          {"host", "127.0.0.1"},
          {"port", unused_port()},
          {"replayPort", unused_port()},
          {"gatewayPort", unused_port()},
          {"tableId", "mesa-01"},
          {"source", "testsrc"},
          {"dataDir", "data"},
          {"discoveryEnabled", false}};
}

// A small disk mounted read-only on `folder`, as a disk that has turned so;
// nullopt with the reason in `why` where none can be mounted.
std::optional<SmallVolume> read_only_disk(const fs::path& folder, std::string& why) {
  // The volume is mounted writable and then switched.
  std::optional<SmallVolume> disk = SmallVolume::mount(folder, 1 << 20, why);
  // If the switch fails the volume is dropped, so a caller that gets a value can rely on it
  // refusing writes. Handing back a writable one would make the rows that expect a refusal fail
  // for the wrong cause.
  if (disk && !disk->make_read_only(why)) disk.reset();
  return disk;
}

// What each service does with "--help", and with a port that another program
// holds: its help and status 0; one Spanish line, status 1 and no error
// report. Neither is an abnormal end.
TEST(EntryE2E, HelpAndAHeldPortAreNoAbnormalEnds) {
  TempDir dir;
  const fs::path config = dir / "state" / "config.json";
  // The ports are kept by name because the settings, the rows that occupy them and the expected
  // messages must all use the same numbers.
  const std::uint16_t table = unused_port(), replay = unused_port(), gateway = unused_port(),
                      center = unused_port();
  const zivora::json::Value settings = {
      {"apiToken", "token-de-prueba-e2e-con-mas-de-24-caracteres"},
      {"host", "127.0.0.1"},
      {"port", table},
      {"replayHost", "127.0.0.1"},
      {"replayPort", replay},
      {"gatewayHost", "127.0.0.1"},
      {"gatewayPort", gateway},
      {"tableId", "mesa-01"},
      {"source", "testsrc"},
      {"minimumFreeMB", 1},
      {"dataDir", "data"},
      {"discoveryEnabled", false},
      {"replayEnabled", false}};
  write_file(config, settings.dump());
  const std::string program = ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q";

  // No other option is passed, so help has to be answered before required options are checked:
  // update, refused above without --job, must end with status 0 here. Fourteen services with two
  // flags make 28 runs.
  for (const char* service : {"recorder", "center", "replay", "gateway", "diagnostic-supervisor",
                              "desktop", "host", "stop", "support-watch", "install-native",
                              "cleanup", "update", "check-update", "center-update"}) {
    for (const char* flag : {"--help", "-h"}) {
      const RunResult result = run_program({program, "--service", service, flag}, dir / "local");
      const std::string shown = std::string(service) + " " + flag;
      EXPECT_EQ(result.exit_code, 0) << shown << ": " << result.stderr_tail;
      EXPECT_TRUE(result.stdout_text.starts_with("usage: ")) << shown << ": " << result.stdout_text;
      EXPECT_EQ(result.stderr_tail, "") << shown;
    }
  }

  // One row per service with the port taken from it. The recorder, replay, gateway and center rows
  // lose the port they serve on. The host row loses the replay port and the desktop row the
  // gateway port, so these two must also notice ports other than the table's own.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::uint16_t held;
  } held_ports[] = {
      {"host", {"--service", "host", "--config", config.string()}, replay},
      {"desktop", {"--service", "desktop", "--config", config.string(), "--no-browser"}, gateway},
      {"recorder", {"--service", "recorder", "--config", config.string()}, table},
      {"replay", {"--service", "replay", "--config", config.string()}, replay},
      {"gateway", {"--service", "gateway", "--config", config.string()}, gateway},
      {"center",
       {"--service", "center", "--data-dir", (dir / "centro").string(), "--port",
        std::to_string(center), "--no-browser"},
       center},
  };
  // A table that has run, whose database the replay opens (an empty file is
  // an empty database).
  write_file(config.parent_path() / "data" / "zud.avorir", "");
  for (const auto& c : held_ports) {
    {
      // The inner block ends the holder's life before the ports are probed below. If it lived on,
      // it would itself accept the connection on the held port and the check would fail.
      StandInTable holder(c.held);
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      const RunResult result = run_program(argv, dir / "local");
      EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.stderr_tail;
      // The message must carry the number of the held port, which shows that the service named the
      // port that was really in its way and not another from the configuration.
      EXPECT_EQ(result.stderr_tail,
                "El puerto " + std::to_string(c.held) + " está ocupado por otra instalación\n")
          << c.name;
    }
    // Nothing was left serving.
    for (const std::uint16_t port : {table, replay, gateway, center})
      EXPECT_FALSE(zivora::testing::accepts_connections(port)) << c.name << " " << port;
  }
  EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{});

  // The README's configuration names no gatewayPort: the host reads the
  // gateway's own 8775, as the gateway does, rather than failing on the
  // missing key.
  zivora::json::Value without_gateway = settings;
  // The key is taken out of a copy and the file is rewritten, so 8775 appears nowhere in the
  // configuration. The number in the message below can then come only from the program's own
  // default.
  without_gateway.erase("gatewayPort");
  write_file(config, without_gateway.dump());
  // 8775 is fixed, unlike the ports above, so the machine may already be using it. A pointer lets
  // the holder stay empty when binding it throws.
  std::unique_ptr<StandInTable> holder;
  try {
    holder = std::make_unique<StandInTable>(8775);
  } catch (const std::system_error&) {
    // If the bind failed but something answers on the port, that program serves as the holder and
    // the test goes on. If nothing answers, the port is bound without listening, which is not the
    // case under test, so the rest is skipped; the checks above have already run.
    if (!zivora::testing::accepts_connections(8775))
      GTEST_SKIP() << "port 8775 is bound here by something that does not listen";
  }
  const RunResult result =
      run_program({program, "--service", "host", "--config", config.string()}, dir / "local");
  EXPECT_EQ(result.exit_code, 1) << result.stderr_tail;
  EXPECT_EQ(result.stderr_tail, "El puerto 8775 está ocupado por otra instalación\n");
  EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{});
}

// A configuration that is readable but wrong, or no configuration at all, as
// a venue leaves it, or a data folder its disk refuses: every role that
// reads it ends with one Spanish line on standard error and status 1, and
// leaves no error report anywhere. The same for the Center given a file for
// its data folder.
TEST(EntryE2E, AnUnusableConfigurationIsOneSpanishLineInEveryRole) {
  TempDir dir;
  const fs::path state = dir / "state";
  std::string why;
  // The disk is mounted beside the state folder, not in it, because the loop below deletes the
  // state folder before each run. Being declared after dir, it is also destroyed before it.
  const std::optional<SmallVolume> read_only = read_only_disk(dir / "solo-lectura", why);
  const fs::path config = state / "config.json";
  const std::string program = ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q";
  const zivora::json::Value good = usable_settings();
  // Builds the text of a configuration that differs from the good one in a single key, for example
  // port set to 70000. It works on a copy, so rows cannot affect one another and a refusal can be
  // traced to that one value.
  const auto with = [&](const char* key, const zivora::json::Value& value) {
    zivora::json::Value settings = good;
    settings[key] = value;
    return settings.dump();
  };
  const auto with_port = [&](const zivora::json::Value& port) { return with("port", port); };
  const std::string port_refusal = "El valor de port debe ser un puerto entre 1 y 65535";
  // The expected path has its symbolic links resolved, to match the one the program prints even
  // when the temporary folder is reached through a link. weakly_canonical accepts a path whose
  // last parts do not exist yet, as is the case here.
  const std::string shown = (fs::weakly_canonical(state) / "config.json").string();
  // One unusable setup and the line that every role must answer it with.
  struct Configuration {
    std::string name;
    // Kept as a function and not run while the table is built: the state folder is emptied before
    // each role, so the setup has to be made again each time.
    std::function<void()> write;
    std::string says;
  };
  // The first eight rows need no special disk. The lambdas capture by reference, which holds
  // because config, good and state outlive the loop that calls them.
  std::vector<Configuration> configurations = {
      {"a port that is a word", [&] { write_file(config, with_port("abc")); }, port_refusal},
      {"a port past 65535", [&] { write_file(config, with_port(70000)); }, port_refusal},
      {"a null port", [&] { write_file(config, with_port(nullptr)); }, port_refusal},
      {"a folder", [&] { fs::create_directories(config); },
       "La configuración " + shown + " no es un archivo"},
      {"no JSON", [&] { write_file(config, "puerto = 8765\n"); },
       "La configuración " + shown + " no es JSON válido en UTF-8"},
      {"an array", [&] { write_file(config, "[]"); }, "La configuración debe ser un objeto JSON"},
      {"a data folder that is a file",
       [&] {
         // An empty file takes the place where the data folder should be, so the path exists but
         // is of the wrong kind.
         write_file(state / "datos", "");
         zivora::json::Value settings = good;
         settings["dataDir"] = "datos";
         write_file(config, settings.dump());
       },
       "La carpeta de datos " + (fs::weakly_canonical(state) / "datos").string() +
           " no es una carpeta"},
      {"a data folder under a file",
       [&] {
         // Here the file stands where a parent folder is needed: datos/mesa does not exist and
         // cannot be made beneath a file. The expected message is therefore about creating the
         // folder, not about its kind.
         write_file(state / "datos", "");
         write_file(config, with("dataDir", "datos/mesa"));
       },
       "No se puede crear la carpeta de datos " +
           (fs::weakly_canonical(state) / "datos" / "mesa").string()},
  };
  // These two rows need a mounted disk. Where none can be had the reason is printed and the other
  // rows still run, so a pass alone does not show that they were covered.
  if (read_only) {
    const fs::path folder = fs::weakly_canonical(read_only->folder());
    // The disk's own folder exists, so the refusal is about writing in it. The next row names a
    // folder inside that has yet to be made, and is refused at its creation. Both lambdas copy
    // `folder`, which is local to this block and gone by the time they run.
    configurations.push_back({"a data folder on a read-only disk",
                              [&, folder] { write_file(config, with("dataDir", folder.string())); },
                              "La carpeta de datos " + folder.string() + " no admite escritura"});
    configurations.push_back(
        {"a data folder to make on a read-only disk",
         [&, folder] { write_file(config, with("dataDir", (folder / "datos").string())); },
         "No se puede crear la carpeta de datos " + (folder / "datos").string()});
  } else {
    std::cout << "no read-only disk here: " << why << std::endl;
  }
  // Sixteen keys that must hold a text each get the number 12345, and the refusal must name the
  // key.
  for (const char* key :
       {"apiToken", "host", "replayHost", "gatewayHost", "lanHost", "publicBaseUrl", "tableId",
        "tableName", "source", "usbResolution", "usbInputCodec", "usbPixelFormat", "controlMode",
        "mediaDirectory", "bridgeConfig", "ffmpeg"}) {
    // The loop variable is copied into the lambda because the lambda runs after this loop has
    // ended. The pointer it copies stays good, since it points to a string literal.
    configurations.push_back({std::string(key) + " given a number",
                              [&, key] { write_file(config, with(key, 12345)); },
                              std::string("El valor de ") + key + " debe ser un texto"});
  }
  // The members outside the texts and the numbers, of the wrong kind: a
  // switch whose text would read as on, an object member's own member.
  configurations.push_back({"a switch given a text",
                            [&] { write_file(config, with("desktopMode", "false")); },
                            "El valor de desktopMode debe ser verdadero o falso"});
  // The bad value sits one level down, and the message must give the path with a dot,
  // updates.channel, so the person can find it.
  configurations.push_back({"an update channel given a number",
                            [&] {
                              write_file(config, with("updates", {{"channel", 2}}));
                            },
                            "El valor de updates.channel debe ser un texto"});
  // This job file is not created. The update role must still answer with the configuration's
  // refusal, which fixes the order: the configuration is judged before the job is looked for.
  const std::string job = (dir / "job.json").string();
  // The first element is the service; the rest are options put after --config. With the disk there
  // are 28 configurations, so these ten roles make 280 runs, and 260 without it.
  const std::vector<std::vector<std::string>> roles = {
      {"recorder"},
      {"replay"},
      {"gateway"},
      {"diagnostic-supervisor"},
      {"desktop", "--no-browser"},
      {"host"},
      {"stop"},
      {"support-watch"},
      {"update", "--job", job},
      {"check-update"},
  };
  for (const auto& configuration : configurations) {
    for (const std::vector<std::string>& role : roles) {
      // Clearing comes first because a former row or run may have left something in the way: after
      // the "a folder" row, config.json is a directory and could not be written as a file.
      fs::remove_all(state);
      fs::create_directories(state);
      configuration.write();
      std::vector<std::string> argv = {program, "--service", role.front(), "--config",
                                       config.string()};
      argv.insert(argv.end(), role.begin() + 1, role.end());
      const RunResult result = run_program(argv, dir / "local");
      const std::string row = role.front() + " with " + configuration.name;
      EXPECT_EQ(result.exit_code, 1) << row << ": " << result.stderr_tail;
      EXPECT_EQ(result.stderr_tail, configuration.says + "\n") << row;
      // The search covers the whole temporary folder, so a report is found whether it was written
      // beside the configuration or in the local folder.
      EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{}) << row;
    }
  }

  // The Center takes its folder from --data-dir and not from the configuration, so it stands
  // outside the table of roles and is run on its own.
  write_file(dir / "centro", "");
  const RunResult center =
      run_program({program, "--service", "center", "--data-dir", (dir / "centro").string(),
                   "--port", std::to_string(unused_port()), "--no-browser"},
                  dir / "local");
  EXPECT_EQ(center.exit_code, 1) << center.stderr_tail;
  EXPECT_EQ(center.stderr_tail,
            "La carpeta de datos del Centro " + (dir / "centro").string() + " no es una carpeta\n");
  EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{});
  if (read_only) {
    // The path is used as given, without resolving links, because the Center is expected to repeat
    // the folder in its message just as it was passed.
    const fs::path folder = read_only->folder();
    const RunResult on_read_only =
        run_program({program, "--service", "center", "--data-dir", folder.string(), "--port",
                     std::to_string(unused_port()), "--no-browser"},
                    dir / "local");
    EXPECT_EQ(on_read_only.exit_code, 1) << on_read_only.stderr_tail;
    EXPECT_EQ(on_read_only.stderr_tail,
              "La carpeta de datos del Centro " + folder.string() + " no admite escritura\n");
    EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{});
  }
}

// The refusals a person causes beyond the configuration's, in every role
// each concerns: a token the table cannot run under, a job file named
// wrong, a check with nothing pending, a service started while its copy
// runs, a Center stopped from another account. Each ends with one Spanish
// line, status 1, and leaves no error report; a stop or a support pass
// that has nothing to do ends normally, making what it needs.
TEST(EntryE2E, ARefusalAPersonCausesIsOneSpanishLineInEveryRoleItConcerns) {
  TempDir dir;
  const fs::path state = dir / "state";
  const fs::path config = state / "config.json";
  const fs::path data = state / "data";
  const std::string program = ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q";
  const zivora::json::Value good = usable_settings();
  const std::string token_refusal = "Configura una apiToken de al menos 24 caracteres";
  const fs::path job = dir / "trabajo.json";
  const std::string center = (dir / "centro").string();
  const std::string center_port = std::to_string(unused_port());
  // Stands for an account's configuration home. Two names give two folders, and so two separate
  // keys, without needing two users on the machine.
  const auto seal_folder = [&](const char* account) { return (dir / account).string(); };
  // Outside the rows' folder, which each row clears.
  TempDir disks;
  std::string why;
  const std::optional<SmallVolume> read_only = read_only_disk(disks / "solo-lectura", why);
  // One launch with its surroundings. The rows are filled by position, so the order of these
  // members matters, and a row may stop after `says` and take the default for `after`.
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    // Runs once the folder has been emptied and the configuration written, so it can add to that
    // state or alter it.
    std::function<void()> prepare = [] {};
    zivora::json::Value settings;  // the configuration the row runs under
    std::optional<fs::path> held;  // a lock another copy holds meanwhile
    int status = 1;
    // Without the newline. An empty text means that standard error must be empty, as in the rows
    // that expect status 0.
    std::string says;
    // Runs after the common checks, while the row's folder is still there, to look at what the
    // service left or did not leave.
    std::function<void()> after = [] {};
  };
  std::vector<Row> rows;
  // Three tokens for three roles make nine rows. "corta" has 5 characters and fails on length. The
  // example's token has 27, more than the 24 required, so it must be refused for what it is,
  // although the message is the same.
  for (const auto& [form, token] : std::vector<std::pair<std::string, zivora::json::Value>>{
           {"a short token", "corta"},
           {"the example's token", "SUSTITUYE-CON-SECRETO-FIRME"},
           {"no token", nullptr}}) {
    zivora::json::Value settings = good;
    // Null is a marker used in this table: the key is removed, so the row tests a configuration
    // without the member and not one holding a null.
    if (token.is_null())
      settings.erase("apiToken");
    else
      settings["apiToken"] = token;
    // The table server refuses it itself (the recorder's own tests); those
    // that serve it or watch it now say so before they start anything.
    for (const std::vector<std::string>& role : std::vector<std::vector<std::string>>{
             {"host"}, {"desktop", "--no-browser"}, {"diagnostic-supervisor"}}) {
      std::vector<std::string> arguments = {role.front(), "--config", config.string()};
      arguments.insert(arguments.end(), role.begin() + 1, role.end());
      rows.push_back(
          {role.front() + " with " + form, arguments, [] {}, settings, {}, 1, token_refusal});
    }
  }
  // Nothing runs under a configuration without a token: nothing to stop.
  zivora::json::Value tokenless = good;
  tokenless.erase("apiToken");
  rows.push_back(
      {"stop with no token", {"stop", "--config", config.string()}, [] {}, tokenless, {}, 0, ""});
  // Supplies the arguments the update rows have in common, so that they differ only in what lies
  // at the job's path and in --resume.
  const auto update = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"update", "--config", config.string(), "--job",
                                          job.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  rows.push_back({"update with no job file",
                  update({}),
                  [] {},
                  good,
                  {},
                  1,
                  "No existe el trabajo de actualización " + job.string()});
  // Resuming must not hide a missing job: the answer is the same as without the option.
  rows.push_back({"update --resume with no job file",
                  update({"--resume"}),
                  [] {},
                  good,
                  {},
                  1,
                  "No existe el trabajo de actualización " + job.string()});
  // The path exists this time, so the message changes from "no existe" to one about reading it.
  rows.push_back({"update with a folder for its job",
                  update({}),
                  [&] { fs::create_directories(job); },
                  good,
                  {},
                  1,
                  "No se pudo leer el trabajo de actualización " + job.string()});
  rows.push_back(
      {"update with a job that is no JSON",
       update({}),
       [&] { write_file(job, "installDir = /opt\n"); },
       good,
       {},
       1,
       "No se pudo leer el trabajo de actualización " + job.string() + ": no es un objeto JSON"});
  // This job is a proper JSON object, so it passes the check that stops the row before it and is
  // refused for the install folder it names.
  rows.push_back({"update with a job from elsewhere",
                  update({}),
                  [&] { write_file(job, R"({"installDir": "/opt/zivora"})"); },
                  good,
                  {},
                  1,
                  "Carpeta de actualización inválida"});
  rows.push_back({"center-update with no job file",
                  {"center-update", "--job", job.string()},
                  [] {},
                  good,
                  {},
                  1,
                  "No existe el trabajo de actualización del Centro " + job.string()});
  // The refusal is given twice, on standard error for the person and in installer-check.json for
  // whoever reads the result there. Both must be present, so the row has an `after`.
  rows.push_back({"check-update with nothing pending",
                  {"check-update", "--config", config.string()},
                  [] {},
                  good,
                  {},
                  1,
                  "No existe una actualización autorizada pendiente",
                  [&] {
                    // Answered in its file all the same.
                    const auto answer = zivora::json::Value::parse(
                        read_file(state / "updates" / "installer-check.json"));
                    EXPECT_EQ(answer.at("passed"), false);
                    EXPECT_EQ(answer.at("errorType"), "UpdateError");
                  }});
  // The test process itself holds the lock while the service starts. The path must be the one the
  // service locks; if the two drift apart, the service meets no lock and the row fails.
  rows.push_back({"host while another host holds the table",
                  {"host", "--config", config.string()},
                  [] {},
                  good,
                  data / "desktop-host.lock",
                  1,
                  "El supervisor de esta mesa ya está en marcha"});
  rows.push_back({"diagnostic-supervisor while another runs",
                  {"diagnostic-supervisor", "--config", config.string()},
                  [] {},
                  good,
                  data / "support-pilot" / "evidence" / "supervisor.lock",
                  1,
                  "El diagnóstico de esta mesa ya está en marcha"});
  // With --once the service makes a single pass and ends.
  rows.push_back({"support-watch --once while another runs",
                  {"support-watch", "--config", config.string(), "--once"},
                  [] {},
                  good,
                  data / "support" / "worker.lock",
                  1,
                  "El envío de soporte de esta mesa ya está en marcha"});
  // The counterpart of the row above with the lock free: the pass succeeds with nothing to send
  // and must have made data/support, which the emptied folder did not have.
  rows.push_back({"support-watch --once before the table's first start",
                  {"support-watch", "--config", config.string(), "--once"},
                  [] {},
                  good,
                  {},
                  0,
                  "",
                  [&] { EXPECT_TRUE(fs::is_directory(data / "support")); }});
  // A configuration named in a folder the service cannot write: the table
  // server's first configuration, the host's and the desktop's start.
  const fs::path missing = dir / "falta" / "config.json";
  // The folder must still be missing afterwards. A mistyped path is reported and not turned into a
  // new folder.
  rows.push_back({"recorder with its configuration in a folder that is not there",
                  {"recorder", "--config", missing.string()},
                  [] {},
                  good,
                  {},
                  1,
                  "No se pudo escribir la configuración " + missing.string() +
                      "; revisa que su carpeta exista y admita escritura",
                  [&] { EXPECT_FALSE(fs::exists(missing.parent_path())); }});
  // No configuration is put on the disk; its folder alone is enough for the refusal. The two roles
  // are the ones that start other services.
  if (read_only) {
    const fs::path folder = fs::weakly_canonical(read_only->folder());
    for (const std::vector<std::string>& role :
         std::vector<std::vector<std::string>>{{"host"}, {"desktop", "--no-browser"}}) {
      std::vector<std::string> arguments = {role.front(), "--config",
                                            (folder / "config.json").string()};
      arguments.insert(arguments.end(), role.begin() + 1, role.end());
      rows.push_back(
          {role.front() + " with its configuration on a read-only disk",
           arguments,
           [] {},
           good,
           {},
           1,
           "La carpeta de la configuración " + folder.string() + " no admite escritura"});
    }
  } else {
    std::cout << "no read-only disk here: " << why << std::endl;
  }
  // A Center that ran under one account's key, stopped or started from
  // another (another user, sudo, a service manager's HOME).
  const auto saved_by_another = [&] {
    // Runs a real Center once under the first account, so that center.json is saved with that
    // account's key. The health check option makes the run end by itself with status 0.
    RunOptions options;
    options.env_overrides = {{"XDG_CONFIG_HOME", seal_folder("cuenta-a")}};
    const RunResult ran = run({program, "--service", "center", "--data-dir", center, "--port",
                               center_port, "--update-health-check"},
                              std::chrono::seconds(60), options);
    // ASSERT returns from this lambda only, not from the test. If the setup fails, the failure is
    // recorded and the row still goes on to its own run.
    ASSERT_EQ(ran.exit_code, 0) << ran.stderr_tail;
  };
  // The message must name both the saved file and the key folder of the account that tries to read
  // it, cuenta-b, which is the one the loop below sets for every row.
  const std::string unsealed = "No se pudo leer el acceso guardado del Centro en " + center +
                               "/center.json con la clave de esta cuenta (" +
                               seal_folder("cuenta-b") +
                               "/korvane-zivora-seal); usa la misma cuenta y la misma carpeta "
                               "personal (HOME) con que se inició el Centro";
  // Stopping needs the saved access too, so it meets the same refusal as starting. Both rows share
  // the setup and the expected text.
  rows.push_back({"center --stop from another account",
                  {"center", "--data-dir", center, "--port", center_port, "--stop"},
                  saved_by_another,
                  good,
                  {},
                  1,
                  unsealed});
  rows.push_back({"center from another account",
                  {"center", "--data-dir", center, "--port", center_port, "--no-browser"},
                  saved_by_another,
                  good,
                  {},
                  1,
                  unsealed});

  for (const Row& row : rows) {
    // Removes the whole temporary folder, with the job, the Center's data, the local folder and
    // both accounts' keys, so no row depends on the one before. The next call makes it again along
    // with the state folder.
    fs::remove_all(dir.path());
    fs::create_directories(state);
    write_file(config, row.settings.dump());
    row.prepare();
    // Declared inside the loop so that the lock outlives the run and is released before the next
    // row deletes the folder it lies in.
    std::optional<zivora::platform::FileLock> held;
    if (row.held) {
      held.emplace(*row.held);
      // Without the lock the row would prove nothing, and the service might run on until its time
      // is up, so a failure here ends the test.
      ASSERT_TRUE(held->try_lock()) << row.name;
    }
    std::vector<std::string> argv = {program, "--service"};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    RunOptions options;
    // Each row runs as the second account. This makes no difference to most of them, but it is
    // what the two Center rows rely on, since their data was saved under the first.
    options.env_overrides = {{"LOCALAPPDATA", (dir / "local").string()},
                             {"XDG_CONFIG_HOME", seal_folder("cuenta-b")}};
    const RunResult result = run(argv, std::chrono::seconds(60), options);
    EXPECT_EQ(result.exit_code, row.status) << row.name << ": " << result.stderr_tail;
    EXPECT_EQ(result.stderr_tail, row.says.empty() ? "" : row.says + "\n") << row.name;
    EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{}) << row.name;
    row.after();
  }
}

// A replay service started alone before its table has ever run: it waits
// for the table's database a while, then says so in one line, status 1 and
// no error report.
TEST(EntryE2E, AReplayBeforeItsTablesDatabaseIsOneSpanishLine) {
  TempDir dir;
  const fs::path config = dir / "state" / "config.json";
  // A usable configuration with a state folder that holds nothing else: no table has run, so there
  // is no database. The held port test writes an empty one beforehand to get past this very wait.
  write_file(config,
             zivora::json::Value{{"apiToken", "token-de-prueba-e2e-con-mas-de-24-caracteres"},
                                 {"host", "127.0.0.1"},
                                 {"replayPort", unused_port()},
                                 {"tableId", "mesa-01"},
                                 {"dataDir", "data"}}
                 .dump());
  RunOptions options;
  options.env_overrides = {{"LOCALAPPDATA", (dir / "local").string()}};
  // Calls run directly with 120 seconds, because the service waits for the database before giving
  // up and the 30 seconds of run_program may not leave room for that.
  const RunResult result = run({ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", "--service", "replay",
                                "--config", config.string()},
                               std::chrono::seconds(120), options);
  EXPECT_EQ(result.exit_code, 1) << result.stderr_tail;
  EXPECT_EQ(result.stderr_tail,
            "La mesa aún no creó su base de datos: inicia primero el servidor de la mesa\n");
  // Giving up after the wait is an ordinary refusal, so it must leave no report beside the
  // configuration or in the local folder.
  EXPECT_EQ(reports_under(dir.path()), std::vector<fs::path>{});
}

}  // namespace
