// The installation a launch replaces, on real folders: its owner marker and
// the copy of its program folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "shared/update_launch/launcher.h"
#include "shared/updates/update_files.h"
#include "support/message_of.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

// Builds a program folder and a separate state folder under one temporary directory, then runs the
// launcher's owner check, size count and copy on them. The constructor leaves a valid marker, and
// the tests then change the marker or the folder step by step. Refusals are compared as whole
// message texts, so rewording one in the launcher means changing it here too.
class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest() {
    write_file(config_, "{}");
    write_file(program_ / updates::kProgramName, "program");
    marker("KorvaneZivoraZ9Q", config_.string());
  }
  void marker(const std::string& product, const std::string& config) {
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=" + product + "\nConfigPath=" + config + "\n");
  }

  // Must stay the first member: the initialisers of the two paths below read it, and members are
  // set in declaration order.
  TempDir dir_;
  fs::path config_ = dir_ / "state" / "config.json";
  fs::path program_ = dir_ / "program";
};

TEST_F(InstallationTest, OwnerMustBeThisProductAndThisConfiguration) {
  // Needs no expectation: a refusal is an exception, which would fail the test.
  update_launch::owned_installation(program_, config_);
  fs::create_directory_symlink(dir_ / "state", dir_ / "state-link");
  // Both values differ as text from the first marker, yet are accepted: the product carries a
  // suffix, and the path reaches the same file through a linked folder.
  marker("KorvaneZivoraZ9QFieldPilot", (dir_ / "state-link" / "config.json").string());
  update_launch::owned_installation(program_, config_);

  const std::string foreign =
      "La carpeta no pertenece a una instalación reconocida de Zivora Z9Q. No se reemplazó el "
      "programa.";
  const std::string mixed =
      "La configuración elegida no corresponde a esta instalación. No se mezclaron perfiles; "
      "solicita soporte.";
  // Exists and has the same content as the real configuration, so its refusal rests on being a
  // different file.
  write_file(dir_ / "other.json", "{}");
  // Product, configuration path, expected refusal. A wrong product with the right path gives the
  // first message, the right product with a wrong path the second. Product case counts: the
  // lower-case name is refused.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"korvanezivoraz9q", config_.string()}, foreign},
      {{"", config_.string()}, foreign},
      {{"KorvaneZivoraZ9Q", ""}, mixed},
      {{"KorvaneZivoraZ9Q", (dir_ / "missing.json").string()}, mixed},
      {{"KorvaneZivoraZ9Q", (dir_ / "other.json").string()}, mixed},
      {{"KorvaneZivoraZ9Q", (dir_ / "state").string()}, mixed},
  };
  for (const auto& [values, refusal] : cases) {
    marker(values.first, values.second);
    EXPECT_EQ(message_of([&] { update_launch::owned_installation(program_, config_); }), refusal);
  }
  fs::remove(program_ / "install-owner.ini");
  write_file(program_ / "install-owner.ini", "no section at all");
  EXPECT_EQ(message_of([&] { update_launch::owned_installation(program_, config_); }),
            "No se pudo leer el identificador de esta instalación. Envía prepare.log a soporte; "
            "no reinstales ni borres el perfil.");
}

TEST_F(InstallationTest, CopyKeepsModesAndTimesAndLinksAreRefused) {
  write_file(program_ / "web" / "app.js", "js");
  fs::permissions(program_ / updates::kProgramName, fs::perms(0750));
  // Thirty hours back, so a copy that merely took the current time could not match.
  const auto old = fs::last_write_time(program_ / "web" / "app.js") - std::chrono::hours(30);
  fs::last_write_time(program_ / "web" / "app.js", old);
  // The marker's length varies with the temporary path, so it is read from disk; 7 and 2 are the
  // bytes of "program" and "js".
  EXPECT_EQ(update_launch::program_size(program_),
            fs::file_size(program_ / "install-owner.ini") + 7 + 2);

  update_launch::copy_program(program_, dir_ / "copy");
  EXPECT_EQ(read_file(dir_ / "copy" / "web" / "app.js"), "js");
  EXPECT_EQ(fs::last_write_time(dir_ / "copy" / "web" / "app.js"), old);
  EXPECT_EQ(fs::status(dir_ / "copy" / updates::kProgramName).permissions(), fs::perms(0750));
  // The target now exists, and a second copy must not merge into it.
  EXPECT_ANY_THROW(update_launch::copy_program(program_, dir_ / "copy"));

  // Even a link to an empty folder, at any depth.
  fs::create_directories(dir_ / "empty");
  fs::create_directory_symlink(dir_ / "empty", program_ / "web" / "deep");
  EXPECT_EQ(message_of([&] { update_launch::program_size(program_); }),
            "La instalación contiene enlaces no admitidos");
  // The folder link goes first, so the next refusal can only come from the file link, whose target
  // lies inside the program itself.
  fs::remove(program_ / "web" / "deep");
  fs::create_symlink(program_ / "web" / "app.js", program_ / "file-link");
  EXPECT_EQ(message_of([&] { update_launch::program_size(program_); }),
            "La instalación contiene enlaces no admitidos");
}

}  // namespace
}  // namespace zivora::testing
