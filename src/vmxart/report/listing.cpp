/*
 * Turns the record of a run into two forms: a table for people and a JSON document for programs.
 * Both take their totals from the counting methods at the top, so the two agree. The JSON side is
 * a chain of object writers that share one JsonWriter and nest through callbacks: the document
 * writer opens its list of discs and calls back, the disc writer does the same for archives and
 * the archive writer for pictures. listing_json supplies those callbacks for list. JsonWriter does
 * not sort, so the order of the calls here is the order of members in the text.
 */
#include "vmxart/report/listing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "convert/commands.hpp"
#include "host/files.hpp"
#include "host/names.hpp"
#include "vmxart/report/json_writer.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

std::uint64_t DiscListing::picture_count() const {
    std::uint64_t n = 0;
    for (const ListedArchive& a : archives) n += a.pictures.size();
    return n;
}

std::uint64_t DiscListing::placeholder_count() const {
    std::uint64_t n = 0;
    for (const ListedArchive& a : archives) n += a.placeholders;
    return n;
}

// What stopped the walk counts once, and so does each passed region told on its own line. An
// archive that stopped, lost one header and has one damaged picture gives 2 here;
// DiscListing::damaged_count adds the picture and makes it 3.
std::uint64_t ListedArchive::damage_count() const {
    std::uint64_t n = damage ? 1u : 0u;
    // A damaged record's picture counts already.
    for (const PassedRegion& r : passed) n += r.own_line() ? 1u : 0u;
    return n;
}

std::uint64_t DiscListing::damaged_count() const {
    std::uint64_t n = 0;
    for (const ListedArchive& a : archives) {
        for (const ListedPicture& p : a.pictures) n += p.damaged ? 1u : 0u;
        n += a.damage_count();
    }
    // Errors stand beside the archives, so a disc with no archives and one error still counts 1.
    return n + errors.size();
}

namespace {

const char* colour_kind(bool direct) {
    return direct ? "15-bit direct" : "8-bit palette";
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The separator goes before each letter but the first: "dsv" gives "d, s, v", and an empty string
// stays empty.
std::string family_list(const std::string& letters) {
    std::string out;
    for (char letter : letters) {
        if (!out.empty()) out += ", ";
        out += letter;
    }
    return out;
}

// Each disc is a block that ends in a blank line. Paths and messages, whose length is not known,
// are joined on as strings, so the fixed buffer cannot cut them.
std::string listing_text(const std::vector<DiscListing>& discs) {
    std::string out;
    char line[512];
    // The paths line up below the longest name of any family ("32k-colour event").
    int family_width = 0;
    // printf takes the width of %-*s as an int, hence the cast.
    for (const Command& c : commands())
        family_width = std::max(family_width, static_cast<int>(std::strlen(c.english_name)));
    for (const DiscListing& disc : discs) {
        // A disc that could not be read has only its error to show: no archives and no totals.
        if (!disc.error.empty()) {
            out += host::shown_name(text::about(disc.disc, disc.error)) + "\n\n";
            continue;
        }
        out += "disc " + std::to_string(disc.number) + ": " + host::shown_name(disc.disc) + "\n";
        for (const ListedArchive& a : disc.archives) {
            std::snprintf(line, sizeof line, "  %c %-*s  ", a.letter, family_width,
                          a.family.c_str());
            out += line + host_form(a.archive) + "\n";
            // The headings are spaced by hand to fit the row format below: NO ends in column 8, as
            // %4d after four spaces does, and SIZE starts in column 11. A change to one needs the
            // same change to the other.
            if (!a.pictures.empty())
                out += "      NO  SIZE       COLOURS              OFFSET  OUTPUT\n";
            for (const ListedPicture& p : a.pictures) {
                char size[32];
                std::snprintf(size, sizeof size, "%dx%d", p.width, p.height);
                std::snprintf(line, sizeof line, "    %4d  %-9s  %-13s  %12llu  ", p.number, size,
                              colour_kind(p.direct), static_cast<unsigned long long>(p.offset));
                out += line + p.output + (p.damaged ? "  (damaged)\n" : "\n");
            }
            for (const PassedRegion& r : a.passed) {
                std::snprintf(line, sizeof line, "    went past damage at offsets %llu to %llu: ",
                              static_cast<unsigned long long>(r.offset),
                              static_cast<unsigned long long>(r.end));
                out += line + r.message + "\n";
            }
            // Number 0 means the picture is not known; the message then stands alone, without an
            // offset.
            if (a.damage && a.damage->number > 0) {
                std::snprintf(line, sizeof line, "    damaged at offset %llu, picture %d",
                              static_cast<unsigned long long>(a.damage->offset), a.damage->number);
                out += line + (": " + host::shown_name(a.damage->message)) + "\n";
            } else if (a.damage) {
                out += "    " + host::shown_name(a.damage->message) + "\n";
            }
            out += "    " + plural(a.pictures.size(), "picture", "pictures") + ", " +
                   plural(a.placeholders, "placeholder", "placeholders") + "\n";
        }
        for (const std::string& e : disc.errors) out += "  " + host::shown_name(e) + "\n";
        if (!disc.missing.empty()) out += "  no " + family_list(disc.missing) + " on this disc\n";
        out += "  total: " + plural(disc.picture_count(), "picture", "pictures") + ", " +
               plural(disc.placeholder_count(), "placeholder", "placeholders") + ", " +
               std::to_string(disc.damaged_count()) + " damaged\n\n";
    }
    // Each block ends in two newlines, so dropping one leaves the last line ended. With no discs
    // the text is empty, and pop_back must not be called on it.
    if (!out.empty()) out.pop_back();  // no blank line after the last disc
    return out;
}

// Works on its own copy, so the listing keeps the slashes that the JSON document needs on every
// host.
std::string host_form(std::string slashed) {
    for (char& c : slashed) {
        if (c == '/') c = host::kSeparator;
    }
    return slashed;
}

namespace {

void write_file_json(JsonWriter& json, const FileRecord& file) {
    json.begin_object();
    json.member("name", file.name);
    json.member("sha256", file.sha256);
    json.member("size", file.size);
    json.end_object();
}

}  // namespace

// Every object's members in the byte order of their names, as the library sorts them.
void write_picture_json(JsonWriter& json, const ListedPicture& p, const PictureFiles* files) {
    // The optional members stand at their sorted places, so leaving one out does not disturb the
    // order. Without files, earlier_run, file, palettes and record_sha256 are all absent.
    json.begin_object();
    json.member("colour", p.direct ? "direct15" : "palette8");
    json.member("damaged", p.damaged);
    if (files != nullptr) {
        json.member("earlier_run", files->earlier);
        // A picture that could not be written gets no file member at all, not a null; read_picture
        // in manifest.cpp takes the absence as its sign.
        if (files->picture) {
            json.key("file");
            write_file_json(json, *files->picture);
        }
    }
    json.member("height", p.height);
    json.member("number", p.number);
    json.member("offset", p.offset);
    json.member("output", p.output);
    if (files != nullptr && !files->palettes.empty()) {
        json.key("palettes");
        json.begin_array();
        for (const FileRecord& palette : files->palettes) write_file_json(json, palette);
        json.end_array();
    }
    if (files != nullptr && !files->record_sha256.empty())
        json.member("record_sha256", files->record_sha256);
    json.member("width", p.width);
    json.end_object();
}

void write_archive_json(JsonWriter& json, const ListedArchive& a,
                        const std::function<void()>& pictures) {
    // The pictures callback must write through the same JsonWriter and close whatever it opens,
    // since the list is opened before the call and closed after it. The last three names sort by
    // their second letter: passed_over, pictures, placeholders.
    json.begin_object();
    json.member("archive", a.archive);
    if (a.damage) {
        json.key("damage");
        json.begin_object();
        json.member("message", a.damage->message);
        json.member("offset", a.damage->offset);
        json.member("picture", a.damage->number);
        if (a.damage->unread) json.member("unread", *a.damage->unread);
        json.end_object();
    }
    // JsonWriter has no overload for char: a bare 'd' would be promoted to int and written as 100.
    // A view of one character makes it a string.
    json.member("family", std::string_view(&a.letter, 1));
    json.member("name", a.family);
    // Only where the walk went past damage: an undamaged archive's object stays as it was.
    if (!a.passed.empty()) {
        json.key("passed_over");
        json.begin_array();
        for (const PassedRegion& r : a.passed) {
            json.begin_object();
            json.member("end", r.end);
            json.member("header_lost", r.header_lost);
            // Only records that could not be read at all have a last picture; 0 means there were
            // none, and the member is left out.
            if (r.last_picture > 0) json.member("last_picture", r.last_picture);
            json.member("message", r.message);
            json.member("offset", r.offset);
            json.member("picture", r.picture);
            if (r.unreadable) json.member("unreadable", *r.unreadable);
            json.end_object();
        }
        json.end_array();
    }
    json.key("pictures");
    json.begin_array();
    pictures();
    json.end_array();
    json.member("placeholders", a.placeholders);
    json.end_object();
}

void write_disc_json(JsonWriter& json, const DiscListing& disc, const DiscTotals& totals,
                     const std::function<void()>& archives) {
    // The totals are passed in rather than counted from disc, so they need not come from its own
    // picture lists. A disc with an error gets two members, and the archives callback is not
    // called.
    json.begin_object();
    if (!disc.error.empty()) {
        json.member("disc", disc.disc);
        json.member("error", disc.error);
        json.end_object();
        return;
    }
    json.key("archives");
    json.begin_array();
    archives();
    json.end_array();
    json.member("disc", disc.disc);
    json.key("errors");
    json.begin_array();
    for (const std::string& e : disc.errors) json.value(e);
    json.end_array();
    json.key("missing");
    json.begin_array();
    // One string of one letter for each family, through a view for the same reason as the
    // archive's family.
    for (const char& letter : disc.missing) json.value(std::string_view(&letter, 1));
    json.end_array();
    json.member("number", disc.number);
    json.key("totals");
    json.begin_object();
    json.member("damaged", totals.damaged);
    json.member("pictures", totals.pictures);
    json.member("placeholders", totals.placeholders);
    json.end_object();
    json.end_object();
}

void write_document_json(JsonWriter& json, const std::function<void()>& discs,
                         const std::vector<std::string>* report, const RunSettings* settings) {
    // report and settings are each left out when null. The settings also choose the schema number:
    // with them it is the manifest's 2, without them the listing's 1.
    json.begin_object();
    json.key("discs");
    json.begin_array();
    discs();
    json.end_array();
    if (report != nullptr) {
        json.key("report");
        json.begin_array();
        for (const std::string& line : *report) json.value(line);
        json.end_array();
    }
    if (settings != nullptr) {
        json.key("run");
        json.begin_object();
        json.member("aspect", settings->aspect);
        json.member("compact", settings->compact);
        json.member("format", settings->format);
        json.member("version", settings->version);
        json.end_object();
    }
    json.member("schema", settings != nullptr ? kManifestSchema : kJsonSchema);
    json.end_object();
}

std::string listing_json(const std::vector<DiscListing>& discs) {
    std::string out;
    JsonWriter json(out);
    write_document_json(
        json,
        [&] {
            // Each callback runs inside the call that takes it, so the loop variables it holds by
            // reference are still alive.
            for (const DiscListing& disc : discs) {
                // Filled by position: pictures, placeholders, damaged. All three have one type, so
                // a swap would compile and give wrong totals.
                const DiscTotals totals{disc.picture_count(), disc.placeholder_count(),
                                        disc.damaged_count()};
                write_disc_json(json, disc, totals, [&] {
                    for (const ListedArchive& a : disc.archives) {
                        write_archive_json(json, a, [&] {
                            for (const ListedPicture& p : a.pictures)
                                write_picture_json(json, p, nullptr);
                        });
                    }
                });
            }
        },
        nullptr);
    // JsonWriter stops at the closing bracket, so the final newline is added here.
    out += '\n';
    return out;
}

}  // namespace vmx::art
