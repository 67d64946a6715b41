// The manifest an earlier run left: read by vmxart before it writes the next one. Whatever it
// reads must name files of the disc folders only, and the page and the manifest written from it
// must read back with every picture. The manifest's writer is held to the JSON library's print:
// the manifest it writes, and the input itself as a string, come out as the library has them.
// The reader walks the text where it lies; what it reads is held to a reader over the library's
// tree of the whole document, the form it had before, which accepts and refuses the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <sanitizer/common_interface_defs.h>
#include <nlohmann/json.hpp>

#include "convert/commands.hpp"
#include "run_record.hpp"
#include "vmxart/report/json_writer.hpp"
#include "vmxart/report/manifest.hpp"

namespace {

// The summary goes to the sanitizer runtime before the abort, since abort itself carries no text.
// Being noreturn, it lets a check stand as a plain if: the code after one may rely on the
// condition having held.
[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

// Tells whether name is a file directly in the folder of that disc. For disc 2, "disc2/a.png"
// passes, while "disc1/a.png" and "disc2/x/a.png" fail. Two dots in a row are refused wherever
// they stand, so "disc2/a..png" fails as well.
bool in_disc_folder(const std::string& name, int disc_number) {
    const std::string folder = "disc" + std::to_string(disc_number) + "/";
    // rfind from position 0 can match only at the front, which makes it a prefix test. The search
    // for a further slash starts behind the folder's own.
    return name.rfind(folder, 0) == 0 && name.find('/', folder.size()) == std::string::npos &&
           name.find("..") == std::string::npos;
}

namespace dom {

using nlohmann::json;

// vmxart's manifests nest nine deep; more is no manifest of ours, and the JSON library's
// recursion stays bounded.
constexpr int kMaxNesting = 16;

// Counts open brackets in one pass without recursion, so that it can run before the parser does.
// It does not pair brackets by kind or ask for them to be closed: text wrong in that way passes
// here and is refused by json::parse as not JSON.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and the brackets behind it stay uncounted. A backslash at the
            // very end only moves i past the size, which ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 16, sixteen brackets open at once are accepted and the seventeenth
            // is refused.
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// ASCII letters and digits, underscore and hyphen. Dot, slash and backslash are left out, so a
// stem made of these cannot lead out of its folder.
bool is_stem_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// "disc<N>/<stem>.<extension>" with one of the extensions given: the stem, or "" when the name
// is anything else.
std::string strip_disc_folder_and_extension(const std::string& name, int disc_number,
                                            std::initializer_list<const char*> extensions) {
    // For disc 2 and the extensions png and bmp, "disc2/ab_1.png" leaves the rest "ab_1.png",
    // whose dot is at 4, and gives "ab_1".
    const std::string folder = "disc" + std::to_string(disc_number) + "/";
    if (name.compare(0, folder.size(), folder) != 0) return "";
    const std::string rest = name.substr(folder.size());
    // The first dot ends the stem, so "a.b.png" has the extension "b.png" and is refused. The
    // dot's position is also the stem's length: 0 is an empty stem, and 64 is the longest
    // accepted.
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 64) return "";
    const std::string stem = rest.substr(0, dot);
    // This also refuses a subfolder, since a slash in front of the dot would be part of the stem.
    if (!std::all_of(stem.begin(), stem.end(), is_stem_char)) return "";
    for (const char* ext : extensions) {
        // The comparison is exact and minds case: "PNG" does not pass for "png".
        if (rest.substr(dot + 1) == ext) return stem;
    }
    return "";
}

// Reads fields and keeps the first reason for giving up.
class Reader {
  public:
    // Returns false in every case, so that a caller can report and give up in one return
    // statement. Later failures leave the first reason as it is.
    bool fail(const std::string& where, const std::string& what) {
        if (reason.empty()) reason = where + ": " + what;
        return false;
    }
    // The pointer leads into the document and is good only as long as that lives. Callers make
    // sure beforehand that the value is an object.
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
        // The type is tested first, so a negative number, a fraction or a string is refused before
        // get could convert it. Both bounds are inclusive. The cast to Int below checks nothing,
        // so a caller's high must fit the type of out.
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
    // Fields are filled one after the other, so out may be half filled when this returns false.
    // Callers therefore read into a local record and keep it only on success.
    bool file(const json& v, const std::string& where, vmx::art::FileRecord& out) {
        if (!v.is_object()) return fail(where, "not an object");
        if (!text(v, "name", where, out.name) || !text(v, "sha256", where, out.sha256) ||
            !number(v, "size", where, 0, UINT64_MAX, out.size))
            return false;
        const bool hex = out.sha256.size() == 64 &&
                         std::all_of(out.sha256.begin(), out.sha256.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        return hex || fail(where + ".sha256", "not 64 lowercase hexadecimal digits");
    }

    // Empty as long as nothing has failed. The loops of dom_parse_manifest test it to know when to
    // stop.
    std::string reason;
};

// One picture object; false only when the manifest is to be given up. A picture that was not
// written leaves picture.files.picture unset.
bool read_picture(Reader& r, const json& p, const std::string& where,
                  vmx::art::EarlierPicture& out) {
    if (!p.is_object()) return r.fail(where, "not an object");
    // The caller hands in out with the disc number and the family's letter already set; the checks
    // of the output name below depend on both.
    vmx::art::ListedPicture& listed = out.picture;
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
    const std::string stem =
        strip_disc_folder_and_extension(listed.output, out.disc_number, {"png", "bmp"});
    if (stem.empty())
        return r.fail(where + ".output", "not a picture file of the folder of disc " +
                                             std::to_string(out.disc_number));
    // Only the name vmxart gives this picture: no other picture's file, and no name the host
    // takes for a device (CON.png on Windows).
    if (stem != vmx::output_stem(*vmx::find_command(out.letter), out.disc_number, listed.number))
        return r.fail(where + ".output",
                      "not the file of picture " + std::to_string(listed.number));
    // The digest is optional, but one that is present must be well formed. A value that is no
    // string becomes "" and fails the length test, so it is refused with the same reason as a
    // wrong digest.
    if (const auto record = p.find("record_sha256"); record != p.end()) {
        const std::string digest = record->is_string() ? record->get<std::string>() : "";
        const bool hex =
            digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
        if (!hex) return r.fail(where + ".record_sha256", "not 64 lowercase hexadecimal digits");
        out.files.record_sha256 = digest;
    }
    // Without a file the picture is still a valid entry, and every check above has applied to it.
    // The caller leaves it out of the result because files.picture is unset.
    const auto file = p.find("file");
    if (file == p.end()) return true;
    vmx::art::FileRecord record;
    if (!r.file(*file, where + ".file", record)) return false;
    // The output's folder, stem and extension have been checked by now, so equality carries those
    // checks over to the recorded file name.
    if (record.name != listed.output) return r.fail(where + ".file.name", "not the output");
    out.files.picture = record;
    const auto palettes = p.find("palettes");
    if (palettes == p.end()) return true;
    if (!palettes->is_array()) return r.fail(where + ".palettes", "not an array");
    for (std::size_t i = 0; i < palettes->size(); ++i) {
        const std::string at = where + ".palettes[" + std::to_string(i) + "]";
        vmx::art::FileRecord palette;
        if (!r.file((*palettes)[i], at, palette)) return false;
        // For the output "disc1/x.png" this takes "disc1/x.act" but not "disc1/y.act". A malformed
        // name gives "", which cannot equal the stem, known here not to be empty.
        if (strip_disc_folder_and_extension(palette.name, out.disc_number, {"act", "gpl", "pal"}) !=
            stem)
            return r.fail(at + ".name", "not a palette file of the picture");
        out.files.palettes.push_back(std::move(palette));
    }
    return true;
}

// The order of the checks and the wording of the reasons are part of what is compared: the fuzz
// target wants the same reason from parse_manifest, so a change to either must be made in both
// readers.
vmx::art::ManifestRead dom_parse_manifest(std::string_view text) {
    vmx::art::ManifestRead result;
    if (text.size() > vmx::art::kMaxManifestBytes) {
        result.reason = "larger than any manifest vmxart writes";
        return result;
    }
    if (!nesting_within(text, kMaxNesting)) {
        result.reason = "nested deeper than a manifest";
        return result;
    }
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        result.reason = "not JSON";
        return result;
    }
    Reader r;
    // When the member is missing, r holds a reason of its own, but the fixed text below is what
    // gets returned.
    const json* discs = doc.is_object() ? r.member(doc, "discs", "") : nullptr;
    if (discs == nullptr || !discs->is_array()) {
        result.reason = "no list of discs";
        return result;
    }
    // A schema that is missing, of another type or 1000 and above is ignored and does not refuse
    // the manifest. The bound also keeps the cast to int in range.
    if (const auto schema = doc.find("schema");
        schema != doc.end() && schema->is_number_unsigned() && schema->get<std::uint64_t>() < 1000)
        result.schema = static_cast<int>(schema->get<std::uint64_t>());
    // A run that is missing or no object leaves the settings unset. Once it is an object, though,
    // all four fields must be there and of the right type, or the whole manifest is refused.
    if (const auto run = doc.find("run"); run != doc.end() && run->is_object()) {
        vmx::art::RunSettings settings;
        if (!r.flag(*run, "aspect", "run", settings.aspect) ||
            !r.flag(*run, "compact", "run", settings.compact) ||
            !r.text(*run, "format", "run", settings.format) ||
            !r.text(*run, "version", "run", settings.version)) {
            result.reason = r.reason;
            return result;
        }
        result.settings = settings;
    }
    std::vector<vmx::art::EarlierPicture> pictures;
    for (std::size_t d = 0; d < discs->size() && r.reason.empty(); ++d) {
        const std::string where = "discs[" + std::to_string(d) + "]";
        const json& disc = (*discs)[d];
        if (!disc.is_object()) {
            r.fail(where, "not an object");
            break;
        }
        // This comes before any field is asked for, so a disc with an error needs neither a name
        // nor archives.
        if (disc.contains("error")) continue;  // a disc that was not read
        vmx::art::EarlierPicture base;
        // Looked up before the other fields, though tested last: as the first reason is kept, a
        // disc lacking both "archives" and "disc" is reported for its archives. The pictures of an
        // archive are handled likewise.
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
            // read_picture dereferences find_command for this letter without a test of its own, so
            // an unknown letter has to stop here.
            if (letter.size() != 1 || vmx::find_command(letter[0]) == nullptr) {
                r.fail(at + ".family", "no family's letter");
                break;
            }
            base.letter = letter[0];
            if (!list->is_array()) {
                r.fail(at + ".pictures", "not an array");
                break;
            }
            // A failed picture leaves only this loop; the reason it set then ends the two outer
            // ones.
            for (std::size_t p = 0; p < list->size(); ++p) {
                // Each picture starts as a fresh copy of base, so no digest or palette of the one
                // before carries over.
                vmx::art::EarlierPicture picture = base;
                const std::string pat = at + ".pictures[" + std::to_string(p) + "]";
                if (!read_picture(r, (*list)[p], pat, picture)) break;
                if (picture.files.picture) pictures.push_back(std::move(picture));
            }
        }
    }
    // One fault anywhere refuses the whole manifest: the pictures gathered so far are dropped, not
    // returned with the reason.
    if (!r.reason.empty()) {
        result.reason = r.reason;
        return result;
    }
    // A name recorded twice is kept once, as first recorded.
    std::set<std::string> seen;
    for (vmx::art::EarlierPicture& p : pictures) {
        // The key is the output name with its extension, so "disc1/x.png" and "disc1/x.bmp" are
        // both kept.
        if (seen.insert(p.picture.output).second) result.pictures.push_back(std::move(p));
    }
    return result;
}

}  // namespace dom

// The tuple holds references into p, not copies, so it must not outlive the picture. A field left
// out here would go uncompared between the two readers.
auto fields_of(const vmx::art::EarlierPicture& p) {
    const vmx::art::ListedPicture& l = p.picture;
    return std::tie(p.disc_number, p.disc, p.letter, p.family, p.archive, l.number, l.width,
                    l.height, l.direct, l.offset, l.output, l.damaged, p.files.picture,
                    p.files.palettes, p.files.record_sha256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size <= 4096) {
        std::string quoted;
        vmx::art::append_json_string(quoted, text);
        // The replace handler puts the replacement character where the input is not valid UTF-8;
        // the default handler would throw. Other characters beyond ASCII are printed as they are,
        // not as escapes.
        if (quoted != nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            finding("a string quoted unlike the JSON library");
    }
    const vmx::art::ManifestRead read = vmx::art::parse_manifest(text);
    const vmx::art::ManifestRead tree = dom::dom_parse_manifest(text);
    // Both reasons are empty when both readers accept, so this one comparison covers acceptance as
    // well as the wording of a refusal.
    if (read.reason != tree.reason)
        finding("read unlike the tree: \"" + read.reason + "\" against \"" + tree.reason + "\"");
    // Must come before the loop over the pictures, which uses one index for both lists.
    if (read.pictures.size() != tree.pictures.size()) finding("a picture count unlike the tree's");
    if (read.schema != tree.schema) finding("a schema unlike the tree's");
    // The leading flag tells settings that are absent from settings present with false flags and
    // empty strings.
    const auto settings_of = [](const vmx::art::ManifestRead& m) {
        return m.settings ? std::make_tuple(true, m.settings->aspect, m.settings->compact,
                                            m.settings->format, m.settings->version)
                          : std::make_tuple(false, false, false, std::string(), std::string());
    };
    if (settings_of(read) != settings_of(tree)) finding("run settings unlike the tree's");
    for (std::size_t i = 0; i < read.pictures.size(); ++i) {
        if (fields_of(read.pictures[i]) != fields_of(tree.pictures[i]))
            finding("a picture read unlike the tree: " + read.pictures[i].picture.output);
    }
    if (!read.reason.empty()) {
        if (!read.pictures.empty()) finding("pictures kept from a manifest given up");
        return 0;
    }
    for (const vmx::art::EarlierPicture& p : read.pictures) {
        if (!p.files.picture || !in_disc_folder(p.files.picture->name, p.disc_number))
            finding("a picture outside its disc folder: " + p.picture.output);
        for (const vmx::art::FileRecord& f : p.files.palettes) {
            if (!in_disc_folder(f.name, p.disc_number))
                finding("a palette file outside its disc folder: " + f.name);
        }
    }
    // Only the earlier pictures are filled in, so what the page and the manifest show of them
    // comes from the input. The disc, family and archive texts are free strings there, which is
    // why the page is searched for a script tag.
    vmx::art::RunRecord run;
    run.earlier = read.pictures;
    const std::string page = vmx::art::gallery_html(run);
    if (page.find("<script") != std::string::npos) finding("a script on the page");
    const std::string manifest = vmx::art::manifest_json(run);
    // The library's default object type keeps its keys sorted, so the writer has to put out its
    // keys in that order too, with an indent of two and one line end at the close.
    if (manifest != nlohmann::json::parse(manifest).dump(2) + "\n")
        finding("the manifest is laid out unlike the JSON library's print");
    const vmx::art::ManifestRead again = vmx::art::parse_manifest(manifest);
    if (!again.reason.empty()) finding("the written manifest does not read back: " + again.reason);
    // The pictures read have distinct output names, so dropping repeated names on the second read
    // cannot account for a smaller count.
    if (again.pictures.size() != read.pictures.size())
        finding("the written manifest lost pictures");
    return 0;
}
