// make_sample_disc: writes a synthetic disc tree holding every picture archive that vmxbmp reads.
//
//   make_sample_disc OUT_DIR [--scale N] [--grain]
//   make_sample_disc --set N OUT_DIR [--scale N] [--grain]
//
// Every picture is a test card that makes conversion mistakes obvious: a yellow square marks the
// top-left corner and a cyan one the bottom-right, an arrow points up, a label names the archive
// and the picture number, the size is printed at the bottom, four ramps show all 32 levels of red,
// green, blue and grey from left (dark) to right (bright), and the checkered background outlines
// every 8x8 tile on its top and left edges. Bytes the converter must not read are random noise, so
// reading them shows up as garbage. --scale N repeats the record sequence of every archive N times.
// --set N writes a disc set instead: OUT_DIR/disc1 to OUT_DIR/discN, numbered 1 to N, each with its
// own eyecatch, wallpaper and background archives (labels start with the disc, such as "D2 W1");
// disc 1 also holds the ending, staff-roll, event and mini-game archives. --grain makes busy
// pictures for the encoder benchmarks: every other pixel of every card, chosen by noise, becomes
// a random level of the grey ramp.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::size_t kSector = 2048;
constexpr int kMaxScale = 1000;
constexpr int kMaxSet = 9;        // disc numbers are one digit
constexpr char kDiscDigit = '2';  // the single disc: its info and its per-disc archive names agree

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Byte and sector helpers. All multi-byte archive values are big-endian.

void put_be16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value);
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put_be16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put_be16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

void put_bytes(Bytes& bytes, std::size_t at, const Bytes& part) {
    if (at + part.size() > bytes.size()) throw Failure("internal error: record part out of range");
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The readers move on to the first sector boundary strictly after the last byte position they
// reach; a position already on a boundary therefore costs a whole extra sector.
std::size_t next_sector_after(std::size_t position) {
    return (position / kSector + 1) * kSector;
}

void append(Bytes& archive, const Bytes& record) {
    archive.insert(archive.end(), record.begin(), record.end());
}

// ---------------------------------------------------------------------------------------------
// Deterministic noise (xorshift32 with a fixed seed), so every run writes identical files.

class Noise {
  public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}

    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    bool bit() { return (next() >> 16) & 1U; }

    void fill(Bytes& bytes, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<std::uint8_t>(next() >> 24);
    }

    Bytes block(std::size_t size) {
        Bytes bytes(size);
        fill(bytes, 0, size);
        return bytes;
    }

  private:
    std::uint32_t state_;
};

// ---------------------------------------------------------------------------------------------
// Colours. Pictures are drawn with logical colour ids; a stored palette index is the id plus a
// per-record rotation, so a converter that applies the wrong record's palette scrambles colours.

struct Rgb5 {
    std::uint8_t r, g, b;  // 0..31 each
};

constexpr std::uint8_t kRedRamp = 0;  // ids 0..31: red level 0..31
constexpr std::uint8_t kGreenRamp = 32;
constexpr std::uint8_t kBlueRamp = 64;
constexpr std::uint8_t kGreyRamp = 96;
constexpr std::uint8_t kYellow = 128;
constexpr std::uint8_t kCyan = 129;
constexpr std::uint8_t kWhite = 130;
constexpr std::uint8_t kCheckerA = 131;
constexpr std::uint8_t kCheckerB = 132;
constexpr std::uint8_t kGrid = 133;
constexpr std::uint8_t kTintA = 134;
constexpr std::uint8_t kTintB = 135;
constexpr std::uint8_t kTintGrid = 136;
constexpr std::uint8_t kOrange = 137;
constexpr std::uint8_t kPadding = 138;  // tile pixels outside the picture

std::uint16_t color15(Rgb5 c) {
    return static_cast<std::uint16_t>(c.r | (c.g << 5) | (c.b << 10));
}

const std::array<Rgb5, 256>& logical_colours() {
    static const std::array<Rgb5, 256> table = [] {
        std::array<Rgb5, 256> t{};
        t.fill({31, 0, 31});  // ids no pixel uses: loud magenta
        for (std::uint8_t level = 0; level < 32; ++level) {
            t[kRedRamp + level] = {level, 0, 0};
            t[kGreenRamp + level] = {0, level, 0};
            t[kBlueRamp + level] = {0, 0, level};
            t[kGreyRamp + level] = {level, level, level};
        }
        t[kYellow] = {31, 31, 0};
        t[kCyan] = {0, 31, 31};
        t[kWhite] = {31, 31, 31};
        t[kCheckerA] = {6, 6, 6};
        t[kCheckerB] = {10, 10, 10};
        t[kGrid] = {18, 18, 18};
        t[kTintA] = {4, 6, 14};
        t[kTintB] = {7, 10, 19};
        t[kTintGrid] = {12, 17, 28};
        t[kOrange] = {31, 16, 0};
        t[kPadding] = {31, 0, 31};
        return t;
    }();
    return table;
}

// 256 colour words, high byte first; bit 15 carries noise because readers ignore it.
Bytes palette_block(std::uint8_t rotation, Noise& noise) {
    Bytes block(512);
    for (unsigned stored = 0; stored < 256; ++stored) {
        const auto id = static_cast<std::uint8_t>(stored - rotation);
        const auto noise_bit = static_cast<std::uint16_t>(noise.bit() ? 0x8000 : 0);
        put_be16(block, 2 * stored,
                 static_cast<std::uint16_t>(color15(logical_colours()[id]) | noise_bit));
    }
    return block;
}

// ---------------------------------------------------------------------------------------------
// Test card.

struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> ids;  // row-major, top row first

    Canvas(int w, int h)
        : width(w), height(h), ids(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {}

    std::uint8_t at(int x, int y) const { return ids[index(x, y)]; }

    void set(int x, int y, std::uint8_t id) {
        if (x >= 0 && y >= 0 && x < width && y < height) ids[index(x, y)] = id;
    }

    void fill_rect(int x0, int y0, int w, int h, std::uint8_t id) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) set(x, y, id);
    }

  private:
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x);
    }
};

// 5x7 glyphs; only the characters that labels and sizes need.
constexpr int kGlyphW = 5;
constexpr int kGlyphH = 7;

const std::array<const char*, kGlyphH>* glyph(char c) {
    static const std::map<char, std::array<const char*, kGlyphH>> font = {
        {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
        {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
        {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
        {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
        {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
        {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
        {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
        {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
        {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
        {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
        {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
        {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
        {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
        {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
        {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
        {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
        {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
        {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    };
    const auto it = font.find(c);
    return it == font.end() ? nullptr : &it->second;
}

// Largest pixel scale at which the text fits a zone, at least 1 and at most 8.
int text_scale(std::string_view text, int zone_w, int zone_h) {
    const int cells = static_cast<int>(text.size()) * (kGlyphW + 1);
    const int scale = std::min({8, (zone_h - 2) / (kGlyphH + 1), zone_w / std::max(cells, 1)});
    return std::max(scale, 1);
}

void draw_text(Canvas& canvas, int x0, int y0, int scale, std::string_view text, std::uint8_t id) {
    for (char c : text) {
        if (const auto* rows = glyph(c)) {
            for (int gy = 0; gy < kGlyphH; ++gy)
                for (int gx = 0; gx < kGlyphW; ++gx)
                    if ((*rows)[static_cast<std::size_t>(gy)][static_cast<std::size_t>(gx)] == '#')
                        canvas.fill_rect(x0 + gx * scale, y0 + gy * scale, scale, scale, id);
        }
        x0 += (kGlyphW + 1) * scale;
    }
}

void draw_arrow_up(Canvas& canvas, int centre_x, int top_y, int size, std::uint8_t id) {
    const int head = size / 2;
    for (int dy = 0; dy < head; ++dy)
        canvas.fill_rect(centre_x - dy, top_y + dy, 2 * dy + 1, 1, id);
    const int shaft = std::max(size / 8, 1);
    canvas.fill_rect(centre_x - shaft, top_y + head, 2 * shaft + 1, size - head, id);
}

// The checker changes colour per tile and lights each tile's top row and left column, so a tile
// drawn in the wrong place, flipped or shifted breaks the pattern. Pixels from tint_from_x on use
// a blue tint (the mini-game's right tile map).
void draw_tile_checker(Canvas& canvas, int y0, int y1, int tint_from_x) {
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            const bool tinted = tint_from_x >= 0 && x >= tint_from_x;
            const bool edge = x % 8 == 0 || y % 8 == 0;
            const bool odd = ((x / 8 + y / 8) & 1) != 0;
            std::uint8_t id = odd ? kCheckerB : kCheckerA;
            if (tinted) id = odd ? kTintB : kTintA;
            if (edge) id = tinted ? kTintGrid : kGrid;
            canvas.set(x, y, id);
        }
    }
}

// Each ramp runs from level 0 at the left edge to level 31 at the right edge.
void draw_ramps(Canvas& canvas, int y0, int band_height) {
    const std::array<std::uint8_t, 4> bases = {kRedRamp, kGreenRamp, kBlueRamp, kGreyRamp};
    for (std::size_t band = 0; band < bases.size(); ++band) {
        const int top = y0 + static_cast<int>(band) * band_height;
        for (int x = 0; x < canvas.width; ++x) {
            const auto level = static_cast<std::uint8_t>(x * 32 / canvas.width);
            canvas.fill_rect(x, top, 1, band_height,
                             static_cast<std::uint8_t>(bases[band] + level));
        }
    }
}

struct CardLayout {
    int width;
    int height;
    std::string label;     // archive letter and picture number, e.g. "N3"
    int tint_from_x = -1;  // first tinted column, or -1 for none
};

// Set once by --grain.
bool grain_cards = false;

void add_grain(Canvas& canvas) {
    Noise noise(0x5EED0001u ^ static_cast<std::uint32_t>(canvas.width * 977 + canvas.height));
    for (auto& id : canvas.ids) {
        const std::uint32_t n = noise.next();
        if (n & 0x100) id = static_cast<std::uint8_t>(kGreyRamp + (n >> 27));
    }
}

Canvas draw_test_card(const CardLayout& card) {
    Canvas canvas(card.width, card.height);
    const int header_h = card.height * 3 / 10;
    const int band_h = card.height / 8;
    const int bottom_y = header_h + 4 * band_h;
    const int bottom_h = card.height - bottom_y;

    draw_tile_checker(canvas, 0, header_h, card.tint_from_x);
    draw_ramps(canvas, header_h, band_h);
    draw_tile_checker(canvas, bottom_y, card.height, card.tint_from_x);

    const int marker = std::min(header_h, card.width / 6);
    canvas.fill_rect(0, 0, marker, marker, kYellow);
    const int label_zone_w = card.width / 2 - marker;
    const int label_scale = text_scale(card.label, label_zone_w, header_h);
    draw_text(canvas, marker + 4, (header_h - kGlyphH * label_scale) / 2, label_scale, card.label,
              kWhite);
    const int arrow = header_h - 4;
    draw_arrow_up(canvas, card.width - arrow / 2 - 4, 2, arrow, kOrange);

    const std::string size_text = std::to_string(card.width) + "X" + std::to_string(card.height);
    const int corner = std::min(bottom_h, card.width / 6);
    const int size_scale = text_scale(size_text, card.width / 2, bottom_h);
    draw_text(canvas, 4, bottom_y + (bottom_h - kGlyphH * size_scale) / 2, size_scale, size_text,
              kWhite);
    canvas.fill_rect(card.width - corner, card.height - corner, corner, corner, kCyan);
    if (grain_cards) add_grain(canvas);
    return canvas;
}

// ---------------------------------------------------------------------------------------------
// Tiled pictures: tile rows top to bottom, ceil(W/8) tiles per row, each tile 8 rows of 8 bytes.
// Partial tiles at the right and bottom edges are padded, since readers consume whole tiles.

Bytes tile_rows(const Canvas& canvas, std::uint8_t rotation) {
    const int tiles_x = (canvas.width + 7) / 8;
    const int tiles_y = (canvas.height + 7) / 8;
    Bytes tiles;
    tiles.reserve(static_cast<std::size_t>(tiles_x) * static_cast<std::size_t>(tiles_y) * 64);
    for (int ty = 0; ty < tiles_y; ++ty)
        for (int tx = 0; tx < tiles_x; ++tx)
            for (int r = 0; r < 8; ++r)
                for (int i = 0; i < 8; ++i) {
                    const int x = tx * 8 + i;
                    const int y = ty * 8 + r;
                    const bool inside = x < canvas.width && y < canvas.height;
                    const std::uint8_t id = inside ? canvas.at(x, y) : kPadding;
                    tiles.push_back(static_cast<std::uint8_t>(id + rotation));
                }
    return tiles;
}

std::size_t tile_data_size(int width, int height) {
    return 64 * static_cast<std::size_t>((width + 7) / 8) *
           static_cast<std::size_t>((height + 7) / 8);
}

// ---------------------------------------------------------------------------------------------
// Eyecatch and wallpaper archives: 37-sector picture records and 1-sector placeholders.

constexpr std::array<std::uint8_t, 10> kPlaceholderMarker = {0x82, 0xA4, 0x82, 0xBB, 0x82,
                                                             0xCC, 0x95, 0xC7, 0x8E, 0x86};

Bytes eyecatch_placeholder(Noise& noise) {
    Bytes record = noise.block(kSector);
    std::copy(kPlaceholderMarker.begin(), kPlaceholderMarker.end(), record.begin());
    return record;
}

// near_marker gives the header the marker's first nine bytes only: still a picture record.
Bytes eyecatch_picture(const std::string& label, std::uint8_t rotation, bool near_marker,
                       Noise& noise) {
    constexpr std::size_t kTiles = 64;
    constexpr std::size_t kPalette = 36 * kSector;
    Bytes record = noise.block(37 * kSector);
    if (near_marker) {
        std::copy(kPlaceholderMarker.begin(), kPlaceholderMarker.end() - 1, record.begin());
        record[9] = static_cast<std::uint8_t>(kPlaceholderMarker[9] + 1);
    } else {
        const std::string name = (label + "          ").substr(0, 10);
        std::copy(name.begin(), name.end(), record.begin());
    }
    put_bytes(record, kTiles, tile_rows(draw_test_card({320, 224, label}), rotation));
    put_bytes(record, kPalette, palette_block(rotation, noise));
    return record;
}

// Placeholders before, between and after the pictures.
Bytes eyecatch_archive(Noise& noise, const std::string& prefix) {
    Bytes archive;
    append(archive, eyecatch_placeholder(noise));
    append(archive, eyecatch_picture(prefix + "E1", 11, false, noise));
    append(archive, eyecatch_placeholder(noise));
    append(archive, eyecatch_placeholder(noise));
    append(archive, eyecatch_picture(prefix + "E2", 87, false, noise));
    append(archive, eyecatch_picture(prefix + "E3", 160, true, noise));
    append(archive, eyecatch_placeholder(noise));
    return archive;
}

// prefix names the disc on the cards of a disc set; empty for the single disc.
Bytes wallpaper_archive(Noise& noise, const std::string& prefix) {
    Bytes archive;
    append(archive, eyecatch_picture(prefix + "W1", 23, false, noise));
    append(archive, eyecatch_placeholder(noise));
    append(archive, eyecatch_placeholder(noise));
    append(archive, eyecatch_picture(prefix + "W2", 199, false, noise));
    append(archive, eyecatch_picture(prefix + "W3", 64, false, noise));
    return archive;
}

// ---------------------------------------------------------------------------------------------
// Background and ending archives: a header of eight big-endian words, tile data, a palette gap,
// the palette and (background layout only) a trailer. The words are chosen so that passing a
// record over (header end + skip length) reaches exactly the byte where converting it ends.

struct TiledRecord {
    int width;
    int height;
    int gap;      // palette gap; zero or negative means the palette follows the tiles directly
    int trailer;  // background layout only: bytes after the palette
};

Bytes background_record(const TiledRecord& shape, const std::string& label, std::uint8_t rotation,
                        Noise& noise) {
    const std::size_t tiles = tile_data_size(shape.width, shape.height);
    const std::size_t gap = shape.gap > 0 ? static_cast<std::size_t>(shape.gap) : 0;
    const std::size_t palette_at = 96 + tiles + gap;
    const std::size_t end = palette_at + 512 + static_cast<std::size_t>(shape.trailer);
    Bytes record = noise.block(next_sector_after(end));

    const auto tiles32 = static_cast<std::uint32_t>(tiles);
    put_be32(record, 0, static_cast<std::uint32_t>(record.size()));  // unused by readers
    put_be32(record, 4, tiles32);
    put_be32(record, 8, static_cast<std::uint32_t>(shape.width));
    put_be32(record, 12, static_cast<std::uint32_t>(shape.height));
    put_be32(record, 16, tiles32 + 32 + static_cast<std::uint32_t>(shape.gap));  // gap = w4-w1-32
    put_be32(record, 20, 0);
    put_be32(record, 24, static_cast<std::uint32_t>(palette_at + 512 - 32));  // skip = w6 + w7
    put_be32(record, 28, static_cast<std::uint32_t>(shape.trailer));

    put_bytes(record, 96, tile_rows(draw_test_card({shape.width, shape.height, label}), rotation));
    put_bytes(record, palette_at, palette_block(rotation, noise));
    return record;
}

Bytes ending_record(const TiledRecord& shape, const std::string& label, std::uint8_t rotation,
                    Noise& noise) {
    const std::size_t tiles = tile_data_size(shape.width, shape.height);
    const std::size_t gap = shape.gap > 0 ? static_cast<std::size_t>(shape.gap) : 0;
    const std::size_t palette_at = 40 + tiles + gap;
    const std::size_t end = palette_at + 512;
    Bytes record = noise.block(next_sector_after(end));

    const auto tiles32 = static_cast<std::uint32_t>(tiles);
    const std::uint32_t word6 = tiles32 + 32 + static_cast<std::uint32_t>(shape.gap);  // w6-w3-32
    // Passing over ends at 8 + w6 + w7, which must equal the converted end.
    const std::uint32_t word7 = static_cast<std::uint32_t>(end - 8) - word6;
    put_be32(record, 0, static_cast<std::uint32_t>(record.size()));  // unused by readers
    put_be32(record, 4, 0);
    put_be32(record, 8, 0);
    put_be32(record, 12, tiles32);
    put_be32(record, 16, static_cast<std::uint32_t>(shape.width));
    put_be32(record, 20, static_cast<std::uint32_t>(shape.height));
    put_be32(record, 24, word6);
    put_be32(record, 28, word7);

    put_bytes(record, 40, tile_rows(draw_test_card({shape.width, shape.height, label}), rotation));
    put_bytes(record, palette_at, palette_block(rotation, noise));
    return record;
}

// Record ends (p) are placed on and just after sector boundaries on purpose: the first costs a
// whole extra sector, the second catches moves measured from the wrong origin.
// A picture's label, such as N3. Built by appending: GCC 12 warns falsely on "N" + string.
std::string label_of(char letter, std::size_t number) {
    std::string label(1, letter);
    label += std::to_string(number);
    return label;
}

Bytes background_archive(Noise& noise, const std::string& prefix) {
    const std::vector<TiledRecord> records = {
        {288, 144, 100, 700},    // the common background size
        {288, 148, 0, 0},        // height not a multiple of 8 or 7
        {100, 64, -40, 1500},    // width not a multiple of 8
        {320, 240, 2084, 3000},  // gap and trailer longer than a sector
        {288, 144, -16, 928},    // ends exactly on a sector boundary (43008)
        {288, 144, 100, 836},    // ends 8 bytes past a boundary (43016)
    };
    Bytes archive;
    for (std::size_t i = 0; i < records.size(); ++i)
        append(archive, background_record(records[i], prefix + label_of('N', i + 1),
                                          static_cast<std::uint8_t>(31 + 57 * i), noise));
    return archive;
}

Bytes ending_archive(char letter, const std::vector<TiledRecord>& records, std::uint8_t salt,
                     Noise& noise) {
    Bytes archive;
    for (std::size_t i = 0; i < records.size(); ++i)
        append(archive, ending_record(records[i], label_of(letter, i + 1),
                                      static_cast<std::uint8_t>(salt + 45 * i), noise));
    return archive;
}

Bytes eddata_archive(Noise& noise) {
    return ending_archive('D',
                          {
                              {320, 240, 64, 0},
                              {288, 144, 984, 0},  // ends exactly on a sector boundary (43008)
                              {100, 64, -8, 0},
                              {288, 148, 0, 0},
                          },
                          3, noise);
}

Bytes edstf_archive(Noise& noise) {
    return ending_archive('S',
                          {
                              {320, 240, -100, 0},
                              {292, 150, 300, 0},
                              {288, 144, 0, 0},
                          },
                          101, noise);
}

// ---------------------------------------------------------------------------------------------
// Direct-colour event archive: 144 rows of 15-bit colour words; pictures 14 and 17 are double
// width. Each record is padded to the first sector boundary strictly after its pixels.

constexpr int kEventHeight = 144;
constexpr int kEventRecordsPerSet = 18;

int event_width(int picture_number) {
    return picture_number == 14 || picture_number == 17 ? 576 : 288;
}

Bytes event32k_record(int width, const std::string& label, Noise& noise) {
    const Canvas card = draw_test_card({width, kEventHeight, label});
    const std::size_t pixel_bytes = card.ids.size() * 2;
    Bytes record = noise.block(next_sector_after(pixel_bytes));
    for (std::size_t i = 0; i < card.ids.size(); ++i) {
        const auto noise_bit = static_cast<std::uint16_t>(noise.bit() ? 0x8000 : 0);
        put_be16(record, 2 * i,
                 static_cast<std::uint16_t>(color15(logical_colours()[card.ids[i]]) | noise_bit));
    }
    return record;
}

// Only the first set may hold the wide pictures, since width follows the picture number; later
// sets of a scaled archive hold the narrow variants throughout.
struct EventSets {
    Bytes first;
    Bytes repeat;
};

EventSets event32k_archive(Noise& noise) {
    EventSets sets;
    for (int n = 1; n <= kEventRecordsPerSet; ++n) {
        const std::string label = label_of('V', static_cast<std::size_t>(n));
        const Bytes narrow = event32k_record(288, label, noise);
        append(sets.first, event_width(n) == 288 ? narrow : event32k_record(576, label, noise));
        append(sets.repeat, narrow);
    }
    return sets;
}

// ---------------------------------------------------------------------------------------------
// Mini-game archive: 640x448 pictures drawn from a tile pool through a left map (tile columns
// 0-63) and a right map (64-79). The palette sits in the sector after the highest used tile.

constexpr std::size_t kRightMapAt = 16384;
constexpr std::size_t kTilePoolAt = 20488;
constexpr int kMiniTileCols = 80;
constexpr int kMiniTileRows = 56;
constexpr int kLeftMapCols = 64;

using Tile = std::array<std::uint8_t, 64>;

Tile tile_at(const Canvas& canvas, int tc, int tr, std::uint8_t rotation) {
    Tile tile{};
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 8; ++i)
            tile[static_cast<std::size_t>(r * 8 + i)] =
                static_cast<std::uint8_t>(canvas.at(tc * 8 + i, tr * 8 + r) + rotation);
    return tile;
}

Bytes minigame_record(const std::string& label, std::uint8_t rotation, bool reverse_pool,
                      Noise& noise) {
    const Canvas card = draw_test_card({640, 448, label, kLeftMapCols * 8});

    // Identical tiles are stored once, so the maps reuse them.
    std::vector<Tile> unique;
    std::map<Tile, std::size_t> unique_index;
    std::vector<std::size_t> unique_of_position;
    for (int tr = 0; tr < kMiniTileRows; ++tr)
        for (int tc = 0; tc < kMiniTileCols; ++tc) {
            const Tile tile = tile_at(card, tc, tr, rotation);
            const auto [it, added] = unique_index.try_emplace(tile, unique.size());
            if (added) unique.push_back(tile);
            unique_of_position.push_back(it->second);
        }

    // Unreferenced noise tiles inside the pool must be passed over by readers.
    std::vector<Tile> pool;
    std::vector<std::size_t> pool_slot(unique.size());
    for (std::size_t k = 0; k < unique.size(); ++k) {
        if (pool.size() % 29 == 5) {
            Tile junk{};
            for (auto& b : junk) b = static_cast<std::uint8_t>(noise.next() >> 24);
            pool.push_back(junk);
        }
        const std::size_t u = reverse_pool ? unique.size() - 1 - k : k;
        pool_slot[u] = pool.size();
        pool.push_back(unique[u]);
    }
    if (pool.size() > 32768) throw Failure("internal error: mini-game tile pool too large");

    const std::size_t pool_end = kTilePoolAt + 64 * pool.size();
    const std::size_t palette_at = next_sector_after(pool_end);
    Bytes record = noise.block(palette_at + kSector);  // noise past the pool is never read

    // Bits 16-31 are noise and the low half picks 2n or 2n+1 at random; both select tile n.
    for (std::size_t position = 0; position < unique_of_position.size(); ++position) {
        const int tr = static_cast<int>(position) / kMiniTileCols;
        const int tc = static_cast<int>(position) % kMiniTileCols;
        const std::size_t slot = pool_slot[unique_of_position[position]];
        const std::uint32_t entry = (noise.next() & 0xFFFF0000U) |
                                    static_cast<std::uint32_t>(2 * slot + (noise.bit() ? 1 : 0));
        const std::size_t at =
            tc < kLeftMapCols
                ? 4 * static_cast<std::size_t>(kLeftMapCols * tr + tc)
                : kRightMapAt + 4 * static_cast<std::size_t>((kMiniTileCols - kLeftMapCols) * tr +
                                                             (tc - kLeftMapCols));
        put_be32(record, at, entry);
    }
    for (std::size_t slot = 0; slot < pool.size(); ++slot)
        std::copy(pool[slot].begin(), pool[slot].end(),
                  record.begin() + static_cast<std::ptrdiff_t>(kTilePoolAt + 64 * slot));
    put_bytes(record, palette_at, palette_block(rotation, noise));
    return record;
}

Bytes minigame_archive(Noise& noise) {
    Bytes archive;
    append(archive, minigame_record("M1", 77, false, noise));
    append(archive, minigame_record("M2", 201, true, noise));
    return archive;
}

// ---------------------------------------------------------------------------------------------
// Output.

void make_directory(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) throw Failure("cannot create directory " + dir.string() + ": " + error.message());
    if (!fs::is_directory(dir, error))
        throw Failure("cannot create directory " + dir.string() + ": not a directory");
}

bool write_all(std::FILE* file, const Bytes& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Writes `first` once and `repeat` (scale - 1) times, each in one large write.
void write_archive(const fs::path& path, const Bytes& first, const Bytes& repeat, int scale) {
    const std::string name = path.string();
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) throw Failure("cannot create " + name + ": " + std::strerror(errno));
    bool ok = write_all(file, first);
    for (int i = 1; ok && i < scale; ++i) ok = write_all(file, repeat);
    int reason = errno;
    // Closing flushes the stream's buffer, so a full disc may only show up here.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (!ok) throw Failure("cannot write " + name + ": " + std::strerror(reason));
}

void write_archive(const fs::path& path, const Bytes& records, int scale) {
    write_archive(path, records, records, scale);
}

struct DiscPlan {
    char digit = kDiscDigit;
    std::uint32_t seed = 0x5EC7012BU;
    std::string label_prefix;  // on the eyecatch, wallpaper and background cards
    bool all_archives = true;  // otherwise eyecatch, wallpaper and background only
};

void write_disc(const fs::path& out_dir, int scale, const DiscPlan& plan) {
    Noise noise(plan.seed);
    const fs::path archives = out_dir / "velmor1";
    const fs::path minigame = out_dir / "velmor3";
    make_directory(archives);
    if (plan.all_archives) make_directory(minigame);

    // Game id, then the digit of the disc whose per-disc archives are written here.
    const std::string info = std::string("VELMOR2") + plan.digit + "\r\n";
    write_archive(out_dir / "velmor5.inf", Bytes(info.begin(), info.end()), 1);
    write_archive(archives / "eyecatch.all", eyecatch_archive(noise, plan.label_prefix), scale);
    write_archive(archives / (std::string("wpall") + plan.digit + ".all"),
                  wallpaper_archive(noise, plan.label_prefix), scale);
    write_archive(archives / (std::string("nbgfile") + plan.digit + ".all"),
                  background_archive(noise, plan.label_prefix), scale);
    if (!plan.all_archives) return;
    write_archive(archives / "eddata.all", eddata_archive(noise), scale);
    write_archive(archives / "edstf.all", edstf_archive(noise), scale);
    const EventSets events = event32k_archive(noise);
    write_archive(archives / "ebg32k.all", events.first, events.repeat, scale);
    write_archive(minigame / "moal.ab", minigame_archive(noise), scale);
}

// Discs 1 to count in out_dir/disc1 ...; each has its own noise, so no two archives agree.
void write_set(const fs::path& out_dir, int count, int scale) {
    for (int n = 1; n <= count; ++n) {
        DiscPlan plan;
        plan.digit = static_cast<char>('0' + n);
        plan.seed = 0x5EC7012BU + 0x9E3779B9U * static_cast<std::uint32_t>(n);
        // Formatted, not concatenated: mingw's GCC 12 sees a false overlap in "D" + to_string.
        char text[32];
        std::snprintf(text, sizeof text, "D%d ", n);
        plan.label_prefix = text;
        plan.all_archives = n == 1;
        std::snprintf(text, sizeof text, "disc%d", n);
        write_disc(out_dir / text, scale, plan);
    }
}

constexpr const char* kUsage = "usage: make_sample_disc [--set N] OUT_DIR [--scale N] [--grain]";

int parse_set(std::string_view text) {
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < 1 || count > kMaxSet)
        throw Failure("--set wants a number of discs from 1 to " + std::to_string(kMaxSet) +
                      ", not '" + std::string(text) + "'");
    return count;
}

int parse_scale(std::string_view text) {
    int scale = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
    if (error != std::errc() || end != text.data() + text.size() || scale < 1 || scale > kMaxScale)
        throw Failure("--scale wants a whole number from 1 to " + std::to_string(kMaxScale) +
                      ", not '" + std::string(text) + "'");
    return scale;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string out_dir;
        int scale = 1;
        int set = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                std::puts(kUsage);
                return 0;
            }
            if (arg == "--scale") {
                if (i + 1 >= argc) throw Failure(kUsage);
                scale = parse_scale(argv[++i]);
            } else if (arg.starts_with("--scale=")) {
                scale = parse_scale(arg.substr(8));
            } else if (arg == "--set") {
                if (i + 1 >= argc) throw Failure(kUsage);
                set = parse_set(argv[++i]);
            } else if (arg.starts_with("--set=")) {
                set = parse_set(arg.substr(6));
            } else if (arg == "--grain") {
                grain_cards = true;
            } else if (arg.starts_with("-") || !out_dir.empty()) {
                throw Failure(kUsage);
            } else {
                out_dir = arg;
            }
        }
        if (out_dir.empty()) throw Failure(kUsage);
        if (set > 0) {
            write_set(out_dir, set, scale);
        } else {
            write_disc(out_dir, scale, DiscPlan{});
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_disc: %s\n", e.what());
        return 1;
    }
}
