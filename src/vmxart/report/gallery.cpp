/*
 * Writes the HTML page of an extraction as text pieces to a sink. write_gallery_page first merges
 * this run with the pictures kept from earlier runs into a view, then appends the totals table,
 * the report and one section per readable disc to a single string. While the report and the
 * pictures are written, that string is handed to the sink and emptied each time it is full, so a
 * large gallery is not held in memory whole. Table links and section headings meet through ids
 * built by the same two helpers, and text from outside passes html_escape or href before it enters
 * the markup.
 */
#include "vmxart/report/gallery.hpp"

#include <algorithm>

#include "convert/commands.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/utf8.hpp"

namespace vmx::art {

namespace {

// A thumbnail fits this box. Larger pictures are shown at a whole fraction of their size, so that
// every shown pixel stands for the same number of the file's.
constexpr std::int32_t kThumbWidth = 240;
constexpr std::int32_t kThumbHeight = 180;

// Embedded in the page, so no style sheet has to be written beside it. The class names must match
// those put out by the functions below. image-rendering is given twice because a browser keeps the
// last value it understands.
constexpr char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;background:#f4f4f2;color:#222}\n"
    "h1{font-size:1.5em;margin:0 0 .6em}\n"
    "h2{font-size:1.25em;border-bottom:2px solid #888;margin:1.6em 0 .4em}\n"
    "h3{font-size:1.05em;margin:1em 0 .4em}\n"
    ".where{font-weight:normal;color:#555}\n"
    "table.totals{border-collapse:collapse;background:#fff}\n"
    ".totals th,.totals td{border:1px solid #bbb;padding:.2em .6em;text-align:right}\n"
    ".totals th[scope=row],.totals td.given{text-align:left}\n"
    ".totals td.run{font-weight:bold}\n"
    ".totals td.earlier{color:#666}\n"
    "ul.report li,.damage,.mark{color:#a00}\n"
    "ul.pictures{list-style:none;padding:0;margin:0;display:flex;flex-wrap:wrap;gap:10px;"
    "align-items:flex-start}\n"
    "ul.pictures li{background:#fff;border:1px solid #bbb;padding:6px;text-align:center}\n"
    "ul.pictures li.damaged{border:2px solid #c00}\n"
    "ul.pictures li.earlier{border-style:dashed;background:#eee}\n"
    "ul.pictures img{display:block;margin:0 auto 4px;background:#ddd;"
    "image-rendering:crisp-edges;image-rendering:pixelated}\n"
    ".none{display:flex;align-items:center;justify-content:center;margin:0 auto 4px;"
    "background:#ddd;color:#a00}\n"
    ".files a{margin:0 .2em}\n";

// Appends every part: one allocation at most, and no temporary strings in between.
void put(std::string& out, std::initializer_list<std::string_view> parts) {
    // Counts what out already holds as well, since reserve takes the total size. Reserving can
    // move the buffer, so no part may be a view into out itself. Temporaries such as
    // std::to_string are fine as parts: they live until the call ends.
    std::size_t size = out.size();
    for (const std::string_view part : parts) size += part.size();
    out.reserve(size);
    for (const std::string_view part : parts) out.append(part);
}

// The number with its noun: 1 gives "1 picture", 0 and 2 give "0 pictures" and "2 pictures".
std::string count_text(std::uint64_t n, const char* one, const char* many) {
    std::string text = std::to_string(n);
    put(text, {" ", n == 1 ? one : many});
    return text;
}

// A relative link to a file of the output directory: "/" between folders, anything but
// unreserved characters percent-encoded.
std::string href(std::string_view name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // Unsigned, because a plain char above 127 may be negative and would index kDigits out of
        // range. The byte 0xC3 becomes %C3, a space %20. Quotes, & and < are encoded too, so the
        // result goes into an attribute without html_escape.
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        }
    }
    return out;
}

// The anchor of a disc: the totals table links to it and disc_section sets it as an id, so both
// must get it here.
std::string disc_id(int number) {
    std::string id = "disc";
    id += std::to_string(number);
    return id;
}

// Disc 2 and letter A give "disc2-A", unique as long as a disc holds a letter once.
std::string family_id(int disc_number, char letter) {
    return disc_id(disc_number) + "-" + letter;
}

// The shown size of a picture: its own when it fits the box, else divided by the smallest whole
// number that makes it fit.
std::pair<std::int32_t, std::int32_t> thumbnail_size(std::int32_t width, std::int32_t height) {
    // Sizes below 1 count as 1, so that a picture without extent still gets a visible box.
    const std::int32_t w = std::max(width, 1);
    const std::int32_t h = std::max(height, 1);
    // Both quotients are rounded up and the larger one serves both sides, which keeps the
    // proportions. 320 x 200 gives 2 and 2, shown as 160 x 100; 640 x 480 gives 3 and 3, shown as
    // 213 x 160.
    const std::int32_t by = std::max({std::int32_t{1}, (w + kThumbWidth - 1) / kThumbWidth,
                                      (h + kThumbHeight - 1) / kThumbHeight});
    // A very flat picture would otherwise vanish: 1000 x 1 is divided by 5, and its height of 0 is
    // raised to 1.
    return {std::max(w / by, 1), std::max(h / by, 1)};
}

// The view's archive of that family, or none.
const ViewArchive* archive_of(const ViewDisc& disc, char letter) {
    for (const ViewArchive& a : disc.archives) {
        if (a.head->letter == letter) return &a;
    }
    return nullptr;
}

std::uint64_t pictures_of_this_run(const RunOutline& run, const ViewDisc& disc,
                                   const ViewArchive& archive) {
    // run_disc and run_archive are used only for a family this run read; one known from earlier
    // pictures alone counts 0 here.
    return archive.this_run ? run.pictures.count(disc.run_disc, archive.run_archive) : 0;
}

// What the page shows, disc by disc and family by family: this run's pictures and those kept
// from an earlier run, told apart where the page holds both. A dash is a family the disc does
// not hold, a blank one this run did not read.
void totals_table(std::string& out, const RunOutline& run, const RunView& view) {
    // Columns follow the order of this table, and family_totals is indexed by the same position,
    // so the header, the rows and the last line stay aligned.
    const auto rows = commands();
    const bool mixed = view.earlier_shown > 0;
    bool blanks = false;
    out +=
        "<table class=\"totals\">\n<tr><th scope=\"col\">Disc</th><th scope=\"col\">Read "
        "from</th>";
    for (const Command& c : rows) {
        out += "<th scope=\"col\">";
        out += c.letter;
        out += " ";
        out += html_escape(c.english_name);
        out += "</th>";
    }
    out += "<th scope=\"col\">Pictures</th><th scope=\"col\">Damaged</th></tr>\n";
    std::vector<std::uint64_t> family_totals(rows.size(), 0);
    std::uint64_t pictures = 0;
    std::uint64_t damaged = 0;
    for (std::size_t d = 0; d < view.discs.size(); ++d) {
        const ViewDisc& disc = view.discs[d];
        const DiscListing& head = *disc.head;
        const bool this_run = d < view.discs_of_this_run;
        out += "<tr>";
        // A disc that could not be read gets one cell across the family columns and the two
        // totals. It has no link, since no section is written for it, and adds nothing to the
        // sums.
        if (!head.error.empty()) {
            put(out, {"<th scope=\"row\">?</th><td class=\"given\">", html_escape(head.disc),
                      "</td><td class=\"given\" colspan=\"", std::to_string(rows.size() + 2),
                      "\">not read: ", html_escape(head.error), "</td></tr>\n"});
            continue;
        }
        put(out, {"<th scope=\"row\"><a href=\"#", disc_id(head.number), "\">",
                  std::to_string(head.number), "</a></th><td class=\"given\">",
                  html_escape(head.disc), this_run ? "" : " (earlier run)", "</td>"});
        std::uint64_t disc_pictures = 0;
        // Damage among this run's pictures comes from its totals; that of the kept ones is added
        // family by family below.
        std::uint64_t disc_damaged = this_run ? disc_totals(run, disc.run_disc).damaged : 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const ViewArchive* archive = archive_of(disc, rows[r].letter);
            if (archive == nullptr) {
                // Only a disc of this run can tell that it lacks a family. For a disc known from
                // earlier pictures, an empty family stays blank and calls for the legend.
                const bool absent =
                    this_run && head.missing.find(rows[r].letter) != std::string::npos;
                blanks = blanks || !absent;
                out += absent ? "<td>&ndash;</td>" : "<td></td>";
                continue;
            }
            const std::uint64_t ours = pictures_of_this_run(run, disc, *archive);
            const std::uint64_t kept = archive->earlier.size();
            for (const EarlierPicture* e : archive->earlier) disc_damaged += e->picture.damaged;
            family_totals[r] += ours + kept;
            disc_pictures += ours + kept;
            // The cell shows both sources apart, such as 12 + 3, while the row and column sums
            // take 15.
            std::string count = std::to_string(ours + kept);
            if (archive->this_run && kept > 0)
                count = std::to_string(ours) + " + " + std::to_string(kept);
            // The classes are set only where the page holds pictures of both kinds; a page of one
            // run alone needs no bold and gets no legend about it.
            const char* mark = !mixed              ? "<td>"
                               : archive->this_run ? "<td class=\"run\">"
                                                   : "<td class=\"earlier\">";
            put(out, {mark, "<a href=\"#", family_id(head.number, rows[r].letter), "\">", count,
                      "</a></td>"});
        }
        pictures += disc_pictures;
        damaged += disc_damaged;
        put(out, {"<td>", std::to_string(disc_pictures), "</td><td>", std::to_string(disc_damaged),
                  "</td></tr>\n"});
    }
    out += "<tr><th scope=\"row\">All</th><td></td>";
    for (const std::uint64_t n : family_totals) put(out, {"<td>", std::to_string(n), "</td>"});
    put(out, {"<td>", std::to_string(pictures), "</td><td>", std::to_string(damaged),
              "</td></tr>\n</table>\n"});
    if (mixed || blanks) {
        out += "<p class=\"legend\">";
        if (mixed) {
            out +=
                "In bold the families this run read; the others are pictures an earlier run "
                "wrote into this folder, still there unchanged (<i>a</i> + <i>b</i>: <i>a</i> of "
                "this run, <i>b</i> of the earlier one). ";
        }
        out += "&ndash;: not on the disc";
        if (blanks) out += "; blank: not read by this run";
        out += ".</p>\n";
    }
}

// One list entry. files may be null, which counts as not written: the entry then shows an empty
// box of the thumbnail's size in place of a link.
void picture_item(std::string& out, const ListedArchive& archive, const ListedPicture& picture,
                  const PictureFiles* files) {
    const bool written = files != nullptr && files->picture.has_value();
    const bool earlier = files != nullptr && files->earlier;
    std::string classes;
    if (picture.damaged) classes += " damaged";
    if (earlier) classes += " earlier";
    if (!written) classes += " failed";
    if (classes.empty()) {
        out += "<li>";
    } else {
        // Each class was added with a space before it, so the first character is dropped: "
        // damaged earlier" becomes "damaged earlier".
        put(out, {"<li class=\"", std::string_view(classes).substr(1), "\">"});
    }
    const auto [w, h] = thumbnail_size(picture.width, picture.height);
    std::string size;
    // Set on the image as well as on the empty box, so that entries keep their place before a
    // lazily loaded picture arrives.
    put(size, {"width:", std::to_string(w), "px;height:", std::to_string(h), "px"});
    std::string number = "No.";
    number += std::to_string(picture.number);
    if (written) {
        const std::string link = href(files->picture->name);
        // The thumbnail is the picture file itself, scaled by the browser; no smaller copy is
        // needed.
        put(out,
            {"<a href=\"", link, "\"><img src=\"", link, "\" alt=\"", html_escape(archive.family),
             " ", number, "\" loading=\"lazy\" style=\"", size, "\"></a>"});
    } else {
        put(out, {"<div class=\"none\" style=\"", size, "\">not written</div>"});
    }
    put(out, {number, " ", std::to_string(picture.width), " x ", std::to_string(picture.height)});
    if (picture.damaged) out += "<br><span class=\"mark\">damaged</span>";
    if (earlier) out += "<br><span class=\"mark\">from an earlier run</span>";
    if (files != nullptr && !files->palettes.empty()) {
        out += "<br><span class=\"files\">palette:";
        for (const FileRecord& p : files->palettes) {
            // The link text is the extension. Without a dot, npos + 1 wraps to 0 and the whole
            // name is shown.
            const std::size_t dot = p.name.rfind('.');
            put(out,
                {" <a href=\"", href(p.name), "\">", html_escape(p.name.substr(dot + 1)), "</a>"});
        }
        out += "</span>";
    }
    out += "</li>\n";
}

// Hands the page on whenever a piece is full.
void hand_on(std::string& out, const TextSink& sink) {
    // Called between whole entries, so a piece may exceed kTextPiece by the last one added. The
    // string is emptied right after the sink returns, so the sink must have written or copied the
    // text by then.
    if (out.size() < kTextPiece) return;
    sink(out);
    out.clear();
}

void disc_section(std::string& out, const RunOutline& run, const RunView& view,
                  const ViewDisc& disc, bool this_run, const TextSink& sink) {
    const DiscListing& head = *disc.head;
    put(out, {"<section id=\"", disc_id(head.number), "\">\n<h2>Disc ", std::to_string(head.number),
              " <span class=\"where\">", html_escape(head.disc)});
    if (!this_run) out += ", not read by this run";
    out += "</span></h2>\n";
    for (const ViewArchive& archive : disc.archives) {
        const ListedArchive& a = *archive.head;
        // This run's pictures plus the kept ones, the same sum as in the totals table. At 0 the
        // heading and any damage notes still appear, but no list.
        const std::uint64_t count =
            (archive.this_run ? run.pictures.count(disc.run_disc, archive.run_archive) : 0) +
            archive.earlier.size();
        put(out, {"<section id=\"", family_id(head.number, a.letter), "\">\n<h3>"});
        out += a.letter;
        put(out, {" ", html_escape(a.family), " <span class=\"where\">", html_escape(a.archive),
                  ", ", count_text(count, "picture", "pictures"), "</span></h3>\n"});
        if (a.damage) {
            put(out, {"<p class=\"damage\">Damaged at offset ", std::to_string(a.damage->offset),
                      ": ", html_escape(a.damage->message), "</p>\n"});
        }
        for (const PassedRegion& r : a.passed) {
            put(out, {"<p class=\"damage\">Went past damage at offsets ", std::to_string(r.offset),
                      " to ", std::to_string(r.end), ": ", html_escape(r.message), "</p>\n"});
        }
        if (count > 0) {
            out += "<ul class=\"pictures\">\n";
            // The view decides the order of the pictures. Handing on after each one keeps the
            // string small even for a family with many.
            view.each(run, disc, archive, [&](const ListedPicture& p, const PictureFiles* files) {
                picture_item(out, a, p, files);
                hand_on(out, sink);
            });
            out += "</ul>\n";
        }
        out += "</section>\n";
    }
    out += "</section>\n";
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        // A length of 0 marks a byte that starts no valid sequence: U+FFFD takes its place and the
        // scan moves on by one byte, so the loop always ends and the page stays valid UTF-8.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // A longer sequence is copied whole, as the characters with a meaning in HTML are all
        // single bytes.
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (text[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Both quotes are escaped so that the result also fits inside an attribute, as in the
            // alt text.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += text[i];
        }
        ++i;
    }
    return out;
}

void write_gallery_page(const RunOutline& run, const TextSink& sink) {
    const RunView view = view_of_run(run);
    // The discs the page shows: this run's that could be read, and those of earlier runs.
    std::size_t read = 0;
    for (const ViewDisc& d : view.discs) read += d.head->error.empty() ? 1u : 0u;

    std::string out;
    const std::string discs = count_text(read, "disc", "discs");
    put(out, {"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<title>vmxart: ",
              discs, "</title>\n<style>\n", kStyle,
              "</style>\n</head>\n<body>\n<h1>The pictures of ", discs, "</h1>\n"});
    // The table is built whole in the string; the first chance to hand it on comes with the report
    // or the first picture.
    totals_table(out, run, view);
    put(out, {"<p>Every file with its size and SHA-256: <a href=\"", kManifestName, "\">",
              kManifestName, "</a>.</p>\n"});
    if (run.problems.empty()) {
        out += "<p>Nothing was missing or failed.</p>\n";
    } else {
        out += "<h2 id=\"report\">What was missing or failed</h2>\n<ul class=\"report\">\n";
        for (const std::string& line : run.problems) {
            put(out, {"<li>", html_escape(line), "</li>\n"});
            hand_on(out, sink);
        }
        out += "</ul>\n";
    }
    if (view.earlier_shown > 0) {
        std::uint64_t ours = 0;
        // d counts run.discs here, not the discs of the view, which may also hold discs of earlier
        // runs.
        for (std::size_t d = 0; d < run.discs.size(); ++d) ours += disc_totals(run, d).pictures;
        put(out, {"<p>This run: ", count_text(ours, "picture", "pictures"),
                  ". Also shown: ", count_text(view.earlier_shown, "picture", "pictures"),
                  " from an earlier run into this folder, still there unchanged.</p>\n"});
    }
    for (std::size_t d = 0; d < view.discs.size(); ++d) {
        // Discs that could not be read appear only in the table. This run's discs come first in
        // the view, so the index alone tells them from the earlier ones.
        if (!view.discs[d].head->error.empty()) continue;
        disc_section(out, run, view, view.discs[d], d < view.discs_of_this_run, sink);
    }
    out += "</body>\n</html>\n";
    // The rest goes out whatever its size; a short page reaches the sink in this one call.
    sink(out);
}

}  // namespace vmx::art
