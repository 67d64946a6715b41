/*
 * Puts an edited picture into a copy of its record's original bytes, so that whatever no step
 * writes stays as it was. encode_record first holds the picture to the record's size. A direct
 * record then takes 15-bit words straight from the pixels; an indexed one gets its indices from
 * palette_indices, which may also rewrite the palette, and then has them written either pixel by
 * pixel or as whole tiles by place_tiles. Old values are read from the original and new ones go to
 * out.bytes. Failure is told only by a non-empty reason, and the bytes must not be used then.
 */
#include "vmxart/insert/encode_record.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "bitmap/color.hpp"

namespace vmx::art::insert {

namespace {

// The 5-bit level nearest to each 8-bit one, and whether it is that level exactly.
struct LevelTable {
    std::array<std::uint8_t, 256> level{};
    std::array<bool, 256> exact{};
};
// Runs at compile time, so a colour costs three table lookups per pixel instead of a search
// through 32 levels.
constexpr LevelTable make_levels() {
    LevelTable t;
    for (std::size_t v = 0; v < 256; ++v) {
        std::size_t best = 0;
        const auto distance = [v](std::size_t i) {
            return level5to8[i] > v ? level5to8[i] - v : v - level5to8[i];
        };
        // The strict comparison keeps the earlier level on a tie: a value midway between two
        // levels goes to the one with the lower index.
        for (std::size_t i = 1; i < 32; ++i) {
            if (distance(i) < distance(best)) best = i;
        }
        t.level[v] = static_cast<std::uint8_t>(best);
        t.exact[v] = level5to8[best] == v;
    }
    return t;
}
constexpr LevelTable kLevels = make_levels();
// Stops the build if the level table changes its scale: 255 must reach the top level, 132 must be
// a level itself and 131 must lie between two.
static_assert(kLevels.level[255] == 31 && kLevels.exact[132] && !kLevels.exact[131]);

// Both bytes must lie inside b: neither this nor put_be16 checks, so callers make sure of the
// length first.
std::uint16_t be16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put_be16(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// The two Rgb types differ: the array of this namespace is indexed, vmx::Rgb has named channels.
// The qualifier on the second parameter must stay.
bool same_colour(const Rgb& a, vmx::Rgb b) {
    return a[0] == b.r && a[1] == b.g && a[2] == b.b;
}

EncodedRecord refuse(std::string reason) {
    EncodedRecord r;
    r.reason = std::move(reason);
    return r;
}

// Each pixel's index into the record's palette, which may be rewritten for colours it lacks.
bool palette_indices(const RecordLayout& layout, std::span<const std::uint8_t> original,
                     const std::vector<std::uint8_t>& was_index, const EditedPicture& picture,
                     EncodedRecord& out, std::vector<std::uint8_t>& indices) {
    // A working copy of the palette. New colours go in here first and reach out.bytes only once
    // all of them have found an entry.
    std::array<std::uint16_t, 256> words{};
    for (std::size_t i = 0; i < 256; ++i) words[i] = be16(original, layout.palette + 2 * i);
    const std::size_t count = picture.pixels.size();
    indices.assign(count, 0);

    // A file whose colour table is the record's palette gives its indices as they are.
    bool table_is_palette = picture.indexed && picture.table.size() <= 256;
    // A table shorter than 256 still counts when each entry it has equals the palette's at the
    // same place. One that differs ends the loop, and the pixels are then matched by colour.
    for (std::size_t i = 0; table_is_palette && i < picture.table.size(); ++i)
        table_is_palette = same_colour(picture.table[i], decode_color15(words[i]));
    if (table_is_palette) {
        // Taking the indices directly keeps the choice between entries of equal colour, which
        // matching by colour could not see. Nothing is rounded on this path.
        indices = picture.indices;
        return true;
    }

    std::vector<std::uint16_t> wanted(count);
    for (std::size_t i = 0; i < count; ++i) {
        bool exact = true;
        wanted[i] = to_color15(picture.pixels[i], exact);
        // Counts pixels, not colours: one inexact colour spread over 40 pixels adds 40.
        if (!exact) ++out.rounded;
    }
    std::map<std::uint16_t, std::uint8_t> first_index;
    // Runs from 255 down so that the lowest index wins where colours repeat: if entries 3 and 9
    // hold the same colour, 9 is stored first and 3 then replaces it. Bit 15 is masked off, so
    // entries that differ only there count as one colour.
    for (std::size_t i = 256; i-- > 0;)
        first_index[words[i] & 0x7FFF] = static_cast<std::uint8_t>(i);

    // First the original pixel's index wherever it still has the colour; where that leaves too
    // few entries for the new colours, the first entry of each colour instead.
    for (const bool keep_original : {true, false}) {
        std::array<bool, 256> used{};
        std::vector<std::uint16_t> missing;
        std::vector<bool> pending(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t was = was_index[i];
            if (keep_original && (words[was] & 0x7FFF) == wanted[i]) {
                indices[i] = was;
            } else if (const auto found = first_index.find(wanted[i]); found != first_index.end()) {
                indices[i] = found->second;
            } else {
                pending[i] = true;
                missing.push_back(wanted[i]);
                continue;
            }
            // Only entries that some pixel of the edited picture needs are held; the rest may be
            // overwritten, whatever the original used them for.
            used[indices[i]] = true;
        }
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        const auto in_use = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
        // in_use is at most 256, so the subtraction cannot wrap. With 250 entries held, 6 new
        // colours fit and a seventh starts the second round. There each colour holds one entry, so
        // failure means more than 256 distinct colours. words is still unchanged at this point,
        // which the second round relies on.
        if (missing.size() > 256 - in_use) {
            if (keep_original) continue;
            return false;
        }
        std::map<std::uint16_t, std::uint8_t> placed;
        std::size_t next = 0;
        // Colours in ascending order take the free entries from the lowest up, so the same picture
        // gives the same palette each time. The check above guarantees a free entry for each,
        // which keeps next below 256.
        for (const std::uint16_t colour : missing) {
            while (used[next]) ++next;
            used[next] = true;
            placed[colour] = static_cast<std::uint8_t>(next);
            // Bit 15 is no part of the colour: the entry keeps its own.
            words[next] = static_cast<std::uint16_t>((words[next] & 0x8000) | colour);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (pending[i]) indices[i] = placed[wanted[i]];
        }
        if (!missing.empty()) {
            out.palette_rewritten = true;
            for (std::size_t i = 0; i < 256; ++i)
                put_be16(out.bytes, layout.palette + 2 * i, words[i]);
        }
        return true;
    }
    return false;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::uint64_t at) {
    return (std::uint32_t{be16(b, at)} << 16) | be16(b, at + 2);
}

// The record byte that gives pixel (x, y) of a mini-game picture: its tile through the map.
std::uint64_t mapped_pixel(std::span<const std::uint8_t> record, std::uint32_t x, std::uint32_t y) {
    // The low 16 bits of a map entry hold twice the tile number. If the entry for pixel (10, 9)
    // ends in 0x0007, the tile is 3 and the pixel lies 3 * 64 + 1 * 8 + 2 = 202 bytes into the
    // pool.
    const std::uint32_t tile = (be32(record, map_entry(x / 8, y / 8)) & 0xFFFF) / 2;
    return kMiniGamePool + 64 * std::uint64_t{tile} + (y % 8) * 8 + x % 8;
}

using Tile = std::array<std::uint8_t, 64>;

// Each 8 x 8 block of a mini-game picture to a tile: the one its entry names while the block
// equals it, else an identical tile of the pool, else a pool tile no entry names, else a new one
// in the room before the palette sector. False, with the reason, when that room is too small.
bool place_tiles(const RecordLayout& layout, std::span<const std::uint8_t> original,
                 const std::vector<std::uint8_t>& indices, EncodedRecord& out) {
    // Reads out.bytes, not the original, so it sees tiles that earlier blocks have already
    // replaced.
    const auto tile_at = [&](std::uint32_t n) {
        Tile t;
        std::copy_n(
            out.bytes.begin() + static_cast<std::ptrdiff_t>(kMiniGamePool + 64 * std::uint64_t{n}),
            64, t.begin());
        return t;
    };
    // Marks the tiles the original map refers to; these are not overwritten, since other blocks
    // may share them. highest_tile must be no lower than any tile the map names, or the index
    // would leave the vector.
    std::vector<bool> named(std::size_t{layout.highest_tile} + 1, false);
    for (std::uint32_t tr = 0; tr < 56; ++tr) {
        for (std::uint32_t tc = 0; tc < 80; ++tc)
            named[(be32(original, map_entry(tc, tr)) & 0xFFFF) / 2] = true;
    }
    std::map<Tile, std::uint32_t> pool;
    // Counts down so that, of several identical tiles, the lowest number is the one found.
    for (std::uint32_t n = layout.highest_tile + 1; n-- > 0;) pool[tile_at(n)] = n;
    // Tiles that fit before the palette sector, so that the palette stays where it is.
    const std::uint64_t room = (layout.palette - kMiniGamePool - 1) / 64;
    std::uint32_t next_free = 0;
    std::uint64_t next_new = std::uint64_t{layout.highest_tile} + 1;
    std::uint64_t wanting = 0;
    for (std::uint32_t tr = 0; tr < 56; ++tr) {
        for (std::uint32_t tc = 0; tc < 80; ++tc) {
            Tile block;
            for (std::uint32_t r = 0; r < 8; ++r) {
                for (std::uint32_t c = 0; c < 8; ++c)
                    block[r * 8 + c] = indices[std::size_t{tr * 8 + r} * 640 + tc * 8 + c];
            }
            const std::uint64_t at = map_entry(tc, tr);
            const std::uint32_t entry = be32(original, at);
            if (tile_at((entry & 0xFFFF) / 2) == block) continue;
            std::uint32_t tile = 0;
            if (const auto same = pool.find(block); same != pool.end()) {
                tile = same->second;
            } else {
                while (next_free < named.size() && named[next_free]) ++next_free;
                if (next_free < named.size()) {
                    tile = next_free;
                    named[next_free] = true;
                } else if (next_new < std::min<std::uint64_t>(room, 32768)) {
                    tile = static_cast<std::uint32_t>(next_new++);
                } else {
                    // The loop goes on after a block finds no room, so the reason can speak for
                    // the whole picture and not just the first such block.
                    ++wanting;
                    continue;
                }
                // What the tile held is no longer in the pool.
                if (const auto held = pool.find(tile_at(tile));
                    held != pool.end() && held->second == tile)
                    pool.erase(held);
                std::copy(block.begin(), block.end(),
                          out.bytes.begin() + static_cast<std::ptrdiff_t>(
                                                  kMiniGamePool + 64 * std::uint64_t{tile}));
                // Lets a later block with the same pixels share this tile instead of taking
                // another.
                pool[block] = tile;
            }
            // Bits 16 to 31 and the low bit of the reference are the record's, kept.
            const std::uint32_t word = (entry & 0xFFFF0001u) | (tile << 1);
            put_be16(out.bytes, at, static_cast<std::uint16_t>(word >> 16));
            put_be16(out.bytes, at + 2, static_cast<std::uint16_t>(word));
        }
    }
    if (wanting == 0) return true;
    const std::uint64_t fit = room - (std::uint64_t{layout.highest_tile} + 1);
    out.reason = "it needs " + std::to_string(wanting + (next_new - layout.highest_tile - 1)) +
                 " new tiles and its record has room for " + std::to_string(fit) +
                 ": change fewer 8 x 8 blocks, or draw them from tiles the picture has";
    return false;
}

// Counts after rounding to 15 bits, as palette_indices does, so the number in the refusal is the
// one that was held against the limit of 256.
std::size_t distinct_colours(const EditedPicture& picture) {
    std::vector<std::uint16_t> colours;
    colours.reserve(picture.pixels.size());
    for (const Rgb& c : picture.pixels) {
        bool exact = true;
        colours.push_back(to_color15(c, exact));
    }
    std::sort(colours.begin(), colours.end());
    return static_cast<std::size_t>(std::unique(colours.begin(), colours.end()) - colours.begin());
}

}  // namespace

std::uint16_t to_color15(const Rgb& colour, bool& exact) {
    exact = kLevels.exact[colour[0]] && kLevels.exact[colour[1]] && kLevels.exact[colour[2]];
    // The first channel takes the low five bits, the second the next five and the third the top
    // five, so white becomes 0x7FFF. Bit 15 is left clear for callers to fill from the old word.
    return static_cast<std::uint16_t>(kLevels.level[colour[0]] | (kLevels.level[colour[1]] << 5) |
                                      (kLevels.level[colour[2]] << 10));
}

EncodedRecord encode_record(const RecordLayout& layout, std::span<const std::uint8_t> original,
                            const EditedPicture& picture) {
    // Later steps index the pixels by the record's width and height, so a picture of another size
    // must be turned away here.
    if (picture.width != static_cast<std::uint32_t>(layout.width) ||
        picture.height != static_cast<std::uint32_t>(layout.height)) {
        return refuse("it is " + std::to_string(picture.width) + " x " +
                      std::to_string(picture.height) + " pixels, its record " +
                      std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                      ": keep the picture's size");
    }
    EncodedRecord out;
    out.bytes.assign(original.begin(), original.end());
    const auto width = static_cast<std::uint32_t>(layout.width);
    const auto height = static_cast<std::uint32_t>(layout.height);
    if (layout.direct) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // Direct pixels lie row by row without tiles, two bytes each: at width 320, pixel
                // (3, 2) is 2 * (2 * 320 + 3) = 1286 bytes past the start.
                const std::uint64_t at = layout.pixels + 2 * (std::uint64_t{y} * width + x);
                bool exact = true;
                const std::uint16_t colour =
                    to_color15(picture.pixels[std::size_t{y} * width + x], exact);
                if (!exact) ++out.rounded;
                const std::uint16_t was = be16(original, at);
                put_be16(out.bytes, at, static_cast<std::uint16_t>((was & 0x8000) | colour));
            }
        }
        return out;
    }
    // The palette's 256 words take 512 bytes. A record without a tile map must also reach its
    // bottom right pixel, which may lie beyond the palette.
    const std::uint64_t needed =
        layout.tile_mapped
            ? layout.palette + 512
            : std::max<std::uint64_t>(layout.palette + 512,
                                      tiled_pixel(layout, width - 1, height - 1) + 1);
    if (original.size() < needed) return refuse("its record is cut short on the disc");
    // The index each pixel had, through the tile map where there is one.
    std::vector<std::uint8_t> was_index(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            was_index[std::size_t{y} * width + x] =
                original[layout.tile_mapped ? mapped_pixel(original, x, y)
                                            : tiled_pixel(layout, x, y)];
        }
    }
    std::vector<std::uint8_t> indices;
    if (!palette_indices(layout, original, was_index, picture, out, indices)) {
        return refuse("it has " + std::to_string(distinct_colours(picture)) +
                      " colours of 15 bits, more than the 256 of its palette: reduce its colours");
    }
    if (layout.tile_mapped) {
        // The returned bool is not needed here: a failure has already set out.reason, which the
        // caller has to look at before using the bytes.
        place_tiles(layout, original, indices, out);
        return out;
    }
    // Visits only positions inside the picture, so padding in partly used tiles keeps its original
    // bytes.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            out.bytes[tiled_pixel(layout, x, y)] = indices[std::size_t{y} * width + x];
    }
    return out;
}

}  // namespace vmx::art::insert
