#pragma once
// Program folders of the Center and stand-ins of the outside Center
// installer for the Center's self-update tests: a Center folder is a
// regular copy of one test flavour named KorvaneZivoraCenter beside a copy
// of web/ and its installation marker; an installer is a shell script
// stamped with its version that logs its arguments and then does what the
// test asks of it.
#include <filesystem>
#include <string>

namespace zivora::testing {

// Makes `folder` a Center program folder of the flavour `built` (its
// debugging sections left out), with the marker text when not empty.
void center_program(const std::filesystem::path& folder, const std::string& built,
                    const std::string& marker);

// The marker of a Center serving `data` on `port`, plus `extra` lines.
std::string center_marker(const std::filesystem::path& data, int port,
                          const std::string& extra = "");

// What the installer does after logging its arguments (one a line) into
// `arguments`; `target`, `datadir` and `port` hold the values of "/D=",
// "/DATADIR=" and "/CENTERPORT=". This one copies a program folder over the
// target, adding a marker when none is there.
std::string copies_program(const std::filesystem::path& from);

// Writes the stamped installer script and returns its path.
std::filesystem::path center_installer(const std::filesystem::path& file,
                                       const std::string& version,
                                       const std::filesystem::path& arguments,
                                       const std::string& body);

}  // namespace zivora::testing
