/*
 * Writes a run's manifest as JSON text, in pieces, and reads one back with strict checks. For
 * writing, gallery_view merges this run's discs with the pictures kept from earlier runs;
 * write_manifest prints that view without its pictures as a skeleton, then fills each empty list
 * from GalleryView::each, which merges both kinds by number. For reading, parse_manifest checks
 * size, nesting and syntax before it walks the tree, and Reader holds the first reason for
 * refusal. A refused manifest gives no pictures at all.
 */
#include "vmxart/report/manifest.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "convert/commands.hpp"

namespace vmx::art {

namespace {

using nlohmann::json;

// The row of a family in the command table, used to order archives. A letter without a row gets
// the number of rows and so sorts after the known ones.
std::size_t table_position(char letter) {
    const auto rows = commands();
    std::size_t i = 0;
    while (i < rows.size() && rows[i].letter != letter) ++i;
    return i;
}

// A string as the JSON text writes it: plain ASCII as it is, anything else through the library.
void put_string(std::string& out, std::string_view text) {
    // char may be signed: a byte from 0x80 up is then negative and fails the first test, and where
    // char is unsigned it fails the second. Either way it goes to the library.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) {
        out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// indent is the depth of the object itself, and its members go two deeper. The opening brace gets
// no indent because the caller has already written the key or the spaces before it; the caller
// also adds whatever follows the closing brace.
void put_file(std::string& out, const FileRecord& file, std::string_view indent) {
    out += "{\n";
    out += indent;
    out += "  \"name\": ";
    put_string(out, file.name);
    out += ",\n";
    out += indent;
    out += "  \"sha256\": ";
    put_string(out, file.sha256);
    out += ",\n";
    out += indent;
    out += "  \"size\": ";
    out += std::to_string(file.size);
    out += "\n";
    out += indent;
    out += "}";
}

// One picture's object of the manifest as the JSON library prints it at its depth (keys in
// order), written by hand: the document is never held whole.
void put_picture(std::string& out, const ListedPicture& p, const PictureFiles* files) {
    // Members lie at 14 spaces and the braces at 12, to fit the archive's pictures key at 10 in
    // the skeleton. width comes last and is written for every picture, so each member before it
    // can end in a comma, whether or not the optional ones are there.
    static constexpr std::string_view kIn = "              ";  // the depth of its members
    auto key = [&](const char* name) {
        out += kIn;
        out += '"';
        out += name;
        out += "\": ";
    };
    out += "            {\n";
    key("colour");
    out += p.direct ? "\"direct15\",\n" : "\"palette8\",\n";
    key("damaged");
    out += p.damaged ? "true,\n" : "false,\n";
    if (files != nullptr) {
        key("earlier_run");
        out += files->earlier ? "true,\n" : "false,\n";
        if (files->picture) {
            key("file");
            put_file(out, *files->picture, kIn);
            out += ",\n";
        }
    }
    key("height");
    out += std::to_string(p.height);
    out += ",\n";
    key("number");
    out += std::to_string(p.number);
    out += ",\n";
    key("offset");
    out += std::to_string(p.offset);
    out += ",\n";
    key("output");
    put_string(out, p.output);
    out += ",\n";
    if (files != nullptr && !files->palettes.empty()) {
        key("palettes");
        out += "[\n";
        // The elements of the palettes list lie two deeper than its key, at 16 spaces.
        const std::string indent = std::string(kIn) + "  ";
        for (std::size_t i = 0; i < files->palettes.size(); ++i) {
            out += indent;
            put_file(out, files->palettes[i], indent);
            out += i + 1 < files->palettes.size() ? ",\n" : "\n";
        }
        out += kIn;
        out += "],\n";
    }
    key("width");
    out += std::to_string(p.width);
    out += "\n            }";
}

// pictures stays empty here: write_manifest looks for the [] that the empty list prints as and
// fills it in.
ListedArchive head_of(const ListedArchive& a) {
    ListedArchive head;
    head.letter = a.letter;
    head.family = a.family;
    head.archive = a.archive;
    head.placeholders = a.placeholders;
    head.damage = a.damage;
    return head;
}

}  // namespace

// Files are looked up by output name; a picture without an entry is visited with a null pointer.
void RecordPictures::each(std::size_t disc, std::size_t archive, const Visit& visit) const {
    for (const ListedPicture& p : run_.discs[disc].archives[archive].pictures) {
        const auto found = run_.files.find(p.output);
        visit(p, found == run_.files.end() ? nullptr : &found->second);
    }
}

std::uint64_t RecordPictures::count(std::size_t disc, std::size_t archive) const {
    return run_.discs[disc].archives[archive].pictures.size();
}

std::uint64_t RecordPictures::damaged(std::size_t disc, std::size_t archive) const {
    const auto& pictures = run_.discs[disc].archives[archive].pictures;
    return static_cast<std::uint64_t>(std::count_if(
        pictures.begin(), pictures.end(), [](const ListedPicture& p) { return p.damaged; }));
}

bool RecordPictures::has_files(const std::string& output) const {
    return run_.files.count(output) != 0;
}

// This run's discs and archives are entered first, then each earlier picture is sorted into place,
// with a disc or archive added where none fits. The view holds pointers into run and into its own
// added_discs and added_archives, so run must outlive it, and those containers must keep their
// elements in place as they grow.
GalleryView gallery_view(const RunOutline& run) {
    GalleryView view;
    for (std::size_t d = 0; d < run.discs.size(); ++d) {
        ViewDisc disc;
        disc.head = &run.discs[d];
        disc.run_disc = d;
        for (std::size_t a = 0; a < run.discs[d].archives.size(); ++a)
            disc.archives.push_back({&run.discs[d].archives[a], true, a, {}});
        view.discs.push_back(std::move(disc));
    }
    // Set before any disc is added: it marks where the added discs begin, and write_manifest
    // computes totals only below it.
    view.discs_of_this_run = run.discs.size();
    std::set<std::string> shown;
    for (const EarlierPicture& e : run.earlier) {
        // An earlier picture is dropped when this run has files under the same name, or when an
        // entry of that name was already taken. The insert runs only after the first test fails,
        // and its false second tells of a repeat.
        if (run.pictures.has_files(e.picture.output) || !shown.insert(e.picture.output).second)
            continue;
        ++view.earlier_shown;
        // A disc that could not be read this time does not match even if its number does. Its
        // error entry stays as it is, and its earlier pictures go to an added disc of the same
        // number.
        auto disc = std::find_if(view.discs.begin(), view.discs.end(), [&](const ViewDisc& d) {
            return d.head->error.empty() && d.head->number == e.disc_number;
        });
        if (disc == view.discs.end()) {
            // After this run's discs, in number order.
            auto at = view.discs.begin() + static_cast<std::ptrdiff_t>(view.discs_of_this_run);
            while (at != view.discs.end() && at->head->number < e.disc_number) ++at;
            DiscListing& added = view.added_discs.emplace_back();
            added.disc = e.disc;
            added.number = e.disc_number;
            ViewDisc entry;
            entry.head = &added;
            // insert may move the elements, so disc is taken from its result; iterators from
            // before it must not be used again.
            disc = view.discs.insert(at, std::move(entry));
        }
        std::vector<ViewArchive>& archives = disc->archives;
        // Only the letter is compared: an earlier picture joins the first archive of its family on
        // the disc, whatever path it was recorded with.
        auto archive = std::find_if(archives.begin(), archives.end(), [&](const ViewArchive& a) {
            return a.head->letter == e.letter;
        });
        if (archive == archives.end()) {
            // The new archive goes before the first one whose family stands at or after its own in
            // the command table. Between archives at rows 0 and 2, a family at row 1 lands in the
            // middle.
            auto at = archives.begin();
            while (at != archives.end() &&
                   table_position(at->head->letter) < table_position(e.letter))
                ++at;
            ListedArchive& added = view.added_archives.emplace_back();
            added.letter = e.letter;
            added.family = e.family;
            added.archive = e.archive;
            archive = archives.insert(at, ViewArchive{&added, false, 0, {}});
        }
        std::vector<const EarlierPicture*>& pictures = archive->earlier;
        // upper_bound places a picture after those of the same number, so equal numbers keep the
        // order of run.earlier. GalleryView::each relies on this list being sorted.
        auto at = std::upper_bound(
            pictures.begin(), pictures.end(), e.picture.number,
            [](int number, const EarlierPicture* p) { return number < p->picture.number; });
        pictures.insert(at, &e);
    }
    return view;
}

void GalleryView::each(const RunOutline& run, const ViewDisc& disc, const ViewArchive& archive,
                       const RunPictures::Visit& visit) const {
    // A merge of two lists by picture number. With earlier pictures 3 and 5 and this run's 5 and
    // 6, the visits are 3, this run's 5, the earlier 5, then 6. next only moves forward, so no
    // earlier picture is visited twice. The result is in order only if this run's pictures come in
    // rising order.
    std::size_t next = 0;
    PictureFiles files;
    // An earlier picture goes after this run's of the same number.
    auto earlier_before = [&](int number) {
        for (; next < archive.earlier.size() && archive.earlier[next]->picture.number < number;
             ++next) {
            // Copied so that the flag can be set without touching the record. The one buffer is
            // used again for the next picture, so visit must not keep the pointer after it
            // returns.
            files = archive.earlier[next]->files;
            files.earlier = true;
            visit(archive.earlier[next]->picture, &files);
        }
    };
    // An archive added for earlier pictures has no run_archive to ask for; all its pictures come
    // from the last call below.
    if (archive.this_run) {
        run.pictures.each(disc.run_disc, archive.run_archive,
                          [&](const ListedPicture& p, const PictureFiles* f) {
                              earlier_before(p.number);
                              visit(p, f);
                              // Ties go to this run's picture first.
                              earlier_before(p.number + 1);
                          });
    }
    // Gives out what is numbered above this run's last picture. The comparison is strict, but
    // parse_manifest accepts numbers only up to 65535, far below this limit.
    earlier_before(std::numeric_limits<int>::max());
}

// Pictures and damaged pictures are counted through run.pictures, not from the listing's own
// vectors, so the totals do not depend on the outline's archives holding their pictures.
DiscTotals disc_totals(const RunOutline& run, std::size_t disc) {
    DiscTotals totals;
    const DiscListing& listing = run.discs[disc];
    for (std::size_t a = 0; a < listing.archives.size(); ++a) {
        totals.pictures += run.pictures.count(disc, a);
        totals.placeholders += listing.archives[a].placeholders;
        totals.damaged += run.pictures.damaged(disc, a) + (listing.archives[a].damage ? 1u : 0u);
    }
    totals.damaged += listing.errors.size();
    return totals;
}

void write_manifest(const RunOutline& run, const TextSink& sink) {
    const GalleryView view = gallery_view(run);
    // The document without its pictures, from the library; each archive's empty list of
    // pictures is then filled in as the text goes out.
    std::vector<DiscListing> heads;
    // The heads follow the order of the view, and later steps depend on it: index d pairs a disc
    // with its totals, and the search below meets the archives in turn.
    for (const ViewDisc& disc : view.discs) {
        DiscListing& head = heads.emplace_back();
        head.disc = disc.head->disc;
        head.number = disc.head->number;
        head.error = disc.head->error;
        head.missing = disc.head->missing;
        head.errors = disc.head->errors;
        for (const ViewArchive& a : disc.archives) head.archives.push_back(head_of(*a.head));
    }
    json doc = listing_document(heads);
    json& discs = doc["discs"];
    for (std::size_t d = 0; d < discs.size(); ++d) {
        // An entry without a list of archives is passed over and gets no totals here.
        if (!discs[d].contains("archives")) continue;
        // The totals are this run's: pictures kept from earlier runs are not counted.
        DiscTotals totals;
        // A disc added for earlier pictures lies past this limit and keeps totals of zero.
        if (d < view.discs_of_this_run) totals = disc_totals(run, d);
        discs[d]["totals"] = {{"pictures", totals.pictures},
                              {"placeholders", totals.placeholders},
                              {"damaged", totals.damaged}};
    }
    doc["report"] = run.problems;
    const std::string skeleton = json_text(doc);
    // The tree is let go once its text exists, before any picture is written.
    doc = json();

    // The line break and ten spaces tie the match to an archive's own key. A message cannot
    // imitate it, since JSON writes a newline inside a string as an escape, and the pictures
    // member of the totals is a number, not [].
    static constexpr std::string_view kEmpty = "\n          \"pictures\": []";
    std::string out;
    std::size_t from = 0;
    for (const ViewDisc& disc : view.discs) {
        for (const ViewArchive& archive : disc.archives) {
            // There must be one match for each archive of the view, in the same order; starting at
            // from keeps the search beyond the lists already filled.
            const std::size_t at = skeleton.find(kEmpty, from);
            // Copies up to the [] and then skips it. kEmpty is 25 bytes long, so for a match at
            // 100 the copy stops before byte 123 and from becomes 125.
            out.append(skeleton, from, at + kEmpty.size() - 2 - from);
            from = at + kEmpty.size();
            bool first = true;
            view.each(run, disc, archive, [&](const ListedPicture& p, const PictureFiles* f) {
                out += first ? "[\n" : ",\n";
                first = false;
                put_picture(out, p, f);
                // out is cleared as soon as the sink returns, so a sink that keeps the text must
                // copy it. Every piece but the last ends after a whole picture.
                if (out.size() >= kTextPiece) {
                    sink(out);
                    out.clear();
                }
            });
            // The bracket is opened by the first picture, so an archive without any gets [] on one
            // line, as the skeleton had it.
            out += first ? "[]" : "\n          ]";
        }
    }
    out.append(skeleton, from);
    sink(out);
}

// Joins the pieces of a streaming writer into one string, for a record held whole in memory. The
// sink appends each piece at once, so the writer may reuse its buffer.
std::string text_of(const RunRecord& run, DocumentWriter write) {
    const RecordPictures pictures(run);
    std::string text;
    write({run.discs, pictures, run.earlier, run.problems},
          [&](std::string_view piece) { text += piece; });
    return text;
}

std::string manifest_json(const RunRecord& run) {
    return text_of(run, write_manifest);
}

namespace {

// vmxart's manifests nest nine deep; more is no manifest of ours, and the JSON library's
// recursion stays bounded.
constexpr int kMaxNesting = 16;

// Counts the brackets open outside strings and stops at the first one too deep: with a limit of 2,
// [[ passes and [[[ does not. Whether brackets match in kind is left to the parser.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the character after a backslash, so an escaped quote does not end the
            // string and the brackets after it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool is_stem_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// "disc<N>/<stem>.<extension>" with one of the extensions given: the stem, or "" when the name
// is anything else.
std::string stem_of(const std::string& name, int disc_number,
                    std::initializer_list<const char*> extensions) {
    // For disc 2, "disc2/Vmxec01.png" leaves "Vmxec01.png", whose dot at 7 ends the stem
    // "Vmxec01".
    const std::string folder = "disc" + std::to_string(disc_number) + "/";
    if (name.compare(0, folder.size(), folder) != 0) return "";
    const std::string rest = name.substr(folder.size());
    // The first dot counts, so a name with two is refused: "a.b.png" would have the extension
    // "b.png". Stems of 1 to 64 characters pass.
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 64) return "";
    const std::string stem = rest.substr(0, dot);
    // Slash, backslash and dot are not stem characters, so an accepted name cannot lead into
    // another folder.
    if (!std::all_of(stem.begin(), stem.end(), is_stem_char)) return "";
    for (const char* ext : extensions) {
        if (rest.substr(dot + 1) == ext) return stem;
    }
    return "";
}

// Reads fields and keeps the first reason for giving up.
class Reader {
  public:
    // Returns false each time, so a check can record its reason and give up in one statement.
    // Later reasons are dropped, as they may only follow from the first.
    bool fail(const std::string& where, const std::string& what) {
        if (reason.empty()) reason = where + ": " + what;
        return false;
    }
    // The pointer leads into object, so the parsed document must stay alive while it is used.
    const json* member(const json& object, const char* key, const std::string& where) {
        const auto found = object.find(key);
        if (found == object.end()) {
            fail(where + "." + key, "missing");
            return nullptr;
        }
        return &*found;
    }
    bool text(const json& object, const char* key, const std::string& where, std::string& out) {
        const json* v = member(object, key, where);
        if (v == nullptr) return false;
        if (!v->is_string()) return fail(where + "." + key, "not a string");
        out = v->get<std::string>();
        return true;
    }
    template <typename Int>
    bool number(const json& object, const char* key, const std::string& where, std::uint64_t low,
                std::uint64_t high, Int& out) {
        const json* v = member(object, key, where);
        if (v == nullptr) return false;
        // The library stores a number with a minus sign, a fraction or an exponent as another
        // type, so -1 and 3.0 are refused. The range is tested before the cast, so the caller must
        // choose low and high to fit Int.
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() < low ||
            v->get<std::uint64_t>() > high) {
            return fail(where + "." + key,
                        "not a number from " + std::to_string(low) + " to " + std::to_string(high));
        }
        out = static_cast<Int>(v->get<std::uint64_t>());
        return true;
    }
    bool flag(const json& object, const char* key, const std::string& where, bool& out) {
        const json* v = member(object, key, where);
        if (v == nullptr) return false;
        if (!v->is_boolean()) return fail(where + "." + key, "not true or false");
        out = v->get<bool>();
        return true;
    }
    bool file(const json& v, const std::string& where, FileRecord& out) {
        if (!v.is_object()) return fail(where, "not an object");
        if (!text(v, "name", where, out.name) || !text(v, "sha256", where, out.sha256) ||
            !number(v, "size", where, 0, UINT64_MAX, out.size))
            return false;
        // Uppercase digits are refused too: the digest is held to the one form that FileRecord
        // describes.
        const bool hex = out.sha256.size() == 64 &&
                         std::all_of(out.sha256.begin(), out.sha256.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        return hex || fail(where + ".sha256", "not 64 lowercase hexadecimal digits");
    }

    std::string reason;
};

// One picture object; false only when the manifest is to be given up. A picture that was not
// written leaves picture.files.picture unset.
bool read_picture(Reader& r, const json& p, const std::string& where, EarlierPicture& out) {
    // out must arrive with its disc number and letter set, and the letter must be a known one:
    // find_command is dereferenced below without a test for null. parse_manifest sees to both
    // before it calls.
    if (!p.is_object()) return r.fail(where, "not an object");
    ListedPicture& listed = out.picture;
    std::string colour;
    if (!r.number(p, "number", where, 1, 65535, listed.number) ||
        !r.number(p, "width", where, 1, 65535, listed.width) ||
        !r.number(p, "height", where, 1, 65535, listed.height) ||
        !r.number(p, "offset", where, 0, UINT64_MAX, listed.offset) ||
        !r.text(p, "colour", where, colour) || !r.text(p, "output", where, listed.output) ||
        !r.flag(p, "damaged", where, listed.damaged))
        return false;
    if (colour != "palette8" && colour != "direct15")
        return r.fail(where + ".colour", "neither palette8 nor direct15");
    listed.direct = colour == "direct15";
    const std::string stem = stem_of(listed.output, out.disc_number, {"png", "bmp"});
    if (stem.empty())
        return r.fail(where + ".output", "not a picture file of the folder of disc " +
                                             std::to_string(out.disc_number));
    // Only the name vmxart gives this picture: no other picture's file, and no name the host
    // takes for a device (CON.png on Windows).
    if (stem != output_stem(*find_command(out.letter), out.disc_number, listed.number))
        return r.fail(where + ".output",
                      "not the file of picture " + std::to_string(listed.number));
    // Without a file member the picture counts as not written: it is accepted, its palettes are
    // not looked at, and parse_manifest leaves it out of the result.
    const auto file = p.find("file");
    if (file == p.end()) return true;
    FileRecord record;
    if (!r.file(*file, where + ".file", record)) return false;
    if (record.name != listed.output) return r.fail(where + ".file.name", "not the output");
    out.files.picture = record;
    const auto palettes = p.find("palettes");
    if (palettes == p.end()) return true;
    if (!palettes->is_array()) return r.fail(where + ".palettes", "not an array");
    for (std::size_t i = 0; i < palettes->size(); ++i) {
        const std::string at = where + ".palettes[" + std::to_string(i) + "]";
        FileRecord palette;
        if (!r.file((*palettes)[i], at, palette)) return false;
        // A palette file must carry the picture's own stem, with act, gpl or pal for its
        // extension.
        if (stem_of(palette.name, out.disc_number, {"act", "gpl", "pal"}) != stem)
            return r.fail(at + ".name", "not a palette file of the picture");
        out.files.palettes.push_back(std::move(palette));
    }
    return true;
}

}  // namespace

// All or nothing: pictures gather in a local list and reach the result only when the whole
// document has passed. Size and nesting are checked first, so the library parses only text that is
// bounded in both.
ManifestRead parse_manifest(std::string_view text) {
    ManifestRead result;
    if (text.size() > kMaxManifestBytes) {
        result.reason = "larger than any manifest vmxart writes";
        return result;
    }
    if (!nesting_within(text, kMaxNesting)) {
        result.reason = "nested deeper than a manifest";
        return result;
    }
    // The last argument turns exceptions off; text that is not JSON gives a discarded value
    // instead.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        result.reason = "not JSON";
        return result;
    }
    Reader r;
    const json* discs = doc.is_object() ? r.member(doc, "discs", "") : nullptr;
    if (discs == nullptr || !discs->is_array()) {
        result.reason = "no list of discs";
        return result;
    }
    std::vector<EarlierPicture> pictures;
    for (std::size_t d = 0; d < discs->size() && r.reason.empty(); ++d) {
        const std::string where = "discs[" + std::to_string(d) + "]";
        const json& disc = (*discs)[d];
        if (!disc.is_object()) {
            r.fail(where, "not an object");
            break;
        }
        if (disc.contains("error")) continue;  // a disc that was not read
        // Carries the fields of the disc and then of the current archive; each picture starts as a
        // copy of it.
        EarlierPicture base;
        // Looked up first but tested last: if the list is missing, its reason is already in r when
        // the condition below breaks out.
        const json* archives = r.member(disc, "archives", where);
        if (!r.text(disc, "disc", where, base.disc) ||
            !r.number(disc, "number", where, 1, 9, base.disc_number) || archives == nullptr)
            break;
        if (!archives->is_array()) {
            r.fail(where + ".archives", "not an array");
            break;
        }
        for (std::size_t a = 0; a < archives->size() && r.reason.empty(); ++a) {
            const std::string at = where + ".archives[" + std::to_string(a) + "]";
            const json& archive = (*archives)[a];
            std::string letter;
            if (!archive.is_object()) {
                r.fail(at, "not an object");
                break;
            }
            const json* list = r.member(archive, "pictures", at);
            if (!r.text(archive, "family", at, letter) ||
                !r.text(archive, "name", at, base.family) ||
                !r.text(archive, "archive", at, base.archive) || list == nullptr)
                break;
            // The length is tested before the first character is used. The letter must be known
            // here because read_picture works out the expected file name from it.
            if (letter.size() != 1 || find_command(letter[0]) == nullptr) {
                r.fail(at + ".family", "no family's letter");
                break;
            }
            base.letter = letter[0];
            if (!list->is_array()) {
                r.fail(at + ".pictures", "not an array");
                break;
            }
            for (std::size_t p = 0; p < list->size(); ++p) {
                EarlierPicture picture = base;
                const std::string pat = at + ".pictures[" + std::to_string(p) + "]";
                // A false return has left its reason in r, which also ends the two loops around
                // this one.
                if (!read_picture(r, (*list)[p], pat, picture)) break;
                if (picture.files.picture) pictures.push_back(std::move(picture));
            }
        }
    }
    if (!r.reason.empty()) {
        result.reason = r.reason;
        return result;
    }
    // A name recorded twice is kept once, as first recorded.
    std::set<std::string> seen;
    for (EarlierPicture& p : pictures) {
        if (seen.insert(p.picture.output).second) result.pictures.push_back(std::move(p));
    }
    return result;
}

}  // namespace vmx::art
