// An edited picture file as insert reads it: a PNG of any kind libpng reads, or an 8- or 24-bit
// BMP, to its pixels (and, for an indexed file, its indices and colour table). A pure function
// of the file's bytes: a picture or the reason it is none.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vmx::art::insert {

using Rgb = std::array<std::uint8_t, 3>;

struct EditedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgb> pixels;  // row by row from the top, width * height
    // An indexed file: each pixel's index and the file's colour table.
    bool indexed = false;
    std::vector<std::uint8_t> indices;
    std::vector<Rgb> table;
};

struct EditedRead {
    EditedPicture picture;
    std::string reason;  // empty when read
};

// No picture of these games is larger; more is refused before anything is allocated.
inline constexpr std::uint32_t kMaxEditedSide = 8192;
inline constexpr std::uint64_t kMaxEditedPixels = std::uint64_t{4096} * 4096;

EditedRead read_edited_picture(std::span<const std::uint8_t> bytes);

}  // namespace vmx::art::insert
