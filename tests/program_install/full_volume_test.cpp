// Every file operation of an installation, a restore and an update's
// recovery copy meeting a full volume: each says in one Spanish line which
// volume is full and how much room to free, whether the run found it so
// before it began or another writer filled the volume under it. The
// program folder and the state folder lie on volumes of their own (RAM
// disks in a mount namespace of the test's own; mounting needs root).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "platform/sealer.h"
#include "shared/program_install/put_back.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/program_install/replacement.h"
#include "shared/program_install/restore_program.h"
#include "shared/update_launch/launcher.h"
#include "support/install_cuts.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace zivora::program_install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SmallVolume;
using testing::TempDir;
using testing::write_file;

// An installation whose folders the rows fill.
class FullVolumeTest : public ::testing::Test {
 public:
  FullVolumeTest() : sealer_(temp_ / "seal", temp_ / "machine-id") {
    write_file(temp_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    options_.protector = [this](std::string_view value, bool decode) {
      return identity::protect(sealer_, value, decode);
    };
    // The old version's files bigger than the new one's: on a volume the
    // new one filled, they fit back only with room freed.
    stage("k1", '1', 2 << 20);
    stage("k2", '2', 1 << 20);
  }

  // A package: its program and a library of `size` bytes each, a page.
  void stage(const std::string& name, char fill_with, std::size_t size) {
    write_file(temp_ / name / "KorvaneZivoraZ9Q", std::string(size, fill_with));
    write_file(temp_ / name / "lib" / "a.so", std::string(size, fill_with));
    write_file(temp_ / name / "web" / "page", std::string(1, fill_with));
  }

  // The old package installed and its table run once.
  void installed_and_run() {
    install(temp_ / "k1", program_, config_, options_);
    write_file(config_, R"({"port": 1, "dataDir": "data"})");
    fs::create_directories(state_ / "data");
    sqlite::Connection::open(state_ / "data" / "zud.avorir")
        .exec("CREATE TABLE sessions(status TEXT); CREATE TABLE clips(status TEXT);");
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  }

  // The new package installed over the old, the state's volume filled
  // once the journal says `phase`.
  void install_filling_the_state_at(std::string_view phase) {
    installed_and_run();
    options_.watch = [&, phase](std::string_view now, std::size_t) {
      if (now == phase) testing::fill_volume(state_volume_ / "relleno");
    };
    install(temp_ / "k2", program_, config_, options_);
  }

  fs::path newest_recovery() const { return *latest_recovery(program_, config_); }

  TempDir temp_;
  platform::Sealer sealer_;
  InstallOptions options_;
  fs::path program_;
  fs::path state_;
  fs::path config_;
  fs::path program_volume_;
  fs::path state_volume_;
};

struct FullVolume {
  std::string name;
  // Runs the operation; it meets a full volume, `on_state` or the program's.
  std::function<void(FullVolumeTest&)> run;
  bool on_state = false;
};

void PrintTo(const FullVolume& row, std::ostream* out) { *out << row.name; }

class FullVolumeRows : public FullVolumeTest, public ::testing::WithParamInterface<FullVolume> {};

TEST_P(FullVolumeRows, SaysInOneSpanishLineWhichVolumeToFreeAndHowMuch) {
  const FullVolume& row = GetParam();
  std::string why;
  // Room for what an installation asks before it begins: the new program
  // and a margin beside the program, a backup and a greater margin beside
  // the state.
  auto program_volume = SmallVolume::mount(temp_ / "programa", 32 << 20, why);
  if (!program_volume) GTEST_SKIP() << why;
  auto state_volume = SmallVolume::mount(temp_ / "estado", 160 << 20, why);
  if (!state_volume) GTEST_SKIP() << why;
  program_volume_ = program_volume->folder();
  state_volume_ = state_volume->folder();
  program_ = program_volume_ / "Zivora";
  state_ = state_volume_ / "state";
  config_ = state_ / "config.json";
  std::string said = "(no error)";
  try {
    row.run(*this);
  } catch (const std::exception& error) {
    said = error.what();
  }
  const fs::path full = row.on_state ? state_volume_ : program_volume_;
  EXPECT_TRUE(said.starts_with("Falta espacio en el disco " + full.string() + " para ")) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex(R"(: libera [1-9]\d* MB en ese disco y )")))
      << said;
  EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  std::cout << "[ said     ] " << said << "\n" << std::flush;
}

std::vector<FullVolume> rows() {
  return {
      {"InstallPackageCopy",
       [](FullVolumeTest& t) {
         t.installed_and_run();
         std::size_t copies = 0;
         t.options_.copy_file = [&](const fs::path& from, const fs::path& to) {
           if (++copies == 2) testing::fill_volume(t.program_volume_ / "relleno");
           durable_copy(from, to);
         };
         install(t.temp_ / "k2", t.program_, t.config_, t.options_);
       }},
      // The sealed state and the old program's backup come next.
      {"InstallSealedStateAndBackup",
       [](FullVolumeTest& t) { t.install_filling_the_state_at("preparing"); }, true},
      // A journal write comes next.
      {"InstallJournalWrite",
       [](FullVolumeTest& t) { t.install_filling_the_state_at("backed-up"); }, true},
      {"RestoreWithoutRoomFromTheStart",
       [](FullVolumeTest& t) {
         t.installed_and_run();
         install(t.temp_ / "k2", t.program_, t.config_, t.options_);
         testing::fill_volume(t.program_volume_ / "relleno");
         try {
           restore_program(t.newest_recovery(), t.config_);
         } catch (...) {
           // Nothing of the program went.
           EXPECT_EQ(read_file(t.program_ / "lib" / "a.so"),
                     read_file(t.temp_ / "k2" / "lib" / "a.so"));
           throw;
         }
       }},
      {"RestoreFilledWhileItPutsFilesBack",
       [](FullVolumeTest& t) {
         t.installed_and_run();
         install(t.temp_ / "k2", t.program_, t.config_, t.options_);
         restore_program(t.newest_recovery(), t.config_, [&](std::size_t files) {
           if (files == 1) testing::fill_volume(t.program_volume_ / "relleno");
         });
       }},
      {"RecoveryCopyPutBack",
       [](FullVolumeTest& t) {
         fs::copy(t.temp_ / "k2", t.program_, fs::copy_options::recursive);
         fs::copy(t.temp_ / "k1", t.state_volume_ / "copia", fs::copy_options::recursive);
         testing::fill_volume(t.program_volume_ / "relleno");
         restore_copy(t.state_volume_ / "copia", t.program_, {}, "KorvaneZivoraZ9Q");
       }},
      {"RecoveryCopyMade",
       [](FullVolumeTest& t) {
         fs::copy(t.temp_ / "k1", t.program_, fs::copy_options::recursive);
         testing::fill_volume(t.state_volume_ / "relleno");
         update_launch::copy_program(t.program_, t.state_volume_ / "recovery" / "copia");
       },
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Operations, FullVolumeRows, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FullVolume>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zivora::program_install
