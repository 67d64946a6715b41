// What vmxart writes beside the pictures, in process: SHA-256, the palette files, the manifest
// read back, and the gallery page.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "convert/commands.hpp"
#include "digest/sha256.hpp"
#include "run_record.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/report/json_writer.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/report/palette_files.hpp"
#include "vmxart/run/digest_sink.hpp"

namespace {

using namespace vmx::art;
using namespace vmx::digest;

// ---- SHA-256 ----

TEST(VmxartSha256, StandardVectors) {
    struct Case {
        std::string text;
        const char* digest;
    };
    // The 1000000 bytes make exactly 15625 blocks of 64, so the padding falls in a block of its
    // own, as it does for the single block of 64 bytes. The string member holds its own length, so
    // the lengths hashed are those of the constructors.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths at the padding's edges: 55 bytes fit one block, 56 need two.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    // Each text is hashed twice, through sha256_hex and through a Sha256 told to use its portable
    // rounds, so a machine that has the SHA instructions checks both ways against the same digest.
    for (const Case& c : cases) {
        EXPECT_EQ(sha256_hex(c.text), c.digest) << c.text.size() << " bytes";
        // The rounds in C++, which machines without the SHA instructions run.
        Sha256 portable(Sha256::Rounds::kPortable);
        portable.update(c.text);
        EXPECT_EQ(to_hex(portable.finish()), c.digest) << c.text.size() << " bytes, portable";
    }
}

// SHA-256 works on blocks of 64 bytes, so a hash fed in pieces has to carry an unfinished block
// from one update to the next. The text of 300 bytes is cut into pieces of 1 to 130 bytes, which
// covers pieces shorter than a block, of exactly one or two blocks, and just beyond two.
TEST(VmxartSha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::string text;
    // The step of 37 is odd, so the low bytes run through all 256 values before they repeat, and a
    // byte that is lost, doubled or moved changes the digest.
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 37 + 11);
    const std::string whole = sha256_hex(text);
    for (std::size_t piece = 1; piece <= 130; ++piece) {
        Sha256 hash;
        // The last piece is usually short, which substr allows for by stopping at the end of the
        // view: with pieces of 130 the updates get 130, 130 and 40 bytes.
        for (std::size_t at = 0; at < text.size(); at += piece)
            hash.update(std::string_view(text).substr(at, piece));
        EXPECT_EQ(to_hex(hash.finish()), whole) << "pieces of " << piece;
    }
    Sha256Sink sink;
    // The sink gets the same 300 bytes as 100, none and 200. The write of nothing must change
    // neither the count nor the digest, and its null pointer must not be read.
    sink.write(reinterpret_cast<const std::uint8_t*>(text.data()), 100);
    sink.write(nullptr, 0);  // an empty buffer's bytes, between pieces
    sink.write(reinterpret_cast<const std::uint8_t*>(text.data()) + 100, text.size() - 100);
    EXPECT_EQ(sink.count(), text.size());
    EXPECT_EQ(sink.hex(), whole);
}

// ---- Palette files ----

vmx::Palette test_palette() {
    // Every entry differs from the others and has its channels run in different directions, so
    // entries out of order or channels swapped show up. Entry 37 is 37, 218 and 3, the last being
    // 259 cut to eight bits.
    vmx::Palette p{};
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                static_cast<std::uint8_t>(i * 7)};
    }
    return p;
}

// A reader of each text form as its format describes it, independent of the writer: the
// colours, or a message saying what is wrong.
std::vector<vmx::Rgb> read_gpl(const std::string& text, std::string& error) {
    // The error string is read as well as written: the loop runs only while it is empty, so a
    // caller has to pass an empty one or no colour is read. After a bad line the colours read so
    // far are still returned, and the caller must look at the message.
    std::istringstream in(text);
    std::string line;
    std::vector<vmx::Rgb> colours;
    if (!std::getline(in, line) || line != "GIMP Palette") error = "no GIMP Palette line";
    while (error.empty() && std::getline(in, line)) {
        // A call of rfind with position 0 can match only at the start of the line, so it is a test
        // for a prefix that does not search the rest. The same idiom is used on whole files and
        // pages below.
        if (line.empty() || line[0] == '#' || line.rfind("Name:", 0) == 0 ||
            line.rfind("Columns:", 0) == 0)
            continue;
        std::istringstream fields(line);
        // The three start at 256, out of range, so a channel that was never read cannot pass for a
        // colour. Anything after the third number is ignored here, which leaves room for a
        // colour's name.
        unsigned r = 256, g = 256, b = 256;
        fields >> r >> g >> b;
        if (!fields || r > 255 || g > 255 || b > 255) error = "bad line: " + line;
        colours.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                           static_cast<std::uint8_t>(b)});
    }
    return colours;
}

std::vector<vmx::Rgb> read_jasc(const std::string& text, std::string& error) {
    std::vector<std::string> lines;
    // Every line must end in CR LF, the last one included: text left over after the last pair is
    // an error. A lone LF does not split a line, so it stays in the line's text and makes the
    // header or the field checks fail.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            error = "a line without CR LF";
            return {};
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // The three header lines must exist before lines[2] is read below; the return here is what
    // keeps that index in range.
    if (lines.size() < 3 || lines[0] != "JASC-PAL" || lines[1] != "0100") {
        error = "no JASC-PAL header";
        return {};
    }
    // Three lines come before the colours, so a file of 256 colours has 259 lines and must say
    // 256. A count that is not a number makes stoul throw, which GoogleTest reports as a failure
    // of the test.
    if (std::stoul(lines[2]) != lines.size() - 3) error = "the count is not the lines'";
    std::vector<vmx::Rgb> colours;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        unsigned r = 256, g = 256, b = 256;
        std::string rest;
        fields >> r >> g >> b;
        // The read of rest is tried only when the three numbers were good, and it succeeding means
        // a fourth field, which this format does not allow. Reading goes on after a bad line, so
        // the message left at the end is that of the last one.
        if (!fields || r > 255 || g > 255 || b > 255 || (fields >> rest)) {
            error = "bad line: " + lines[i];
        }
        colours.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                           static_cast<std::uint8_t>(b)});
    }
    return colours;
}

TEST(VmxartPaletteFiles, EachFormatHoldsThe256ColoursInOrder) {
    const vmx::Palette palette = test_palette();
    const std::vector<vmx::Rgb> want(palette.begin(), palette.end());

    const std::string act = palette_file(PaletteFormat::kAct, palette, "Vmxec01");
    // 256 colours of three bytes and nothing else make 768. The check is an ASSERT because the
    // loop below indexes up to byte 767.
    ASSERT_EQ(act.size(), 768u);
    for (std::size_t i = 0; i < 256; ++i) {
        // The cast matters where char is signed: the green of entry 37, 218, would otherwise
        // compare as -38.
        EXPECT_EQ(static_cast<std::uint8_t>(act[3 * i]), palette[i].r) << i;
        EXPECT_EQ(static_cast<std::uint8_t>(act[3 * i + 1]), palette[i].g) << i;
        EXPECT_EQ(static_cast<std::uint8_t>(act[3 * i + 2]), palette[i].b) << i;
    }

    // Both readers share this string, and it is checked to be empty after the first, so the second
    // starts clean and any message then is its own.
    std::string error;
    const std::string gpl = palette_file(PaletteFormat::kGpl, palette, "Vmxec01");
    EXPECT_EQ(gpl.rfind("GIMP Palette\nName: Vmxec01\n", 0), 0u);
    EXPECT_EQ(read_gpl(gpl, error), want);
    EXPECT_EQ(error, "");

    const std::string pal = palette_file(PaletteFormat::kPal, palette, "Vmxec01");
    EXPECT_EQ(read_jasc(pal, error), want);
    EXPECT_EQ(error, "");

    // The name looked up is the bare extension, and an unknown one gives no format rather than a
    // default. The loop ties the two functions together: each format's extension must lead back to
    // that format.
    EXPECT_EQ(palette_format_named("gpl"), PaletteFormat::kGpl);
    EXPECT_EQ(palette_format_named("png"), std::nullopt);
    for (PaletteFormat f : {PaletteFormat::kAct, PaletteFormat::kGpl, PaletteFormat::kPal})
        EXPECT_EQ(palette_format_named(palette_extension(f)), f);
}

// ---- A run's record ----

FileRecord file(const std::string& name, std::uint64_t size) {
    // The digest is that of the name, not of any file's bytes, since nothing is written to disk
    // here. Records of different names therefore differ in their digests too, and a test can work
    // out the expected digest from the name alone.
    return {name, size, sha256_hex(name)};
}

ListedPicture picture(int number, std::int32_t w, std::int32_t h, const std::string& output,
                      bool damaged = false) {
    // The offset is 2048 times the number, so picture 3 is at 6144 and a mix-up of two pictures
    // shows in the manifest's offset as well as in the number.
    return {number, w, h, false, 2048u * static_cast<unsigned>(number), output, damaged, false, {}};
}

// Disc 1 of a run from a folder with an awkward name: eyecatch 1 written with its palette,
// 2 written but damaged, 3 not written; disc 2's background 4 kept from an earlier run.
RunRecord sample_record() {
    // The name of the folder holds the characters that HTML must escape and a quote that JSON must
    // escape, so one record serves the tests of the page and of the manifest. Those tests rely on
    // the counts here: three pictures and one damaged on disc 1, one earlier picture on disc 2.
    RunRecord run;
    DiscListing disc;
    disc.disc = "discs/a<b&c\"d";
    disc.number = 1;
    ListedArchive e;
    e.letter = 'e';
    e.family = "eyecatch";
    e.archive = "velmor1/eyecatch.all";
    e.placeholders = 1;
    e.pictures = {picture(1, 640, 480, "disc1/Vmxec01.png"),
                  picture(2, 320, 224, "disc1/Vmxec02.png", true),
                  picture(3, 100, 64, "disc1/Vmxec03.png")};
    disc.archives.push_back(e);
    run.discs.push_back(disc);
    // The files are keyed by the picture's output path, so the key and the output given to
    // picture() must be the same text or the picture loses its files.
    run.files["disc1/Vmxec01.png"] = {file("disc1/Vmxec01.png", 1000),
                                      {file("disc1/Vmxec01.act", 768)}};
    run.files["disc1/Vmxec02.png"] = {file("disc1/Vmxec02.png", 900), {}};
    // An entry whose picture record is empty means that the picture was listed but not written,
    // which the page shows as failed and the manifest shows by leaving out the file.
    run.files["disc1/Vmxec03.png"] = {};
    run.problems = {"discs/a<b&c\"d: cannot write out/disc1/Vmxec03.png"};
    // Disc 2 is not among the run's discs, so the page and the manifest have to make up a disc
    // from what this record carries: its number, its given name, the letter and the family.
    EarlierPicture kept;
    kept.disc_number = 2;
    kept.disc = "discs/two";
    kept.letter = 'n';
    kept.family = "background";
    kept.archive = "velmor1/nbgfile2.all";
    kept.picture = picture(4, 320, 240, "disc2/Vmxn2004.png");
    kept.files.picture = file("disc2/Vmxn2004.png", 700);
    run.earlier.push_back(kept);
    return run;
}

// The text of the list item of the picture whose file is name.
std::string item_of(const std::string& page, const std::string& name) {
    // The closing quote is part of the search, so only a whole file name matches, and only as an
    // image's source, not as a link. A picture without an image gives an empty string.
    const std::size_t at = page.find("src=\"" + name + "\"");
    if (at == std::string::npos) return "";
    // The search goes back from the image to the nearest list item and forward to its end. The
    // result starts with the opening tag, which is why the tests look for the item's class at
    // position 0, and leaves out the closing tag.
    const std::size_t start = page.rfind("<li", at);
    return page.substr(start, page.find("</li>", at) - start);
}

TEST(VmxartGalleryPage, ShowsEveryPictureEscapedAndMarked) {
    const std::string page = gallery_html(sample_record());
    EXPECT_EQ(
        page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">", 0), 0u);
    // The folder's name is shown in several places, so besides the escaped form being there, the
    // raw pieces must be nowhere on the page, not even in the list of problems.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("discs/a&lt;b&amp;c&quot;d"), std::string::npos);
    EXPECT_EQ(page.find("a<b"), std::string::npos);
    EXPECT_EQ(page.find("c\"d"), std::string::npos);

    // Large pictures shrink by a whole factor, small ones stay as they are.
    const std::string first = item_of(page, "disc1/Vmxec01.png");
    EXPECT_NE(first.find("<a href=\"disc1/Vmxec01.png\"><img"), std::string::npos) << first;
    // The box is 240 by 180. 640 over 240 and 480 over 180 both need a factor of 3, and 640 / 3 is
    // cut to 213.
    EXPECT_NE(first.find("loading=\"lazy\" style=\"width:213px;height:160px\""), std::string::npos)
        << first;
    EXPECT_NE(first.find("No.1 640 x 480"), std::string::npos) << first;
    EXPECT_NE(first.find("<a href=\"disc1/Vmxec01.act\">act</a>"), std::string::npos) << first;
    EXPECT_EQ(first.find("damaged"), std::string::npos) << first;

    const std::string second = item_of(page, "disc1/Vmxec02.png");
    EXPECT_EQ(second.rfind("<li class=\"damaged\">", 0), 0u) << second;
    EXPECT_NE(second.find("<span class=\"mark\">damaged</span>"), std::string::npos) << second;

    // Nothing links to a file that was not written.
    EXPECT_EQ(page.find("\"disc1/Vmxec03.png\""), std::string::npos);
    // The item in place of an unwritten picture still takes the size its thumbnail would have had,
    // here 100 by 64, which is small enough to stay unscaled.
    EXPECT_NE(
        page.find("<li class=\"failed\"><div class=\"none\" style=\"width:100px;height:64px\">"
                  "not written</div>No.3 100 x 64"),
        std::string::npos);
    EXPECT_NE(page.find("<li>discs/a&lt;b&amp;c&quot;d: cannot write out/disc1/Vmxec03.png</li>"),
              std::string::npos);

    // The earlier run's picture in a section of its disc, counted with what the page shows and
    // marked as the earlier run's; the heading counts both discs.
    const std::string kept = item_of(page, "disc2/Vmxn2004.png");
    EXPECT_EQ(kept.rfind("<li class=\"earlier\">", 0), 0u) << kept;
    EXPECT_NE(kept.find("from an earlier run"), std::string::npos) << kept;
    EXPECT_NE(page.find("<section id=\"disc2\">\n<h2>Disc 2 <span class=\"where\">discs/two, not "
                        "read by this run</span></h2>\n<section id=\"disc2-n\">"),
              std::string::npos);
    EXPECT_NE(page.find("<h1>The pictures of 2 discs</h1>"), std::string::npos);
    // The 3 counts the picture that was not written too. The empty cell after it belongs to a
    // family that this run neither found nor reported missing.
    EXPECT_NE(page.find("<td class=\"run\"><a href=\"#disc1-e\">3</a></td><td></td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>3</td><td>1</td></tr>\n<tr><th scope=\"row\"><a href=\"#disc2\">2</a>"
                        "</th><td class=\"given\">discs/two (earlier run)</td><td></td>"
                        "<td class=\"earlier\"><a href=\"#disc2-n\">1</a></td>"),
              std::string::npos);
    // The bottom row adds both discs: 3 pictures and 1 earlier one make 4, with 1 damaged.
    EXPECT_NE(page.find("<td>4</td><td>1</td></tr>\n</table>"), std::string::npos);
}

// A run of the eyecatches of disc 1 over an earlier run of discs 1 to 3: the page shows three
// discs, and says which of its counts are this run's. A dash stands only for a family the disc
// does not hold.
TEST(VmxartGalleryPage, ARerunsPageCountsWhatItShowsAndMarksThisRun) {
    RunRecord run;
    // The reference stays good because no other disc is appended to the vector while it is in use;
    // another emplace_back could move the discs and leave it dangling.
    DiscListing& disc = run.discs.emplace_back();
    disc.disc = "set/disc1";
    disc.number = 1;
    disc.missing = "m";  // asked for, not on the disc
    ListedArchive& e = disc.archives.emplace_back();
    e.letter = 'e';
    e.family = "eyecatch";
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "disc1/Vmxec0" + std::to_string(n) + ".png";
        e.pictures.push_back(picture(n, 320, 240, name));
        run.files[name] = {file(name, 10), {}};
    }
    // The earlier run's: a background of disc 1, an eyecatch (damaged) of disc 2 and of disc 3.
    const struct {
        int disc;
        char letter;
        const char* name;
        bool damaged;
    } kept[] = {{1, 'n', "disc1/Vmxn1001.png", false},
                {2, 'e', "disc2/Vmxec01.png", true},
                {3, 'e', "disc3/Vmxec01.png", false}};
    for (const auto& k : kept) {
        EarlierPicture& p = run.earlier.emplace_back();
        p.disc_number = k.disc;
        p.disc = "set/disc" + std::to_string(k.disc);
        p.letter = k.letter;
        // The result of find_command is dereferenced at once, so the letters in the list above
        // must be letters of the command table.
        p.family = vmx::find_command(k.letter)->english_name;
        p.picture = picture(1, 320, 240, k.name, k.damaged);
        p.files.picture = file(k.name, 20);
    }
    const std::string page = gallery_html(run);
    const std::size_t table_at = page.find("<table");
    // The 8 is the length of the closing tag, which is kept because a check below needs it to tell
    // the last row from the others. Cutting out the table keeps dashes and numbers elsewhere on
    // the page from counting.
    const std::string table = page.substr(table_at, page.find("</table>") + 8 - table_at);
    EXPECT_NE(page.find("<title>vmxart: 3 discs</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>The pictures of 3 discs</h1>"), std::string::npos);
    // Disc 1's row mixes both runs: 3 eyecatches of this run and 1 earlier background make 4, none
    // damaged. The four empty cells are families nobody asked about, and the dash stands at the
    // family listed in missing.
    EXPECT_NE(table.find("<td class=\"given\">set/disc1</td><td class=\"run\"><a "
                         "href=\"#disc1-e\">3</a></td><td class=\"earlier\"><a "
                         "href=\"#disc1-n\">1</a></td><td></td><td></td><td></td><td></td>"
                         "<td>&ndash;</td><td>4</td><td>0</td></tr>"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("<td class=\"given\">set/disc2 (earlier run)</td><td class=\"earlier\">"
                         "<a href=\"#disc2-e\">1</a></td><td></td>"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("<td class=\"given\">set/disc3 (earlier run)</td>"), std::string::npos);
    // Only the one family this run found missing has a dash.
    std::size_t dashes = 0;
    for (std::size_t at = table.find("&ndash;"); at != std::string::npos;
         at = table.find("&ndash;", at + 1))
        ++dashes;
    EXPECT_EQ(dashes, 1u);
    // By family the eyecatches come to 3 + 1 + 1 = 5 and the backgrounds to 1. The sum of 6
    // checked below has one damaged picture, the earlier one of disc 2.
    EXPECT_NE(table.find("<tr><th scope=\"row\">All</th><td></td><td>5</td><td>1</td>"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("<td>6</td><td>1</td></tr>\n</table>"), std::string::npos) << table;
    EXPECT_NE(page.find("This run: 3 pictures. Also shown: 3 pictures from an earlier run"),
              std::string::npos);
    EXPECT_NE(page.find("In bold the families this run read"), std::string::npos);
}

// The width and height the page gives a picture's thumbnail.
std::pair<int, int> thumbnail_of(std::int32_t width, std::int32_t height) {
    // The size is read from a whole page made for a run of this one picture, so the tests see what
    // a browser would get and not the result of some inner function.
    RunRecord run;
    DiscListing& disc = run.discs.emplace_back();
    disc.disc = "disc";
    disc.number = 1;
    ListedArchive& archive = disc.archives.emplace_back();
    archive.letter = 'n';
    archive.family = "background";
    archive.pictures = {picture(1, width, height, "disc1/Vmxn1001.png")};
    run.files["disc1/Vmxn1001.png"] = {file("disc1/Vmxn1001.png", 100), {}};
    const std::string item = item_of(gallery_html(run), "disc1/Vmxn1001.png");
    int w = 0;
    int h = 0;
    // Both numbers must be converted for the scan to count as good. ADD_FAILURE is used because an
    // ASSERT needs a function that returns void; the test goes on with whatever w and h hold.
    const std::size_t at = item.find("style=\"width:");
    if (at == std::string::npos ||
        std::sscanf(item.c_str() + at, "style=\"width:%dpx;height:%dpx\"", &w, &h) != 2)
        ADD_FAILURE() << "no size in " << item;
    return {w, h};
}

// Wide and tall pictures fit the box in both dimensions, shrunk by one whole factor for both.
TEST(VmxartGalleryPage, EveryThumbnailFitsTheBox) {
    struct Case {
        std::int32_t width, height;
        int shown_width, shown_height;
    };
    // The factor is the smallest whole number that brings both sides into the box, and the sides
    // are then rounded down. 4000 by 100 needs 17, since 16 would leave 250, and gives 235 by 5.
    // 65535 by 1 needs 274, which gives 239 and would make the height 0, so a side is never less
    // than 1.
    const std::vector<Case> cases = {
        {100, 64, 100, 64},    // small: as it is
        {240, 180, 240, 180},  // the box itself
        {241, 180, 120, 90},   // one pixel too wide
        {240, 181, 120, 90},   // one pixel too tall
        {640, 480, 213, 160},  // a screen
        {640, 240, 213, 80},   // wide: the width decides
        {1280, 200, 213, 33},  // wider
        {4000, 100, 235, 5},   // a strip
        {65535, 1, 239, 1},    // as wide as a picture can be
        {320, 1000, 53, 166},  // tall: the height decides
        {1, 65535, 1, 179},    // as tall as a picture can be
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto [w, h] = thumbnail_of(c.width, c.height);
        EXPECT_EQ(w, c.shown_width);
        EXPECT_EQ(h, c.shown_height);
        // The bounds are the rule behind the table and hold for any case added to it, even one
        // whose expected numbers were worked out wrongly.
        EXPECT_GE(w, 1);
        EXPECT_GE(h, 1);
        EXPECT_LE(w, 240);
        EXPECT_LE(h, 180);
    }
}

TEST(VmxartGalleryPage, EscapesMarkupAndReplacesWhatIsNotUtf8) {
    // A byte that is not part of valid UTF-8 becomes U+FFFD, the bytes EF BF BD, one for each
    // byte: the cut sequence of two bytes gives two, the surrogate's three give three. Valid
    // sequences pass unchanged. One literal is split before its b because a hex escape takes in
    // every hexadecimal digit that follows it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut \xE6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong '/'
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(html_escape(text), want) << text;
}

// ---- The manifest ----

// What a picture's JSON object records of it.
auto fields_of(const ListedPicture& p) {
    // The tuple makes the pictures comparable over just these members, which are the ones the
    // manifest stores for a picture. The members left out would not come back from the text.
    return std::tuple(p.number, p.width, p.height, p.direct, p.offset, p.output, p.damaged);
}

TEST(VmxartManifest, ReadsBackEveryWrittenPicture) {
    const RunRecord run = sample_record();
    const std::string text = manifest_json(run);
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["discs"][0]["totals"]["pictures"], 3);
    // The totals count this run's work only, so disc 2 has 0 although its one earlier picture is
    // listed below.
    EXPECT_EQ(doc["discs"][1]["totals"]["pictures"], 0);  // only an earlier run's
    EXPECT_EQ(doc["report"], nlohmann::json(run.problems));
    const auto& pictures = doc["discs"][0]["archives"][0]["pictures"];
    EXPECT_EQ(pictures[0]["file"]["sha256"], sha256_hex("disc1/Vmxec01.png"));
    EXPECT_EQ(pictures[0]["palettes"][0]["size"], 768);
    // The test is contains, not an index, because indexing a const object needs the key to be
    // there.
    EXPECT_FALSE(pictures[2].contains("file"));
    EXPECT_EQ(doc["discs"][1]["archives"][0]["pictures"][0]["earlier_run"], true);

    const ManifestRead read = parse_manifest(text);
    ASSERT_EQ(read.reason, "");
    // The three are pictures 1 and 2 of disc 1 and the earlier one of disc 2, in the document's
    // order, so the last is at index 2. The ASSERT guards the indexing below.
    ASSERT_EQ(read.pictures.size(), 3u);  // the one not written is no file to keep
    const EarlierPicture& first = read.pictures[0];
    EXPECT_EQ(first.disc, "discs/a<b&c\"d");
    EXPECT_EQ(first.letter, 'e');
    EXPECT_EQ(fields_of(first.picture), fields_of(run.discs[0].archives[0].pictures[0]));
    EXPECT_EQ(first.files.picture, run.files.at("disc1/Vmxec01.png").picture);
    // Size and digest come back along with the names, so the whole records are compared, for the
    // picture and for its palette.
    EXPECT_EQ(first.files.palettes, run.files.at("disc1/Vmxec01.png").palettes);
    EXPECT_EQ(read.pictures[2].picture.output, "disc2/Vmxn2004.png");
    EXPECT_EQ(read.pictures[2].archive, "velmor1/nbgfile2.all");
}

// The documents as the JSON library prints them whole, the form every earlier run wrote: the
// text written piece by piece must be the same, byte for byte.
std::string library_text(const nlohmann::json& doc) {
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json library_listing(const std::vector<DiscListing>& discs) {
    using nlohmann::json;
    // This builds the expected document without the writer under test. The library keeps an
    // object's keys sorted, so the order in which they are set here does not matter, but the
    // writer has to put out its keys in that sorted order for the texts to match.
    json all = json::array();
    for (const DiscListing& disc : discs) {
        json d;
        d["disc"] = disc.disc;
        // A disc that could not be read has only its name and the error: no number, archives or
        // totals. Code that walks the document has to expect that.
        if (!disc.error.empty()) {
            d["error"] = disc.error;
            all.push_back(std::move(d));
            continue;
        }
        d["number"] = disc.number;
        json archives = json::array();
        for (const ListedArchive& a : disc.archives) {
            // Starting from an explicit array makes an archive without pictures print as [] and
            // not as null.
            json pictures = json::array();
            for (const ListedPicture& p : a.pictures) {
                pictures.push_back({{"number", p.number},
                                    {"width", p.width},
                                    {"height", p.height},
                                    {"colour", p.direct ? "direct15" : "palette8"},
                                    {"offset", p.offset},
                                    {"output", p.output},
                                    {"damaged", p.damaged}});
            }
            // The letter is wrapped in a string because the library would store a plain char as a
            // number.
            json entry = {{"family", std::string(1, a.letter)},
                          {"name", a.family},
                          {"archive", a.archive},
                          {"placeholders", a.placeholders},
                          {"pictures", std::move(pictures)}};
            // The key is there only for an archive that has damage, so its absence, not a null,
            // says that there is none.
            if (a.damage) {
                entry["damage"] = {{"picture", a.damage->number},
                                   {"offset", a.damage->offset},
                                   {"message", a.damage->message}};
            }
            archives.push_back(std::move(entry));
        }
        d["archives"] = std::move(archives);
        json missing = json::array();
        for (char letter : disc.missing) missing.push_back(std::string(1, letter));
        d["missing"] = std::move(missing);
        d["errors"] = disc.errors;
        d["totals"] = {{"pictures", disc.picture_count()},
                       {"placeholders", disc.placeholder_count()},
                       {"damaged", disc.damaged_count()}};
        all.push_back(std::move(d));
    }
    return {{"schema", kJsonSchema}, {"discs", std::move(all)}};
}

// The manifest of a run with no earlier pictures: the listing with every picture's files.
std::string manifest_of_library(const RunRecord& run) {
    nlohmann::json doc = library_listing(run.discs);
    for (std::size_t d = 0; d < run.discs.size(); ++d) {
        nlohmann::json& disc = doc["discs"][d];
        // The unread disc has no archives, and asking for the key would add a null one to it and
        // change the text.
        if (!disc.contains("archives")) continue;
        for (nlohmann::json& archive : disc["archives"]) {
            for (nlohmann::json& picture : archive["pictures"]) {
                // The output path in the document is the key into the run's files, the same link
                // as in the record itself.
                const auto found = run.files.find(picture["output"].get<std::string>());
                if (found == run.files.end()) continue;
                const PictureFiles& files = found->second;
                auto file = [](const FileRecord& f) {
                    return nlohmann::json{{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}};
                };
                if (files.picture) picture["file"] = file(*files.picture);
                // The first push_back turns the new null value into an array, so the key appears
                // only when there are palettes. It does not depend on the picture file: in the
                // test below picture 15 has two palettes and no file.
                for (const FileRecord& p : files.palettes) picture["palettes"].push_back(file(p));
                picture["earlier_run"] = false;
            }
        }
    }
    doc["report"] = run.problems;
    return library_text(doc);
}

TEST(VmxartManifest, WrittenPieceByPieceAsTheLibraryPrintsTheWholeDocument) {
    RunRecord run;
    DiscListing unread;
    // The FF is not valid UTF-8 and stands in a disc with an error, so the replacement is checked
    // on that short path as well.
    unread.disc = "gone\xFF.iso";
    unread.error = "no such file";
    run.discs.push_back(unread);
    DiscListing disc;
    disc.disc = "discs/\xE6\x97\xA5\"\\\n";  // quoted, escaped and UTF-8 in the library's way
    disc.number = 2;
    disc.missing = "m";
    disc.errors = {"velmor3: unreadable"};
    ListedArchive e;
    e.letter = 'e';
    e.family = "eyecatch";
    e.archive = "velmor1/eyecatch.all";
    e.placeholders = 3;
    // The damage is put at number 701, just after the 700 pictures, and its message has quotes to
    // escape.
    e.damage = ArchiveDamage{701, 99, "cut \"short\""};
    // Enough pictures for several pieces: odd ones damaged, every third not written, every
    // fifth with two palette files.
    for (int n = 1; n <= 700; ++n) {
        const std::string name = "disc2/Vmxec" + std::to_string(n) + ".png";
        ListedPicture p = picture(n, 640 + n, 480, name, n % 2 == 1);
        p.direct = n % 7 == 0;
        e.pictures.push_back(p);
        // Indexing creates the entry even for a picture that is not written, so all 700 have one;
        // for every third its picture record stays empty.
        PictureFiles& files = run.files[name];
        if (n % 3 != 0) files.picture = file(name, 1000u * static_cast<unsigned>(n));
        if (n % 5 == 0) {
            files.palettes = {file("disc2/Vmxec" + std::to_string(n) + ".act", 768),
                              file("disc2/Vmxec" + std::to_string(n) + ".gpl", 9000)};
        }
    }
    ListedArchive empty;
    empty.letter = 'w';
    empty.family = "wallpaper";
    empty.archive = "velmor1/wpall2.all";
    disc.archives = {e, empty};
    run.discs.push_back(disc);
    run.problems = {"one", "t\xC3\xA4o"};

    const RecordPictures pictures(run);
    std::vector<std::string> pieces;
    // Each piece is copied into a string as it arrives, so nothing here depends on how long the
    // writer keeps the text behind the view.
    write_manifest({run.discs, pictures, run.earlier, run.problems},
                   [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string text;
    for (const std::string& piece : pieces) {
        // A piece may run past kTextPiece, but by no more than 4096, so memory stays bounded
        // however long the manifest gets. The check for more than three pieces below makes sure
        // that the cutting took place at all.
        EXPECT_LE(piece.size(), kTextPiece + 4096);
        text += piece;
    }
    EXPECT_GT(pieces.size(), 3u);
    // Three texts must agree: the joined pieces, the library's print of the independent document,
    // and manifest_json, which returns it in one string.
    EXPECT_EQ(text, manifest_of_library(run));
    EXPECT_EQ(manifest_json(run), text);
    // vmxart list --json prints the same discs through the same writer.
    EXPECT_EQ(listing_json(run.discs), library_text(library_listing(run.discs)));

    std::vector<std::string> page;
    write_gallery_page({run.discs, pictures, run.earlier, run.problems},
                       [&](std::string_view piece) { page.emplace_back(piece); });
    EXPECT_GT(page.size(), 1u);
    std::string whole;
    for (const std::string& piece : page) whole += piece;
    EXPECT_EQ(whole, gallery_html(run));
    // The odd numbers make 350 damaged pictures, so the 352 shows that this column counts more
    // than the flags of the pictures.
    EXPECT_NE(whole.find("<td>700</td><td>352</td></tr>"), std::string::npos);
}

// A rerun of discs 3 and 1 for two background pictures, over the output of a run of discs 1 to
// 4 whose manifest lists its pictures in no order: the page and the manifest show every disc
// in turn (this run's as given, then the others by number), its families in table order and
// each family's pictures by number.
TEST(VmxartManifest, EarlierPicturesKeepDiscFamilyAndNumberOrder) {
    const std::string families = "vnwe";  // out of table order, as the earlier pictures come
    // The path is built from the program's own output_stem, so the names follow the scheme of the
    // real files, as in disc2/Vmxn2004.png for background 4 of disc 2.
    auto output = [](int disc, char letter, int number) {
        return "disc" + std::to_string(disc) + "/" +
               vmx::output_stem(*vmx::find_command(letter), disc, number) + ".png";
    };
    RunRecord run;
    // This run writes backgrounds 3 and 4 of discs 3 and 1. The earlier run below has those same
    // four files too, along with the numbers around them.
    for (const int number : {3, 1}) {
        DiscListing& disc = run.discs.emplace_back();
        disc.disc = "set/disc" + std::to_string(number);
        disc.number = number;
        ListedArchive& n = disc.archives.emplace_back();
        n.letter = 'n';
        n.family = "background";
        for (const int p : {3, 4}) {
            n.pictures.push_back(picture(p, 320, 240, output(number, 'n', p)));
            run.files[output(number, 'n', p)] = {file(output(number, 'n', p), 10), {}};
        }
    }
    for (int i = 0; i < 4 * 4 * 5; ++i) {
        // Every disc, family and number once, in a scrambled order.
        const int k = (i * 37) % 80;
        EarlierPicture e;
        e.disc_number = 4 - k / 20;
        e.disc = "set/disc" + std::to_string(e.disc_number);
        e.letter = families[static_cast<std::size_t>(k / 5 % 4)];
        e.family = vmx::find_command(e.letter)->english_name;
        e.picture = picture(5 - k % 5, 320, 240, output(e.disc_number, e.letter, 5 - k % 5));
        e.files.picture = file(e.picture.output, 20);
        run.earlier.push_back(e);
    }
    // The order shown: for each disc, its families in table order and their numbers.
    std::vector<std::string> want;
    for (const int disc : {3, 1, 2, 4}) {
        // Walking the command table gives the families in its order, whatever the order of the
        // letters in families; commands that are not in that string are passed over.
        for (const vmx::Command& c : vmx::commands()) {
            if (families.find(c.letter) == std::string::npos) continue;
            for (int number = 1; number <= 5; ++number)
                want.push_back(output(disc, c.letter, number));
        }
    }

    const std::string text = manifest_json(run);
    const nlohmann::json doc = nlohmann::json::parse(text);
    // Parsing sorts the keys and drops the layout, so printing the result gives the same text only
    // if the writer had sorted keys and the library's spacing.
    EXPECT_EQ(text, doc.dump(2) + "\n");  // laid out as the library prints it
    std::vector<std::string> listed;
    for (const auto& disc : doc["discs"]) {
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) listed.push_back(p["file"]["name"]);
        }
    }
    EXPECT_EQ(listed, want);

    const std::string page = gallery_html(run);
    std::vector<std::string> shown;
    for (std::size_t at = page.find("<img src=\""); at != std::string::npos;
         at = page.find("<img src=\"", at + 1)) {
        // The 10 is the length of the text searched for, so the name starts there and runs to the
        // next quote.
        const std::size_t start = at + 10;
        shown.push_back(page.substr(start, page.find('"', start) - start));
    }
    EXPECT_EQ(shown, want);
}

// The writer's strings against the library's: every string of up to three bytes from the bytes
// where escaping or UTF-8 decoding changes, and of four from those of the longest sequences.
TEST(VmxartManifest, StringsAreEscapedAsTheLibraryEscapesThem) {
    // The string is made from a list of chars because a literal would end at the zero byte. Next
    // to the JSON escapes stand the bounds of UTF-8: 80 and BF for following bytes, C2, E0, F0 and
    // F4 for leading ones, and the bytes just outside them.
    const std::string edges = {'\x00', '\x08', '\x09', '\x0A', '\x0C', '\x0D', '\x1F', ' ',
                               '"',    '\\',   'a',    '\x7F', '\x80', '\x8F', '\x90', '\x9F',
                               '\xA0', '\xBF', '\xC0', '\xC1', '\xC2', '\xDF', '\xE0', '\xED',
                               '\xEF', '\xF0', '\xF4', '\xF5', '\xFF'};
    const std::string longest = {'a',    '\x80', '\x8F', '\x90', '\xBF', '\xC0',
                                 '\xC2', '\xE0', '\xED', '\xF0', '\xF4'};
    auto library = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::size_t compared = 0;
    // The lambda is held in a std::function so that it can call itself by name. It checks the text
    // it is given and then every text one byte longer, until left runs out. A failed ASSERT
    // returns from that one call only, so its longer texts are skipped while the others go on.
    std::function<void(std::string, const std::string&, std::size_t)> each =
        [&](std::string text, const std::string& bytes, std::size_t left) {
            std::string ours;
            append_json_string(ours, text);
            ASSERT_EQ(ours, library(text)) << testing::PrintToString(text);
            ++compared;
            if (left == 0) return;
            for (const char b : bytes) each(text + b, bytes, left - 1);
        };
    each("", edges, 3);
    for (const char b : longest) each(std::string(1, b), longest, 3);
    // The 29 edge bytes give 1 + 29 + 841 + 24389 = 25260 strings, the empty one included, and the
    // 11 others give 11 * 1464 = 16104, so 41364 in all. The bound catches a search that stops
    // early, for example because a list lost some bytes.
    EXPECT_GT(compared, 40000u);
    // Longer runs of text around them.
    for (const std::string& text :
         {std::string("disc \xE6\x97\xA5\xE6\x9C\xAC/\"x\"\\y\n\xE6\x97"), std::string(300, '\xFF'),
          std::string(1000, 'a') + "\x01" + std::string(1000, 'b')}) {
        // The three texts are a sequence cut off at the very end, 300 bad bytes in a row, and a
        // control byte between two long plain stretches.
        std::string ours;
        append_json_string(ours, text);
        EXPECT_EQ(ours, library(text));
    }
}

// Objects and arrays, empty and nested, and the numbers at their ends, as the library prints
// them with an indent of two.
TEST(VmxartManifest, TheWriterLaysOutAsTheLibraryDoes) {
    std::string ours;
    // The calls have to nest as the document does: inside an object each value follows its key, or
    // member gives both at once, and every begin has its end. The writer appends to the string it
    // was given.
    JsonWriter writer(ours);
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.end_array();
    writer.key("b");
    writer.begin_object();
    writer.end_object();
    writer.key("c");
    writer.begin_array();
    writer.begin_array();
    writer.end_array();
    writer.begin_object();
    writer.member("x", true);
    writer.member("y", false);
    writer.end_object();
    writer.begin_array();
    writer.value(0);
    writer.value(-2);
    // A string literal converts to bool more readily than to a string class, so this and the empty
    // text further down check that text is written as text and not as true.
    writer.value("three");
    writer.begin_array();
    writer.begin_array();
    writer.end_array();
    writer.end_array();
    writer.end_array();
    writer.end_array();
    // The largest unsigned and the smallest signed number of 64 bits have to be printed exactly;
    // on the way through a double or the other signedness they would change.
    writer.member("d", std::numeric_limits<std::uint64_t>::max());
    writer.member("e", std::numeric_limits<std::int64_t>::min());
    writer.member("f", "");
    writer.end_object();
    using nlohmann::json;
    // The arrays are named as arrays because the library takes a plain braced list of pairs that
    // start with a string for an object.
    json inner = json::array({0, -2, "three"});
    inner.push_back(json::array({json::array()}));
    json c = json::array();
    c.push_back(json::array());
    c.push_back(json::object({{"x", true}, {"y", false}}));
    c.push_back(inner);
    const json library = json::object({{"a", json::array()},
                                       {"b", json::object()},
                                       {"c", c},
                                       {"d", std::numeric_limits<std::uint64_t>::max()},
                                       {"e", std::numeric_limits<std::int64_t>::min()},
                                       {"f", ""}});
    // The library prints no newline at the end here, and the writer must not add one either; the
    // newline that ends a manifest is not its doing.
    EXPECT_EQ(ours, library.dump(2));
}

TEST(VmxartManifest, RefusesWhatVmxartDidNotWrite) {
    const nlohmann::json good = nlohmann::json::parse(manifest_json(sample_record()));
    // The reason names the spot in the document as a path of keys and indices. Most cases change
    // the first picture, so they share this prefix.
    const std::string p0 = "discs[0].archives[0].pictures[0]";
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;  // of the good document; none: text below
        std::string text;
        std::string reason;
    };
    // The result is a reference into the document passed in, so an assignment through it changes
    // that document; a copy would leave the case without effect.
    auto first = [](nlohmann::json& d) -> nlohmann::json& {
        return d["discs"][0]["archives"][0]["pictures"][0];
    };
    const std::vector<Case> cases = {
        {"not JSON", nullptr, "{\"discs\": [", "not JSON"},
        {"nested deep", nullptr, std::string(100000, '[') + std::string(100000, ']'),
         "nested deeper than a manifest"},
        {"no discs", nullptr, "{\"disks\": []}", "no list of discs"},
        {"a path out of the folder",
         [&](nlohmann::json& d) { first(d)["output"] = "disc1/../../etc/x.png"; }, "",
         p0 + ".output: not a picture file of the folder of disc 1"},
        {"another disc's folder",
         [&](nlohmann::json& d) { first(d)["output"] = "disc2/Vmxec01.png"; }, "",
         p0 + ".output: not a picture file of the folder of disc 1"},
        {"an absolute path", [&](nlohmann::json& d) { first(d)["output"] = "/tmp/Vmxec01.png"; },
         "", p0 + ".output: not a picture file of the folder of disc 1"},
        {"another picture's file",
         [&](nlohmann::json& d) {
             // The output and the file's name are changed together and the palettes dropped, so
             // the document agrees with itself and only the check of the name against the
             // picture's number can refuse it.
             first(d)["output"] = first(d)["file"]["name"] = "disc1/Vmxec02.png";
             first(d).erase("palettes");
         },
         "", p0 + ".output: not the file of picture 1"},
        {"a device's name",
         [&](nlohmann::json& d) {
             // CON.png lies in the right folder but names a device on Windows. It needs no rule of
             // its own: a picture's file must have the name that its family, disc and number give.
             first(d)["output"] = first(d)["file"]["name"] = "disc1/CON.png";
             first(d).erase("palettes");
         },
         "", p0 + ".output: not the file of picture 1"},
        {"a file that is not the output",
         [&](nlohmann::json& d) { first(d)["file"]["name"] = "disc1/Vmxec02.png"; }, "",
         p0 + ".file.name: not the output"},
        {"a digest in capitals",
         [&](nlohmann::json& d) {
             std::string h = first(d)["file"]["sha256"];
             // The cast to unsigned char is needed because toupper is undefined for a negative
             // char. The digits 0 to 9 stay as they are, and only the letters change.
             for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             first(d)["file"]["sha256"] = h;
         },
         "", p0 + ".file.sha256: not 64 lowercase hexadecimal digits"},
        {"another picture's palette",
         [&](nlohmann::json& d) { first(d)["palettes"][0]["name"] = "disc1/Vmxec02.act"; }, "",
         p0 + ".palettes[0].name: not a palette file of the picture"},
        {"a width in words", [&](nlohmann::json& d) { first(d)["width"] = "640"; }, "",
         p0 + ".width: not a number from 1 to 65535"},
        {"a negative size", [&](nlohmann::json& d) { first(d)["file"]["size"] = -1; }, "",
         p0 + ".file.size: not a number from 0 to 18446744073709551615"},
        {"no such family", [](nlohmann::json& d) { d["discs"][0]["archives"][0]["family"] = "x"; },
         "", "discs[0].archives[0].family: no family's letter"},
        {"disc 10", [](nlohmann::json& d) { d["discs"][1]["number"] = 10; }, "",
         "discs[1].number: not a number from 1 to 9"},
        {"no damaged flag", [&](nlohmann::json& d) { first(d).erase("damaged"); }, "",
         p0 + ".damaged: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        if (c.change) {
            // Each case changes its own copy, so the good document stays good and no change
            // carries over into the next case.
            nlohmann::json doc = good;
            c.change(doc);
            text = doc.dump();
        }
        const ManifestRead read = parse_manifest(text);
        EXPECT_EQ(read.reason, c.reason);
        // A refusal covers the whole manifest: in the case of disc 10 the fault is in the second
        // disc, yet the pictures of the first are not returned either.
        EXPECT_TRUE(read.pictures.empty());
    }
}

}  // namespace
