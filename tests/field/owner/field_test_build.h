#pragma once
// What the field owner tests build against: the central stand-in with its
// account platform, a built-in profile naming both (this test binary's
// PROFILE), the stand-in's authority as the whole system store, and a
// device identity and sealer of their own in a temporary home.
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "contract/identity/windows_identity.h"
#include "support/central/standin_process.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// The built-in profile of this test binary; tests point its origins at the
// stand-in they run before any profile is read.
json::Value& build_profile();

// A profile of the stand-in's deployment on `stand_in`'s ports.
json::Value field_profile(const CentralStandIn& stand_in);

// One stand-in with its account platform for the whole test binary, and the
// build profile set to it.
const CentralStandIn& shared_stand_in();

// A device key store and sealer in a temporary home.
class FieldHome {
 public:
  FieldHome();
  identity::WindowsIdentity::Binding key_store() const;
  identity::Protector protector() const;
  const std::filesystem::path& path() const { return home_.path(); }

 private:
  TempDir home_;
};

inline constexpr const char* kOwner = "dueno@campo.korvane.test";
inline constexpr const char* kSingle = "uno@campo.korvane.test";
inline constexpr const char* kClockAccount = "reloj@campo.korvane.test";
inline constexpr const char* kPassword = "clave-de-campo-1";

}  // namespace zivora::testing
