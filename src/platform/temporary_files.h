#pragma once
// The temporary file of an atomic write, "." + name + "." + 16 hex digits +
// ".tmp" beside its target, and the sweep of those and of the other files a
// killed writer left. Each folder's owner sweeps its own at start.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zivora::platform {

// Older than this, a temporary belongs to no write still under way.
inline constexpr std::chrono::seconds kStaleTemporary{60};

// A new temporary name for a write of `target`, in the target's folder.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Whether a file name has the form temporary_beside gives.
bool temporary_name(std::string_view name);

// Names of the files a writer of its own kind leaves while it works (a
// download's ".partial", an encoder's segments), swept beside temporaries.
using LeftoverName = std::function<bool(std::string_view name)>;

// Removes the regular files of `folder` (not below it) whose name has that
// form, or that `leftover` names, and that were last changed more than
// `age` ago. Best effort: a file that cannot be removed stays for the next
// sweep. The number removed.
std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::chrono::seconds age = kStaleTemporary,
                              const LeftoverName& leftover = {});

}  // namespace zivora::platform
