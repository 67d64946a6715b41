// One converter per archive format. Each walks the archive of its context from offset 0 to its
// end and hands every picture to the context's writer.
#pragma once

#include <cstdint>

#include "convert/context.hpp"

namespace vmx {

int convert_eyecatch_wallpaper(ConvertMode mode, ConversionContext& context);
int convert_background(ConvertMode mode, ConversionContext& context);
int convert_event32k(ConvertMode mode, ConversionContext& context);
int convert_minigame(ConvertMode mode, ConversionContext& context);

// Largest width and height a background record may claim; no real picture comes near it.
inline constexpr std::int32_t kMaxPictureSide = 8192;

}  // namespace vmx
