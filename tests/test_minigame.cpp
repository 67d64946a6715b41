// Command m end to end: 640 x 448 pictures drawn from a tile pool through two tile maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;
using namespace testing_support::pictures;

const std::string kArchive = "velmor3/moal.ab";
constexpr std::size_t kSector = 2048;
// The left map has 64 entries of 4 bytes per tile row, so its 56 drawn rows take 14336 bytes and
// end before the right map starts at 16384.
constexpr std::size_t kRightMap = 16384;
// Tile 0 starts here, counted from the start of the record. Since 20488 is 8 more than a multiple
// of 64, the end of a tile never falls exactly on a sector boundary.
constexpr std::size_t kPool = 20488;

// Numbers are padded to two digits: picture 1 is Vmxmn01.bmp.
std::string minigame_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "Vmxmn%02d.bmp", number);
    return name;
}

std::vector<std::uint16_t> palette_words(std::uint32_t seed) {
    Bytes b = noise(512, seed + 5000);
    std::vector<std::uint16_t> words;
    // Pairs the bytes high byte first, as the archive stores them: 0x12 then 0x34 gives 0x1234.
    for (int i = 0; i < 256; ++i)
        words.push_back(static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]));
    return words;
}

// One record as the archive lays it out, with colours of its own; where its palette goes is
// stated by each test.
struct Record : archives::MinigameRecord {
    // Gives a record some colours by default; tests that compare palettes replace them with a seed
    // of their own.
    Record() { palette = palette_words(0); }
};

// Each tile is 64 bytes, 8 x 8 pixels of one byte each. Tile t is seeded with seed * 1000 + t, so
// make_tiles(4, 1) uses 1000 to 1003 and sets with different seeds stay apart below 1000 tiles.
std::vector<Bytes> make_tiles(std::size_t count, std::uint32_t seed) {
    std::vector<Bytes> tiles;
    for (std::size_t t = 0; t < count; ++t)
        tiles.push_back(noise(64, seed * 1000 + static_cast<std::uint32_t>(t)));
    return tiles;
}

// Adds no padding between records, so the start of the second is simply the length of the first.
Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// bytes depends on the aspect option, while indices always holds the unstretched picture, so a
// test can work out stretched rows by itself.
struct ExpectedFile {
    std::string name;
    Bytes bytes;
    Rows indices;  // the picture's 448 rows of palette indices, top row first
};

// What the archive must give, worked out from the record layout: each position's tile through its
// map entry (low 16 bits halved), the palette in the sector after the one holding the end of the
// highest tile used, the next record one sector after that. Missing tile and map bytes count as
// 0, missing palette bytes as 0xFF.
std::vector<ExpectedFile> expected_files(const Bytes& a, bool aspect) {
    std::vector<ExpectedFile> files;
    // Every read of the archive goes through here, which is what lets a record cut short at any
    // point still give a complete picture.
    auto at = [&a](std::size_t i, std::uint8_t missing) { return i < a.size() ? a[i] : missing; };
    std::size_t record = 0;
    // A record counts as soon as one byte of it exists, so a single trailing byte yields another
    // picture and an empty archive yields none.
    for (int number = 1; record < a.size(); ++number) {
        Rows idx(448, Bytes(640));
        std::size_t highest = 0;
        for (int tr = 0; tr < 56; ++tr) {
            for (int tc = 0; tc < 80; ++tc) {
                // Columns 0-63 come from the left map and 64-79 from the right, which has 16
                // entries per row. Row 1, column 65 is at 16384 + 4 * (16 + 1) = 16452.
                const std::size_t e =
                    record + (tc < 64 ? 4 * (64 * tr + tc) : kRightMap + 4 * (16 * tr + tc - 64));
                // Entries are big-endian, so bytes 2 and 3 are the low half. Halving drops the
                // lowest bit: 4 and 5 both mean tile 2.
                const std::size_t tile = (at(e + 2, 0) << 8 | at(e + 3, 0)) >> 1;
                // Tracks the tiles drawn, not the tiles stored, because the palette position
                // follows from the highest reference.
                highest = std::max(highest, tile);
                for (int r = 0; r < 8; ++r) {
                    for (int j = 0; j < 8; ++j) {
                        idx[8 * tr + r][8 * tc + j] = at(record + kPool + 64 * tile + 8 * r + j, 0);
                    }
                }
            }
        }
        const std::size_t pool_end = record + kPool + 64 * (highest + 1);
        // With only tile 0 drawn the pool ends at 20552, inside sector 10, so the palette is at 11
        // * 2048 = 22528. Up to tile 39 it ends at 23048, which moves the palette to 24576.
        const std::size_t pal_at = (pool_end / kSector + 1) * kSector;
        std::vector<Bytes> colour(256);
        Bytes table;
        for (std::size_t i = 0; i < 256; ++i) {
            colour[i] = bgr_of_word(static_cast<std::uint16_t>(at(pal_at + 2 * i, 0xFF) << 8 |
                                                               at(pal_at + 2 * i + 1, 0xFF)));
            table.insert(table.end(), colour[i].begin(), colour[i].end());
            table.push_back(0);
        }
        Bytes file;
        // The stretched picture is 24-bit, so indices become colours before the rows are stretched
        // and no colour table is written.
        if (aspect) {
            Rows rgb;
            for (const Bytes& row : idx) {
                Bytes out;
                for (std::uint8_t i : row)
                    out.insert(out.end(), colour[i].begin(), colour[i].end());
                rgb.push_back(std::move(out));
            }
            rgb = stretch_7_to_8(rgb);
            // The height is taken from the stretched rows: 448 * 8 / 7 = 512.
            file = bmp_header_bytes(640, static_cast<std::int32_t>(rgb.size()), 24);
            Bytes px = bottom_up_padded(rgb);
            file.insert(file.end(), px.begin(), px.end());
        } else {
            file = bmp_header_bytes(640, 448, 8);
            file.insert(file.end(), table.begin(), table.end());
            Bytes px = bottom_up_padded(idx);
            file.insert(file.end(), px.begin(), px.end());
        }
        files.push_back({minigame_name(number), std::move(file), std::move(idx)});
        // The palette fills only 512 bytes of its sector; the other 1536 are skipped. Records
        // therefore always start on a sector boundary.
        record = pal_at + kSector;
    }
    return files;
}

// The 8-bit colour table that the palette words give.
Bytes colour_table(const std::vector<std::uint16_t>& words) {
    Bytes t;
    for (std::uint16_t w : words) {
        Bytes c = bgr_of_word(w);
        t.insert(t.end(), c.begin(), c.end());
        t.push_back(0);
    }
    return t;
}

// Runs m and checks the whole outcome: status, one echo per file, each file byte for byte and
// nothing else left in the output and temporary directories. Returns the files.
std::vector<ExpectedFile> expect_conversion(const ConverterRun& run, const Bytes& archive,
                                            const std::vector<std::string>& options) {
    // The expected files are chosen from the same option list that is passed to the program, so
    // the two cannot disagree.
    const bool aspect = std::find(options.begin(), options.end(), "-a") != options.end();
    auto want = expected_files(archive, aspect);
    RunResult r = run.convert("m", options);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string echo;
    std::vector<std::string> names;
    for (const auto& f : want) {
        // The echo goes to the standard error stream with CR LF line ends, in the order the
        // pictures are written.
        echo += run.out_file(f.name) + "\r\n";
        names.push_back(f.name);
        // Checks the model itself: 54 + 640 * 512 * 3 = 983094 with the aspect option, 54 + 1024 +
        // 640 * 448 = 287798 without.
        EXPECT_EQ(f.bytes.size(), aspect ? 983094u : 287798u);
        EXPECT_EQ(hex_diff(f.bytes, read_file(run.out_file(f.name))), "") << f.name;
    }
    EXPECT_EQ(r.err, echo);
    // The names are sorted only after the echo is built, to match the order of the directory
    // listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(run.out), names);
    EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{});
    return want;
}

// The colour table of an 8-bit file; empty when the file is too short to have one.
Bytes table_of(const Bytes& bmp) {
    // The table follows the 54 header bytes and has 256 entries of 4 bytes, so it ends at 54 +
    // 1024 = 1078.
    return bmp.size() < 1078 ? Bytes{} : Bytes(bmp.begin() + 54, bmp.begin() + 1078);
}

TEST(Minigame, ArchiveLayouts) {
    // Record A: every entry 0 or 1, so only tile 0 is drawn: palette at 22528, next at 24576.
    Record a;
    // The pool holds four tiles but only tile 0 is referenced, so unused tiles in the pool must
    // not move the palette.
    a.tiles = make_tiles(4, 1);
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc) a.entry(tr, tc) = static_cast<std::uint32_t>((tr + tc) % 2);
    a.palette = palette_words(1);
    a.palette_at = 22528;
    // Record B: tiles up to 39 (ends at 20488 + 2560 = 23048): palette at 24576, next at 26624.
    // The highest tile is drawn first, the last one drawn is low, tiles 6-38 are never drawn.
    Record b;
    b.tiles = make_tiles(40, 2);
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            b.entry(tr, tc) = static_cast<std::uint32_t>(2 * ((tr * 80 + tc) % 6));
    b.entry(0, 0) = 2 * 39;
    b.palette = palette_words(2);
    b.palette_at = 24576;
    // Record C: tiles 0-3, drawn with odd and even references.
    Record c;
    c.tiles = make_tiles(4, 3);
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            c.entry(tr, tc) = static_cast<std::uint32_t>(2 * ((tr + 3 * tc) % 4) + tc % 2);
    c.palette = palette_words(3);
    c.palette_at = 22528;

    // Record D: tile 31, the highest, holds bytes 22472-22535, across the boundary at 22528;
    // its last byte decides: palette at 24576, next at 26624.
    Record d;
    d.tiles = make_tiles(32, 4);
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            d.entry(tr, tc) = static_cast<std::uint32_t>(2 * ((tr * 80 + tc) % 32));
    d.palette = palette_words(4);
    d.palette_at = 24576;

    // The palette offsets are written out by hand, so they check the position separately from the
    // arithmetic in expected_files.
    struct Case {
        const char* what;
        Bytes archive;
        std::vector<std::size_t> palettes;  // archive offset of each record's palette
    };
    const Bytes ab = join({a.bytes(), b.bytes()});
    // A and C are 24576 bytes long, B and D 26624, and each second term is a palette's offset
    // within its own record. Cutting 1536 bytes from the two-record archive leaves exactly the
    // last palette; the next record would start past the end, so both shortened archives still
    // give two pictures.
    const Case cases[] = {
        {"two records", ab, {22528, 24576 + 24576}},
        {"three records",
         join({b.bytes(), a.bytes(), c.bytes()}),
         {24576, 26624 + 22528, 51200 + 22528}},
        {"highest tile across a sector boundary",
         join({d.bytes(), a.bytes()}),
         {24576, 26624 + 22528}},
        {"ends right after the palette block", Bytes(ab.begin(), ab.end() - 1536), {22528, 49152}},
        {"ends one byte into the palette sector's rest",
         Bytes(ab.begin(), ab.end() - 1535),
         {22528, 49152}},
        {"a one-byte record after", join({a.bytes(), Bytes{0x00}}), {22528, 24576 + 22528}},
    };
    for (const Case& k : cases) {
        for (bool aspect : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (aspect ? " with -a" : ""));
            ConverterRun run;
            run.put_archive(kArchive, k.archive);
            auto files = expect_conversion(
                run, k.archive,
                aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{});
            ASSERT_EQ(files.size(), k.palettes.size());
            // Files written with -a are 24-bit and have no colour table to compare.
            if (aspect) continue;
            for (std::size_t i = 0; i < files.size(); ++i) {
                std::vector<std::uint16_t> words;
                for (std::size_t e = 0; e < 256; ++e) {
                    const std::size_t p = k.palettes[i] + 2 * e;
                    // Bytes past the end read as 0xFF, so the one-byte record, whose palette lies
                    // wholly outside the archive, expects an all-white table.
                    auto byte = [&](std::size_t at) {
                        return at < k.archive.size() ? k.archive[at] : std::uint8_t{0xFF};
                    };
                    words.push_back(static_cast<std::uint16_t>(byte(p) << 8 | byte(p + 1)));
                }
                EXPECT_EQ(
                    hex_diff(colour_table(words), table_of(read_file(run.out_file(files[i].name)))),
                    "")
                    << files[i].name;
            }
        }
    }
}

TEST(Minigame, RecordsCutShort) {
    Record a;
    a.tiles = make_tiles(4, 4);
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            a.entry(tr, tc) = static_cast<std::uint32_t>(2 * ((tr + tc) % 4));
    a.palette = palette_words(4);
    // The highest tile used is 3, ending at 20744, so the palette stays at 22528. Cutting the maps
    // can only lower the references, which leaves that position unchanged.
    a.palette_at = 22528;
    const Bytes whole = a.bytes();
    struct Case {
        const char* what;
        std::size_t length;
    };
    // The cuts move steadily towards the start. At 5000 bytes the left map has 1250 entries, 19
    // rows and 34 columns; later positions refer to tile 0, and with no pool left every pixel is
    // 0.
    const Case cases[] = {
        {"in the palette block", 22528 + 101},
        {"at the palette", 22528},
        {"in the tile pool", kPool + 100},
        {"in the right map", kRightMap + 1000},
        {"in the left map", 5000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes archive(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k.length));
        ConverterRun run;
        run.put_archive(kArchive, archive);
        auto files = expect_conversion(run, archive, {});
        ASSERT_EQ(files.size(), 1u);
        const Bytes table = table_of(read_file(run.out_file("Vmxmn01.bmp")));
        // table_of gives an empty result for a short file, so this has to pass before the table is
        // indexed.
        ASSERT_EQ(table.size(), 1024u);
        // Words 0-49 are whole; word 50 has its high byte only; the rest are 0xFFFF, white.
        if (k.length == 22528 + 101) {
            const Bytes full = colour_table(a.palette);
            EXPECT_EQ(hex_diff(Bytes(full.begin(), full.begin() + 200),
                               Bytes(table.begin(), table.begin() + 200)),
                      "");
            // 101 bytes are 50 whole words and one more byte, the high half of word 50; its low
            // half counts as 0xFF. That colour sits at table bytes 200-202.
            const Bytes half =
                bgr_of_word(static_cast<std::uint16_t>((a.palette[50] & 0xFF00) | 0xFF));
            EXPECT_EQ(Bytes(table.begin() + 200, table.begin() + 203), half);
        }
        // Starts at 51 because from there on the palette is absent in all five cases, including
        // the one cut inside it.
        for (std::size_t e = 51; e < 256; ++e) {
            ASSERT_EQ(Bytes(table.begin() + 4 * e, table.begin() + 4 * e + 4),
                      (Bytes{0xFF, 0xFF, 0xFF, 0}))
                << "entry " << e;
        }
    }
}

TEST(Minigame, TileReferenceIsTheLowHalfHalved) {
    // Three records that differ only in the low bit and the upper half of their entries.
    std::vector<Record> records(3);
    for (std::size_t k = 0; k < records.size(); ++k) {
        Record& r = records[k];
        r.tiles = make_tiles(8, 5);
        r.palette = palette_words(5);
        r.palette_at = 22528;  // tiles 0-7 end at 21000
        // Seeded again for each record with the same values, and drawn for every entry, so the
        // records differ only by the changes made below.
        Random upper(5, 0x9E3779B9u);
        for (int tr = 0; tr < 56; ++tr) {
            for (int tc = 0; tc < 80; ++tc) {
                const std::uint32_t salt = upper.next();
                std::uint32_t e = 2 * static_cast<std::uint32_t>((tr * 3 + tc * 5) % 8);
                if (k == 1) e |= 1;
                // Setting 0x10000 makes sure the upper half is never zero, and the mask clears the
                // low half so that the tile reference itself stays as it was.
                if (k == 2) e |= (salt | 0x10000u) & 0xFFFF0000u;
                r.entry(tr, tc) = e;
            }
        }
    }
    const Bytes archive = join({records[0].bytes(), records[1].bytes(), records[2].bytes()});
    ConverterRun run;
    run.put_archive(kArchive, archive);
    auto files = expect_conversion(run, archive, {});
    ASSERT_EQ(files.size(), 3u);
    const Bytes first = read_file(run.out_file("Vmxmn01.bmp"));
    ASSERT_EQ(first.size(), 287798u);
    // Compares the pictures with each other, so this holds without relying on expected_files.
    EXPECT_EQ(hex_diff(first, read_file(run.out_file("Vmxmn02.bmp"))), "");
    EXPECT_EQ(hex_diff(first, read_file(run.out_file("Vmxmn03.bmp"))), "");
    // Spot check: the top-left tile is tile 0 as stored, written as the last row's first bytes.
    const std::size_t top_row = 1078 + 447 * 640;
    EXPECT_EQ(Bytes(first.begin() + top_row, first.begin() + top_row + 8),
              Bytes(records[0].tiles[0].begin(), records[0].tiles[0].begin() + 8));
}

TEST(Minigame, SeamBetweenTheTwoMaps) {
    Record r;
    r.tiles = make_tiles(11, 6);
    r.palette = palette_words(6);
    r.palette_at = 22528;  // tiles 0-10 end at 21192
    for (int tr = 0; tr < 56; ++tr) {
        // Column 63 of the left map uses tiles 1-5 and the first column of the right map tiles
        // 6-10. The ranges do not overlap, so swapped maps or a shift by one column would show.
        r.left[static_cast<std::size_t>(64 * tr + 63)] = 2 * static_cast<std::uint32_t>(1 + tr % 5);
        r.right[static_cast<std::size_t>(16 * tr)] = 2 * static_cast<std::uint32_t>(6 + tr % 5);
    }
    const Bytes archive = r.bytes();
    ConverterRun run;
    run.put_archive(kArchive, archive);
    expect_conversion(run, archive, {});
    const Bytes bmp = read_file(run.out_file("Vmxmn01.bmp"));
    ASSERT_EQ(bmp.size(), 287798u);
    // Takes y from the top of the picture and turns it into a file offset; returns the 8 pixels
    // that one tile covers in that row.
    auto pixels = [&](int y, int x) {
        const std::size_t at =
            1078 + static_cast<std::size_t>(447 - y) * 640 + static_cast<std::size_t>(x);
        return Bytes(bmp.begin() + static_cast<std::ptrdiff_t>(at),
                     bmp.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    };
    auto tile_row = [&](std::size_t tile, int row) {
        return Bytes(r.tiles[tile].begin() + 8 * row, r.tiles[tile].begin() + 8 * row + 8);
    };
    for (int tr = 0; tr < 56; ++tr) {
        for (int row = 0; row < 8; ++row) {
            const int y = 8 * tr + row;
            // x = 496, 504, 512 and 520 are tile columns 62 to 65. The outer two were not set and
            // must show tile 0, so the seam tiles may not spill sideways.
            ASSERT_EQ(pixels(y, 496), tile_row(0, row)) << "tile row " << tr;
            ASSERT_EQ(pixels(y, 504), tile_row(static_cast<std::size_t>(1 + tr % 5), row))
                << "tile row " << tr;
            ASSERT_EQ(pixels(y, 512), tile_row(static_cast<std::size_t>(6 + tr % 5), row))
                << "tile row " << tr;
            ASSERT_EQ(pixels(y, 520), tile_row(0, row)) << "tile row " << tr;
        }
    }
}

TEST(Minigame, AspectRowsRunFromTheBottomRowToTheTop) {
    Record r;
    r.tiles = make_tiles(16, 7);
    r.palette = palette_words(7);
    r.palette_at = 22528;  // tiles 0-15 end at 21512
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            r.entry(tr, tc) = 2 * static_cast<std::uint32_t>((7 * tr + tc) % 16);
    const Bytes archive = join({r.bytes(), r.bytes()});
    ConverterRun run;
    run.put_archive(kArchive, archive);
    auto files = expect_conversion(run, archive, {"-a"});
    ASSERT_EQ(files.size(), 2u);
    const Bytes bmp = read_file(run.out_file("Vmxmn02.bmp"));  // the header is set again for it
    ASSERT_EQ(bmp.size(), 983094u);
    // Offset 22 of a bitmap file is its height field; it must hold the stretched 512 rows for the
    // second picture too.
    EXPECT_EQ(get_le32(bmp, 22), 512u);
    auto through_palette = [&](int y) {
        Bytes out;
        for (std::uint8_t i : files[1].indices[static_cast<std::size_t>(y)]) {
            Bytes c = bgr_of_word(r.palette[i]);
            out.insert(out.end(), c.begin(), c.end());
        }
        return out;
    };
    // The first stored row is the picture's bottom row 447 and the last is row 0. Both must come
    // through the stretch unchanged; a row is 640 * 3 = 1920 bytes.
    EXPECT_EQ(hex_diff(through_palette(447), Bytes(bmp.begin() + 54, bmp.begin() + 54 + 1920)), "");
    EXPECT_EQ(hex_diff(through_palette(0), Bytes(bmp.end() - 1920, bmp.end())), "");
}

TEST(Minigame, RangeOptionChangesNothingAndOldFilesAreReplaced) {
    Record r;
    r.tiles = make_tiles(4, 8);
    r.palette = palette_words(8);
    r.palette_at = 22528;
    for (int tr = 0; tr < 56; ++tr)
        for (int tc = 0; tc < 80; ++tc)
            r.entry(tr, tc) = 2 * static_cast<std::uint32_t>((tr * tc) % 4);
    // Only the palette differs, so a picture written twice or under the wrong number shows in its
    // colours.
    Record s = r;
    s.palette = palette_words(9);
    const Bytes archive = join({r.bytes(), s.bytes()});
    // The ranges leave out picture 1 or both pictures, yet expect_conversion still demands two
    // files because command m takes no notice of them.
    for (const char* range : {"-n2", "-n2-2", "-n5-1000"}) {
        SCOPED_TRACE(range);
        ConverterRun run;
        run.put_archive(kArchive, archive);
        // The old file is only three bytes long; the byte-for-byte comparison fails if it is kept.
        write_file(run.out_file("Vmxmn01.bmp"), std::string("old"));
        expect_conversion(run, archive, {range});
    }
}

TEST(Minigame, EmptyArchiveWritesNothing) {
    ConverterRun run;
    run.put_archive(kArchive, Bytes{});
    RunResult r = run.convert("m", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string tail =
        sjis("アスペクト比を修正しません。\n") + "output : 8bit color bitmap file\n\n";
    // substr would throw if the output were shorter than the tail, so the length is checked first.
    ASSERT_GE(r.out.size(), tail.size());
    // The settings lines must end the output, so nothing may be printed after them when there is
    // no picture.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(list_dir(run.out), std::vector<std::string>{});
    EXPECT_EQ(list_dir(run.temp), std::vector<std::string>{});
}

}  // namespace
