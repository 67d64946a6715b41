// One converter per archive format. Each walks the open archive from offset 0 to its end and
// writes one BMP file per picture into write_dir.
#pragma once

#include <cstdint>
#include <string>

namespace vmx {

enum class ConvertMode : std::int16_t {
    kEyecatch = 0,
    kBackground = 1,
    kWallpaper = 2,
    kEvent32k = 3,
    kEnding = 4,
    kStaffRoll = 5,
    kMinigame = 6,
};

using Converter = void (*)(ConvertMode mode, const std::string& write_dir,
                           const std::string& read_drive);

void convert_eyecatch_wallpaper(ConvertMode mode, const std::string& write_dir,
                                const std::string& read_drive);
void convert_background(ConvertMode mode, const std::string& write_dir,
                        const std::string& read_drive);
void convert_event32k(ConvertMode mode, const std::string& write_dir,
                      const std::string& read_drive);
void convert_minigame(ConvertMode mode, const std::string& write_dir,
                      const std::string& read_drive);

// Largest width and height a background record may claim; no real picture comes near it.
inline constexpr std::int32_t kMaxPictureSide = 8192;

}  // namespace vmx
