#pragma once
// The business banner drawn into the live picture, and the signed, sealed
// business display record it takes the venue's name from.
//
// The record names this installation and the business, is signed with the
// device identity and sealed for the account, so only a name this
// installation stored on this computer is ever drawn. The capture asks for
// the banner each time it starts its camera process (capture_overlay) and,
// with one, adds the arguments of capture_filter after its camera input.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/identity/installation_identity.h"
#include "contract/identity/protect.h"

namespace zivora::camera {

// What the record and the banner read of the table server (the Store).
struct WatermarkSources {
  std::filesystem::path data;            // the data folder (Store::data)
  std::filesystem::path program_folder;  // ROOT, holding the `web` folder
  identity::InstallationIdentity& installation_identity;
  // The Center link's profile; empty function when the table has no Center
  // link. A null or empty profile binds no business.
  std::function<json::Value()> center_profile{};
  // Records a performance event (code, severity); empty without a monitor.
  std::function<void(std::string_view code, std::string_view severity)> performance_event{};
  // Sealing for the account; empty: identity::protect.
  identity::Protector protector{};
  // Font files in order of preference; empty: banner_fonts(program_folder).
  std::vector<std::filesystem::path> fonts{};
};

inline constexpr std::string_view kBusinessDisplayKind = "zivora.business-display.v1";

// "business-display.protected" in the identity folder.
std::filesystem::path business_display_file(const WatermarkSources& sources);

// Checks, builds, signs, seals and stores the record, replacing any earlier
// one. InvalidValue "Negocio no válido" / "Nombre de negocio no válido";
// signing, sealing and writing failures pass unchanged.
void remember_business(const WatermarkSources& sources, const json::Value& business_id,
                       const json::Value& name);

// The stored record's payload when it is sound, names this installation,
// carries a valid device signature and agrees with the Center link's
// business; nullopt when there is no usable file. Throws for every other
// failure (InvalidValue "Identidad de marca no válida", "Negocio de marca no
// coincide", IdentityError, VerificationError, reading and parsing errors).
std::optional<json::Value> business_display(const WatermarkSources& sources);

// The system's banner font, then "watermark-font.ttf" in the web folder.
std::vector<std::filesystem::path> banner_fonts(const std::filesystem::path& program_folder);

// Draws the 1920x92 RGBA banner with the name on the left and the product
// mark and logo on the right, written as PNG through a temporary file.
// InvalidValue "Falta una fuente legible para la marca de agua" without a
// font; image and file errors pass unchanged.
std::filesystem::path render_banner(const std::string& name, const std::filesystem::path& logo,
                                    const std::filesystem::path& target,
                                    const std::vector<std::filesystem::path>& fonts);

// The advance width of a text in the banner font, in pixels.
double banner_text_width(const std::string& text, const std::filesystem::path& font);

// The banner of the stored record, drawn once per content into
// `watermark-cache`; nullopt without a usable record. Never throws: a
// failure records "watermark_business_unavailable" and gives nullopt.
std::optional<std::filesystem::path> capture_overlay(const WatermarkSources& sources);

// The ffmpeg arguments that read the banner as input 1 and lay it over the
// bottom edge of input 0, mapping the result "[marked]".
std::vector<std::string> capture_filter(const std::filesystem::path& path);

// What the capture puts right after its camera input: capture_filter of the
// banner when there is one, else "-map" "0:v:0" (the camera picture unmarked).
std::vector<std::string> overlay_arguments(const WatermarkSources& sources);

}  // namespace zivora::camera
