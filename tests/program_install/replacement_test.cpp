#include "shared/program_install/replacement.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "camera/error_message.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "platform/sealer.h"
#include "services/install/install_main.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/program_install/restore_program.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace zivora::program_install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A staged package, a program folder and the state folder of one
// installation, sealed with a key of the test's own.
class ReplacementTest : public ::testing::Test {
 protected:
  ReplacementTest() : sealer_(temp_ / "seal", temp_ / "machine-id") {
    write_file(temp_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    options_.protector = [this](std::string_view value, bool decode) {
      return identity::protect(sealer_, value, decode);
    };
    stage("k1", {{"KorvaneZivoraZ9Q", "one"},
                 {"lib/a.so", "a1"},
                 {"only-k1", "k1"},
                 {"install-owner.ini", "[Owner]\nProduct=X\n"},
                 {"Desinstalar.exe", "u"}});
    fs::permissions(temp_ / "k1" / "KorvaneZivoraZ9Q", fs::perms(0755));
    stage("k2", {{"KorvaneZivoraZ9Q", "two"}, {"lib/a.so", "a2"}, {"lib/new.so", "n"}});
  }

  void stage(const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) write_file(temp_ / name / path, content);
  }

  // The state a table run leaves: configuration, database, marker.
  void run_table() {
    write_file(config_, R"({"port": 1, "dataDir": "data"})");
    fs::create_directories(state_ / "data");
    sqlite::Connection db = sqlite::Connection::open(state_ / "data" / "zud.avorir");
    db.exec(
        "CREATE TABLE sessions(status TEXT); CREATE TABLE clips(status TEXT);"
        "CREATE TABLE games(name TEXT); INSERT INTO games VALUES ('before');");
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  }

  json::Value journal(const json::Value& result) {
    return json::parse_strict(
        read_file(fs::path(result["recoveryFolder"].get<std::string>()) / "transaction.json"));
  }

  TempDir temp_;
  fs::path program_ = temp_ / "opt" / "Zivora";
  fs::path state_ = temp_ / "state";
  fs::path config_ = state_ / "config.json";
  platform::Sealer sealer_;
  program_install::InstallOptions options_;
};

TEST_F(ReplacementTest, FirstInstallationThenUpdateOverATableRun) {
  std::vector<std::string> phases;
  options_.watch = [&](std::string_view phase, std::size_t) { phases.emplace_back(phase); };
  const json::Value first = program_install::install(temp_ / "k1", program_, config_, options_);
  EXPECT_EQ(json::write(first, json::kAnswer).substr(0, 36),
            R"({"installed": true, "recoveryFolder")");
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "backed-up", "replacing", "replacing",
                                              "replacing", "program-ready"}));
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  EXPECT_EQ(fs::status(program_ / "KorvaneZivoraZ9Q").permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(program_ / "install-owner.ini"));
  EXPECT_FALSE(fs::exists(program_ / "Desinstalar.exe"));
  const json::Value first_journal = journal(first);
  EXPECT_EQ(first_journal["phase"], "program-ready");
  EXPECT_EQ(first_journal["candidateHashes"].size(), 5u);
  EXPECT_TRUE(first_journal["programHashes"].empty());

  run_table();
  const json::Value second = program_install::install(temp_ / "k2", program_, config_, options_);
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "two");
  EXPECT_EQ(read_file(program_ / "lib" / "new.so"), "n");
  EXPECT_EQ(read_file(program_ / "only-k1"), "k1");
  const fs::path recovery = second["recoveryFolder"].get<std::string>();
  EXPECT_EQ(read_file(recovery / "program" / "KorvaneZivoraZ9Q"), "one");
  EXPECT_TRUE(fs::exists(recovery / "state.protected"));
  EXPECT_EQ(journal(second)["programHashes"].size(), 4u);
  for (const auto& entry : fs::recursive_directory_iterator(program_)) {
    EXPECT_EQ(entry.path().string().find(".native-partial"), std::string::npos);
  }
}

TEST_F(ReplacementTest, AFailedCopyPutsTheProgramAndStateBack) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  run_table();
  std::size_t copies = 0;
  options_.copy_file = [&](const fs::path& from, const fs::path& to) {
    if (++copies == 3) {
      sqlite::Connection db = sqlite::Connection::open(state_ / "data" / "zud.avorir");
      db.exec("UPDATE games SET name = 'after'");
      throw OsError("disco lleno");
    }
    program_install::durable_copy(from, to);
  };
  EXPECT_THROW(program_install::install(temp_ / "k2", program_, config_, options_), OsError);
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  EXPECT_EQ(read_file(program_ / "lib" / "a.so"), "a1");
  EXPECT_FALSE(fs::exists(program_ / "lib" / "new.so"));
  sqlite::Connection db = sqlite::Connection::open(state_ / "data" / "zud.avorir");
  EXPECT_EQ(db.query_one("SELECT name FROM games")->get<std::string>(0), "before");

  // The rolled-back journal blocks nothing; the next run installs.
  options_.copy_file = program_install::durable_copy;
  EXPECT_NO_THROW(program_install::install(temp_ / "k2", program_, config_, options_));
}

TEST_F(ReplacementTest, RefusalsChangeNothing) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(temp_ / "k2", program_, config_, options_); }),
            "La carpeta elegida no es una instalación reconocida de Zivora.");
  run_table();
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(program_ / "lib", program_, config_, options_); }),
            "El paquete temporal debe estar separado del programa.");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] {
              program_install::install(temp_ / "k2", program_, temp_ / "other.json", options_);
            }),
            "La configuración no corresponde al marcador de esta instalación. No se cambió de "
            "identidad.");
  fs::remove(temp_ / "k2" / "KorvaneZivoraZ9Q");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(temp_ / "k2", program_, config_, options_); }),
            "El paquete no contiene el programa.");
  write_file(temp_ / "k2" / "KorvaneZivoraZ9Q", "two");

  // An unfinished run blocks; one cut off before anything changed does not.
  const fs::path base = state_ / "updates" / "native-recovery";
  write_file(base / "aa" / "transaction.json", R"({"phase": "preparing"})");
  write_file(base / "bb" / "transaction.json", R"({"phase": "replacing"})");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(temp_ / "k2", program_, config_, options_); }),
            "Existe una instalación interrumpida. Recupera su respaldo antes de reintentar: " +
                (base / "bb").string());
  fs::remove_all(base / "bb");

  // Refused by the idle check: no new recovery folder is left.
  const auto folders = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base)) ++count;
    return count;
  };
  const std::size_t before = folders();
  sqlite::Connection db = sqlite::Connection::open(state_ / "data" / "zud.avorir");
  db.exec("INSERT INTO sessions VALUES ('recording')");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(temp_ / "k2", program_, config_, options_); }),
            "Recupera o finaliza la grabación pendiente antes de instalar.");
  db.exec("DELETE FROM sessions");
  EXPECT_EQ(folders(), before);
  EXPECT_NO_THROW(program_install::install(temp_ / "k2", program_, config_, options_));
}

// A run killed mid-copy of its second file, then the command's
// --restore-latest: the old program comes back whole, no partial file stays.
TEST_F(ReplacementTest, ACutOffRunIsRestoredFromItsJournal) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  run_table();
  const pid_t child = ::fork();
  if (child == 0) {
    std::size_t copies = 0;
    options_.copy_file = [&](const fs::path& from, const fs::path& to) {
      if (++copies == 2) {
        fs::path partial = to;
        partial += ".native-partial";
        write_file(partial, "half");
        ::_exit(9);
      }
      program_install::durable_copy(from, to);
    };
    program_install::install(temp_ / "k2", program_, config_, options_);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(testing::message_of<InvalidValue>([&] {
              program_install::install(temp_ / "k2", program_, config_, options_);
            }).rfind("Existe una instalación interrumpida.", 0),
            0u);

  const json::Value restored = install::run_install_native(
      {"program", "--restore-latest", "--inst", program_.string(), "--config", config_.string()});
  EXPECT_EQ(
      install::output_line(restored),
      R"({"restored": true, "identityChanged": false, "liveStateRewound": false, "mediaTouched": false})");
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  EXPECT_EQ(read_file(program_ / "lib" / "a.so"), "a1");
  EXPECT_FALSE(fs::exists(program_ / "lib" / "new.so"));
  for (const auto& entry : fs::recursive_directory_iterator(program_)) {
    EXPECT_EQ(entry.path().string().find(".native-partial"), std::string::npos);
  }
  // Finished now: the installation runs again, and a restore of the
  // finished journal is refused as not recoverable.
  const json::Value again = program_install::install(temp_ / "k2", program_, config_, options_);
  EXPECT_EQ(read_file(program_ / "lib" / "new.so"), "n");
  write_file(program_ / "lib" / "new.so", "changed");
  EXPECT_EQ(testing::message_of<InvalidValue>([&] {
              program_install::restore_program(again["recoveryFolder"].get<std::string>(), config_);
            }),
            "El programa cambió después de actualizar; requiere revisión.");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::restore_program(temp_ / "elsewhere", config_); }),
            "Respaldo fuera de esta instalación.");
}

// What a replacement or a restore cut off left beside the program files
// (a partial copy, a restore's temporary) goes when the next installation
// or restore begins, and never into a backup.
TEST_F(ReplacementTest, TemporariesOfACutOffRunAreSweptByTheNextRun) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  run_table();
  const std::vector<fs::path> left = {
      program_ / "lib" / "a.so.native-partial",
      program_ / ("KorvaneZivoraZ9Q.restore-" + std::string(32, 'a'))};
  const auto leave = [&] {
    for (const fs::path& file : left) write_file(file, "resto");
  };
  // And in the recovery base: runs cut off while "preparing" or before
  // their first journal write, and a journal write cut short.
  const fs::path base = state_ / "updates" / "native-recovery";
  // The newest finished run's, kept: the first installation's, then the update's.
  fs::path finished = fs::directory_iterator(base)->path();
  const auto leave_in_base = [&] {
    write_file(base / "preparado" / "transaction.json", R"({"phase": "preparing"})");
    write_file(base / "preparado" / "state.protected", "sellado");
    fs::create_directories(base / "sin-diario");
    write_file(finished / ".transaction.json.0123456789abcdef.tmp", "{");
  };
  const auto base_swept = [&] {
    return !fs::exists(base / "preparado") && !fs::exists(base / "sin-diario") &&
           !fs::exists(finished / ".transaction.json.0123456789abcdef.tmp") &&
           fs::exists(finished / "transaction.json");
  };
  leave();
  leave_in_base();
  const json::Value result = program_install::install(temp_ / "k2", program_, config_, options_);
  const fs::path recovery = result["recoveryFolder"].get<std::string>();
  finished = recovery;
  for (const fs::path& file : left) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(recovery / "program" / file.lexically_relative(program_))) << file;
    EXPECT_FALSE(journal(result)["programHashes"].contains(
        file.lexically_relative(program_).generic_string()));
  }
  EXPECT_TRUE(base_swept());
  leave();
  leave_in_base();
  program_install::restore_program(recovery, config_);
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(base_swept());
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
}

// A first installation whose configuration was written before it (the
// table never started, so it has no database yet) goes ahead, and so does
// each further one before the first start; once the table started (its
// data folder written), a missing database stops the next one.
TEST_F(ReplacementTest, AConfigurationWrittenBeforeTheFirstInstallationIsAccepted) {
  write_file(config_, R"({"port": 1, "dataDir": "data"})");
  const json::Value first = program_install::install(temp_ / "k1", program_, config_, options_);
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  EXPECT_EQ(journal(first)["phase"], "program-ready");
  EXPECT_TRUE(fs::exists(fs::path(first["recoveryFolder"].get<std::string>()) / "state.protected"));

  write_file(program_ / "install-owner.ini",
             "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  for (const char* package : {"k2", "k1"}) {
    SCOPED_TRACE(package);
    const json::Value again =
        program_install::install(temp_ / package, program_, config_, options_);
    EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"),
              package == std::string("k2") ? "two" : "one");
    EXPECT_EQ(journal(again)["phase"], "program-ready");
  }

  write_file(state_ / "data" / "desktop-gateway.log", "iniciada");
  EXPECT_EQ(testing::message_of<InvalidValue>(
                [&] { program_install::install(temp_ / "k2", program_, config_, options_); }),
            "No se encontró la base de la instalación anterior; solicita recuperación.");
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
}

// Each run that finishes leaves its own recovery folder and removes those
// of the runs before it, which no restore can use any more: ten updates
// leave one folder, and a restore from it brings the program before the
// last update back.
TEST_F(ReplacementTest, UpdatesInARowKeepOnlyTheNewestRecoveryFolder) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  run_table();
  const fs::path base = state_ / "updates" / "native-recovery";
  for (int update = 0; update < 10; ++update) {
    program_install::install(temp_ / (update % 2 == 0 ? "k2" : "k1"), program_, config_, options_);
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1) << update;
  }
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  const std::optional<fs::path> latest = program_install::latest_recovery(program_, config_);
  ASSERT_TRUE(latest);
  program_install::restore_program(*latest, config_);
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "two");
  EXPECT_EQ(read_file(program_ / "lib" / "new.so"), "n");
}

// --restore-latest takes the journal by what it is to the program folder,
// not by its time: the run cut off over the installed program, although a
// finished journal of the same folder was written after it, and otherwise
// the run whose files the folder holds.
TEST_F(ReplacementTest, RestoreLatestTakesTheRunThatLeftTheProgramAsItIs) {
  program_install::install(temp_ / "k1", program_, config_, options_);
  run_table();
  program_install::install(temp_ / "k2", program_, config_, options_);
  const auto restore_latest = [&] {
    install::run_install_native({"program", "--restore-latest", "--install-dir", program_.string(),
                                 "--config", config_.string()});
  };
  // The finished journal is the one whose files the folder holds.
  restore_latest();
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "one");
  const json::Value again = program_install::install(temp_ / "k2", program_, config_, options_);
  const fs::path finished = again["recoveryFolder"].get<std::string>();

  // k1 over k2, cut off at its second copy.
  const pid_t child = ::fork();
  if (child == 0) {
    std::size_t copies = 0;
    options_.copy_file = [&](const fs::path& from, const fs::path& to) {
      if (++copies == 2) ::_exit(9);
      program_install::durable_copy(from, to);
    };
    program_install::install(temp_ / "k1", program_, config_, options_);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  // Written last, as a restore of it would.
  const std::string text = read_file(finished / "transaction.json");
  write_file(finished / "transaction.json", text);
  restore_latest();
  EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), "two");
  EXPECT_EQ(read_file(program_ / "lib" / "new.so"), "n");
  EXPECT_NO_THROW(program_install::install(temp_ / "k1", program_, config_, options_));
}

// The program folder on a volume of its own (a RAM disk; mounting needs
// root): one too small for the new program beside the old refuses the run
// before anything changes; one that another writer fills during the copy,
// or under a run cut off, still takes the old program back whole.
TEST_F(ReplacementTest, AProgramVolumeWithoutRoomKeepsTheOldProgram) {
  const std::string big_one(4 << 20, '1');
  const std::string big_two(4 << 20, '2');
  stage("b1", {{"KorvaneZivoraZ9Q", big_one}, {"lib/big.so", big_one}, {"web/page", "uno"}});
  stage("b2", {{"KorvaneZivoraZ9Q", big_two},
               {"lib/big.so", big_two},
               {"web/page", "dos"},
               {"web/new", "n"}});
  const auto fill = [](const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  };
  // The second copy meets a full volume: the first one's file, big, must
  // come back on a volume without room for a copy beside it.
  const auto filling_copy = [&](std::size_t& copies, const fs::path& filler) {
    return [&, filler](const fs::path& from, const fs::path& to) {
      if (++copies == 2) fill(filler);
      program_install::durable_copy(from, to);
    };
  };
  struct Case {
    std::string name;
    std::uintmax_t volume;
    bool cut_off;  // the filled run is cut off and restored from its journal
  };
  for (const Case& c : std::vector<Case>{{"too small", 12 << 20, false},
                                         {"filled during the copy", 40 << 20, false},
                                         {"filled under a run cut off", 40 << 20, true}}) {
    SCOPED_TRACE(c.name);
    TempDir place;
    std::string why;
    const auto volume = testing::SmallVolume::mount(place / "volumen", c.volume, why);
    if (!volume) GTEST_SKIP() << why;
    program_ = volume->folder() / "Zivora";
    fs::remove_all(state_);
    fs::copy(temp_ / "b1", program_, fs::copy_options::recursive);
    run_table();
    std::size_t copies = 0;
    options_.copy_file = filling_copy(copies, volume->folder() / "relleno");
    if (c.volume < (20 << 20)) {
      EXPECT_EQ(testing::message_of<InvalidValue>(
                    [&] { program_install::install(temp_ / "b2", program_, config_, options_); }),
                "Falta espacio en el disco del programa para la nueva versión. No se cambió "
                "ningún archivo; libera espacio y vuelve a intentar.");
      EXPECT_EQ(copies, 0u);
    } else if (!c.cut_off) {
      EXPECT_ANY_THROW(program_install::install(temp_ / "b2", program_, config_, options_));
      EXPECT_EQ(copies, 2u);
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        options_.copy_file = [&](const fs::path& from, const fs::path& to) {
          if (++copies == 2) {
            fill(volume->folder() / "relleno");
            ::_exit(9);
          }
          program_install::durable_copy(from, to);
        };
        program_install::install(temp_ / "b2", program_, config_, options_);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_EQ(WEXITSTATUS(status), 9);
      program_install::settle_unfinished(program_, config_);
    }
    EXPECT_EQ(read_file(program_ / "KorvaneZivoraZ9Q"), big_one);
    EXPECT_EQ(read_file(program_ / "lib" / "big.so"), big_one);
    EXPECT_EQ(read_file(program_ / "web" / "page"), "uno");
    EXPECT_FALSE(fs::exists(program_ / "web" / "new"));
    for (const auto& entry : fs::recursive_directory_iterator(program_))
      EXPECT_FALSE(program_install::program_temporary(entry.path())) << entry.path();
  }
}

}  // namespace
}  // namespace zivora::program_install
