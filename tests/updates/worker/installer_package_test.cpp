// The stamped installer: the version line at the end of any file, and the
// program package's entries, refused before anything is unpacked.
#include "shared/updates/installer_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/zip_archive.h"
#include "shared/updates/update_files.h"
#include "support/message_of.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

// Writes small installer files into a temporary folder and compares the refusal text, or the
// result, of reading, packing, checking and unpacking them. The version is a text line that must
// close the file, and for a program package that line is the zip archive's comment, so one file
// serves both readers. Packing a folder gives bytes that the version reader, the check and the
// unpacking all accept. The hand-made packages each break one rule, and both the check and the
// unpacking must refuse them with the same message, leaving no output folder.
TEST(InstallerVersion, ReadsTheStampAtTheEndOfAnyFile) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string refusal;
    updates::VersionTuple version{};
  };
  const std::string padding(200, 'x');
  const std::vector<Case> cases = {
      {padding + "\nZIVORA-VERSION 0.17.7\n", "", {0, 17, 7}},
      {"#!/bin/sh\nexit 0\nZIVORA-VERSION 65535.0.1\n", "", {65535, 0, 1}},
      {std::string("\x7f\x45LF\0\0", 6) + "ZIVORA-VERSION 1.10.0\n", "", {1, 10, 0}},
      {padding + "ZIVORA-VERSION 0.17.7", updates::kNotInstaller},
      // Too far from the end to count.
      {"ZIVORA-VERSION 0.17.7\n" + padding + "\n", updates::kNotInstaller},
      {"", updates::kNotInstaller},
      {"ZIVORA-VERSION \n", "El instalador no tiene versión"},
      {"ZIVORA-VERSION 1.2\n", "Información de versión inválida"},
      {"ZIVORA-VERSION 1.2.65536\n", "Información de versión inválida"},
      {"ZIVORA-VERSION 1.2.3.4\n", "Información de versión inválida"},
      {"ZIVORA-VERSION v1.2.3\n", "Información de versión inválida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(std::min<std::size_t>(c.content.size(), 190)));
    write_file(dir / "installer.exe", c.content);
    updates::VersionTuple got{};
    EXPECT_EQ(message_of<updates::UpdateError>(
                  [&] { got = updates::installer_version(dir / "installer.exe"); }),
              c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(got, c.version);
    }
  }
  EXPECT_EQ(
      message_of<updates::UpdateError>([&] { updates::installer_version(dir / "missing.exe"); }),
      "No se pudo leer la versión del instalador");
}

// The program goes through the whole path once: packed, written to disk, read for its version,
// checked, then unpacked into a folder that does not exist yet.
TEST(ProgramPackage, PackedFolderComesBackWithModesAndStamp) {
  TempDir dir;
  write_file(dir / "program" / updates::kProgramName, "binary");
  write_file(dir / "program" / "web" / "index.html", "<p>");
  // The two files get different modes, 0755 and 0640, so an unpacking that gave one fixed mode to
  // everything would fail one of the comparisons.
  fs::permissions(dir / "program" / updates::kProgramName, fs::perms(0755));
  fs::permissions(dir / "program" / "web" / "index.html", fs::perms(0640));
  write_file(dir / "installer.exe", updates::pack_program(dir / "program", "0.17.7"));

  EXPECT_EQ(updates::installer_version(dir / "installer.exe"), (updates::VersionTuple{0, 17, 7}));
  updates::check_package(dir / "installer.exe");
  updates::extract_package(dir / "installer.exe", dir / "out");
  EXPECT_EQ(read_file(dir / "out" / updates::kProgramName), "binary");
  EXPECT_EQ(read_file(dir / "out" / "web" / "index.html"), "<p>");
  EXPECT_EQ(fs::status(dir / "out" / updates::kProgramName).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "out" / "web" / "index.html").permissions(), fs::perms(0640));
  // Never into a folder that exists.
  EXPECT_ANY_THROW(updates::extract_package(dir / "installer.exe", dir / "out"));

  // Done last because it changes the source folder: a symbolic link inside it makes the packing
  // itself throw, before there is any package to check.
  fs::create_directory_symlink(dir / "program" / "web", dir / "program" / "link");
  EXPECT_ANY_THROW(updates::pack_program(dir / "program", "0.17.7"));
}

TEST(ProgramPackage, UnsafeOrIncompletePackagesAreRefusedBeforeUnpacking) {
  TempDir dir;
  // The mode is octal and may include the Unix file type: 040755 is a directory, 0120777 a
  // symbolic link and 010644 a named pipe. 0644 and 0755 give permissions alone.
  struct Entry {
    std::string name;
    unsigned mode;
  };
  // Builds a well-formed archive with a valid version line, so a refusal can only come from the
  // names and modes in the list. Each entry holds the single byte "x".
  const auto package = [](const std::vector<Entry>& entries) {
    zip::ArchiveWriter writer;
    for (const Entry& entry : entries) writer.add(entry.name, "x", entry.mode);
    writer.set_comment(updates::version_stamp("0.17.7"));
    return writer.finish();
  };
  const Entry program{updates::kProgramName, 0755};
  // The first list lacks the program. Each of the others has it, plus one entry that is refused:
  // an absolute path, a climb out of the folder, a backslash, a drive letter, or something that is
  // not a regular file.
  const std::vector<std::vector<Entry>> refused = {
      {{"web/index.html", 0644}},           {program, {"/etc/passwd", 0644}},
      {program, {"../outside", 0644}},      {program, {"web/../../outside", 0644}},
      {program, {"web\\index.html", 0644}}, {program, {"C:/index.html", 0644}},
      {program, {"web/", 040755}},          {program, {"link", 0120777}},
      {program, {"fifo", 010644}},
  };
  for (const auto& entries : refused) {
    SCOPED_TRACE(entries.size() > 1 ? entries[1].name : "no program");
    write_file(dir / "installer.exe", package(entries));
    EXPECT_EQ(
        message_of<updates::UpdateError>([&] { updates::check_package(dir / "installer.exe"); }),
        updates::kNotInstaller);
    // The unpacking is called without relying on the check above, and has to refuse by itself.
    EXPECT_EQ(message_of<updates::UpdateError>(
                  [&] { updates::extract_package(dir / "installer.exe", dir / "out"); }),
              updates::kNotInstaller);
    // The next round uses the same output path, so a folder left here would also spoil the rounds
    // that follow.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // The same name twice (the second renamed in place after writing).
  std::string twice = package({program, {"web/a.html", 0644}, {"web/b.html", 0644}});
  // A zip keeps each name both beside its content and in the directory at its end, so the loop
  // replaces every occurrence. Both names have 10 characters, which leaves the archive's offsets
  // right, and the checksum covers only the content.
  for (std::size_t at = 0; (at = twice.find("web/b.html", at)) != std::string::npos;)
    twice.replace(at, 10, "web/a.html");
  write_file(dir / "installer.exe", twice);
  EXPECT_EQ(
      message_of<updates::UpdateError>([&] { updates::check_package(dir / "installer.exe"); }),
      updates::kNotInstaller);

  // Damaged content fails the unpacking, not only the listing.
  std::string good = package({program, {"web/a.html", 0644}});
  // Cutting the archive in half loses the directory at its end. The version line is put back after
  // the cut, so the refusal is due to the archive and not to a missing version.
  write_file(dir / "installer.exe",
             good.substr(0, good.size() / 2) + updates::version_stamp("0.17.7"));
  EXPECT_EQ(
      message_of<updates::UpdateError>([&] { updates::check_package(dir / "installer.exe"); }),
      updates::kNotInstaller);
  // Here the version line is valid and nothing before it is an archive: a good stamp alone does
  // not make a package.
  write_file(dir / "installer.exe", "not a zip\n" + updates::version_stamp("0.17.7"));
  EXPECT_EQ(
      message_of<updates::UpdateError>([&] { updates::check_package(dir / "installer.exe"); }),
      updates::kNotInstaller);
}

}  // namespace
}  // namespace zivora::testing
