// One converter per archive format. Each walks the archive of its context from offset 0 to its
// end and hands every picture to the context's writer.
#pragma once

#include <cstdint>

#include "convert/commands.hpp"
#include "convert/context.hpp"

namespace vmx {

int convert_eyecatch_wallpaper(ConvertMode mode, ConversionContext& context);
int convert_background(ConvertMode mode, ConversionContext& context);
int convert_event32k(ConvertMode mode, ConversionContext& context);
int convert_minigame(ConvertMode mode, ConversionContext& context);

// The description of the picture just staged: its output name from the command table, its row
// kind from the options (direct colour where it has no palette), and damage where the archive
// met its end or an unreadable sector on the way.
PictureDescription staged_picture(const ConversionContext& context, const Command& command,
                                  int number, std::uint64_t record_offset, std::int32_t width,
                                  std::int32_t height, const Palette* palette);

// Largest width and height a background record may claim; no real picture comes near it.
inline constexpr std::int32_t kMaxPictureSide = 8192;

}  // namespace vmx
