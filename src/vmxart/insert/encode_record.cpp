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
constexpr LevelTable make_levels() {
    LevelTable t;
    for (std::size_t v = 0; v < 256; ++v) {
        std::size_t best = 0;
        const auto distance = [v](std::size_t i) {
            return level5to8[i] > v ? level5to8[i] - v : v - level5to8[i];
        };
        for (std::size_t i = 1; i < 32; ++i) {
            if (distance(i) < distance(best)) best = i;
        }
        t.level[v] = static_cast<std::uint8_t>(best);
        t.exact[v] = level5to8[best] == v;
    }
    return t;
}
constexpr LevelTable kLevels = make_levels();
static_assert(kLevels.level[255] == 31 && kLevels.exact[132] && !kLevels.exact[131]);

std::uint16_t be16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put_be16(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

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
                     const EditedPicture& picture, EncodedRecord& out,
                     std::vector<std::uint8_t>& indices) {
    std::array<std::uint16_t, 256> words{};
    for (std::size_t i = 0; i < 256; ++i) words[i] = be16(original, layout.palette + 2 * i);
    const std::size_t count = picture.pixels.size();
    indices.assign(count, 0);

    // A file whose colour table is the record's palette gives its indices as they are.
    bool table_is_palette = picture.indexed && picture.table.size() <= 256;
    for (std::size_t i = 0; table_is_palette && i < picture.table.size(); ++i)
        table_is_palette = same_colour(picture.table[i], decode_color15(words[i]));
    if (table_is_palette) {
        indices = picture.indices;
        return true;
    }

    std::vector<std::uint16_t> wanted(count);
    for (std::size_t i = 0; i < count; ++i) {
        bool exact = true;
        wanted[i] = to_color15(picture.pixels[i], exact);
        if (!exact) ++out.rounded;
    }
    std::map<std::uint16_t, std::uint8_t> first_index;
    for (std::size_t i = 256; i-- > 0;)
        first_index[words[i] & 0x7FFF] = static_cast<std::uint8_t>(i);

    // First the original pixel's index wherever it still has the colour; where that leaves too
    // few entries for the new colours, the first entry of each colour instead.
    for (const bool keep_original : {true, false}) {
        std::array<bool, 256> used{};
        std::vector<std::uint16_t> missing;
        std::vector<bool> pending(count, false);
        const auto width = static_cast<std::uint32_t>(layout.width);
        for (std::size_t i = 0; i < count; ++i) {
            const auto x = static_cast<std::uint32_t>(i % width);
            const auto y = static_cast<std::uint32_t>(i / width);
            const std::uint8_t was = original[tiled_pixel(layout, x, y)];
            if (keep_original && (words[was] & 0x7FFF) == wanted[i]) {
                indices[i] = was;
            } else if (const auto found = first_index.find(wanted[i]); found != first_index.end()) {
                indices[i] = found->second;
            } else {
                pending[i] = true;
                missing.push_back(wanted[i]);
                continue;
            }
            used[indices[i]] = true;
        }
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        const auto in_use = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
        if (missing.size() > 256 - in_use) {
            if (keep_original) continue;
            return false;
        }
        std::map<std::uint16_t, std::uint8_t> placed;
        std::size_t next = 0;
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
    return static_cast<std::uint16_t>(kLevels.level[colour[0]] | (kLevels.level[colour[1]] << 5) |
                                      (kLevels.level[colour[2]] << 10));
}

EncodedRecord encode_record(const RecordLayout& layout, std::span<const std::uint8_t> original,
                            const EditedPicture& picture) {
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
    if (layout.tile_mapped) return refuse("mini-game pictures cannot be put back yet");
    std::vector<std::uint8_t> indices;
    if (!palette_indices(layout, original, picture, out, indices)) {
        return refuse("it has " + std::to_string(distinct_colours(picture)) +
                      " colours of 15 bits, more than the 256 of its palette: reduce its colours");
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            out.bytes[tiled_pixel(layout, x, y)] = indices[std::size_t{y} * width + x];
    }
    return out;
}

}  // namespace vmx::art::insert
