// What a converter knows of one picture when it hands it on: its size, how its rows are staged
// and which colours they need. The file forms (BMP, PNG) work from this alone.
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/color.hpp"

namespace vmx {

// How the staged rows become output rows: 8-bit indices or 15-bit colour words, kept as they are
// or stretched 7 rows to 8 (always 24-bit).
enum class RowKind { kIndexed, kIndexedAspect, kDirect, kDirectAspect };

constexpr bool is_aspect(RowKind kind) {
    return kind == RowKind::kIndexedAspect || kind == RowKind::kDirectAspect;
}
constexpr bool is_direct(RowKind kind) {
    return kind == RowKind::kDirect || kind == RowKind::kDirectAspect;
}
// Output rows of a source height: with the stretch, every group of 7 becomes 8.
constexpr std::int32_t aspect_height(std::int32_t height) {
    return height / 7 * 8 + height % 7;
}

struct PictureDescription {
    int number = 0;    // picture number within its archive, from 1
    std::string stem;  // the output name without extension, such as "Vmxec01"
    std::int32_t width = 0;
    std::int32_t height = 0;  // staged (source) rows
    RowKind kind = RowKind::kIndexed;
    const Palette* palette = nullptr;  // for the indexed kinds
    std::uint64_t record_offset = 0;   // where the picture's record starts in the archive
    bool damaged = false;              // the record was cut short or met an unreadable sector

    std::int32_t output_height() const { return is_aspect(kind) ? aspect_height(height) : height; }
    // Bytes of one output row before any padding: an index or three channels per pixel.
    std::size_t row_bytes() const {
        return static_cast<std::size_t>(width) * (kind == RowKind::kIndexed ? 1 : 3);
    }
    // Bytes of one staged row.
    std::size_t staged_row_bytes() const {
        return static_cast<std::size_t>(width) * (is_direct(kind) ? 2 : 1);
    }
};

}  // namespace vmx
