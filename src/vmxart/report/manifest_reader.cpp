// The bounded reader of an earlier run's manifest. The text is checked to be JSON by the JSON
// library's streaming parser, which keeps nothing of it; then each value is found where it lies
// in the text, and only the scalars the reader takes are made into values. An object of the DOM
// costs many times its text, so a manifest is never held as one.
#include "vmxart/report/manifest.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "convert/commands.hpp"

namespace vmx::art {

namespace {

using nlohmann::json;

// vmxart's manifests nest nine deep; more is no manifest of ours, and the JSON library's
// recursion stays bounded.
constexpr int kMaxNesting = 16;

bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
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

// Takes every event and keeps none: whether the text is JSON, at no cost in memory.
struct JsonCheck : nlohmann::json_sax<json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// A value where it lies in text that is known to be JSON: its first byte and one past its last.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Walks JSON text already checked, so that every value is well formed and ends where it should.
class Text {
  public:
    explicit Text(std::string_view text) : t_(text) {}

    std::size_t skip_space(std::size_t i) const {
        while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r'))
            ++i;
        return i;
    }

    // The document's one value, after the byte order mark the JSON library passes over.
    Span root() const {
        std::size_t i = t_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        i = skip_space(i);
        return {i, value_end(i)};
    }

    char kind(Span v) const { return t_[v.begin]; }
    bool is_object(Span v) const { return kind(v) == '{'; }
    bool is_array(Span v) const { return kind(v) == '['; }

    // A scalar as the JSON library reads it; a container as an empty one of its kind, for the
    // checks of its type only.
    json scalar(Span v) const {
        if (is_object(v)) return json::object();
        if (is_array(v)) return json::array();
        return json::parse(t_.substr(v.begin, v.end - v.begin));
    }

    // Calls visit(element) for each element of an array until it returns false.
    template <typename Visit>
    void elements(Span array, const Visit& visit) const {
        std::size_t i = skip_space(array.begin + 1);
        if (t_[i] == ']') return;
        for (;;) {
            const Span element{i, value_end(i)};
            if (!visit(element)) return;
            i = skip_space(element.end);
            if (t_[i] == ']') return;
            i = skip_space(i + 1);
        }
    }

    // The values of the keys asked for, as the JSON library keeps them: the last of a key given
    // twice.
    template <std::size_t N>
    std::array<std::optional<Span>, N> members(Span object,
                                               const std::array<std::string_view, N>& keys) const {
        std::array<std::optional<Span>, N> found;
        std::size_t i = skip_space(object.begin + 1);
        if (t_[i] == '}') return found;
        for (;;) {
            const std::size_t key_end = string_end(i);
            const std::string_view key = t_.substr(i, key_end - i);
            i = skip_space(skip_space(key_end) + 1);
            const Span value{i, value_end(i)};
            for (std::size_t k = 0; k < N; ++k) {
                if (key_is(key, keys[k])) found[k] = value;
            }
            i = skip_space(value.end);
            if (t_[i] == '}') return found;
            i = skip_space(i + 1);
        }
    }

  private:
    // i at a string's opening quote: one past its closing quote.
    std::size_t string_end(std::size_t i) const {
        for (++i; t_[i] != '"'; ++i) {
            if (t_[i] == '\\') ++i;
        }
        return i + 1;
    }

    std::size_t value_end(std::size_t i) const {
        const char first = t_[i];
        if (first == '"') return string_end(i);
        if (first != '{' && first != '[') {
            while (i < t_.size() &&
                   std::string_view(",]} \t\r\n").find(t_[i]) == std::string_view::npos)
                ++i;
            return i;
        }
        int depth = 0;
        for (;;) {
            const char c = t_[i];
            if (c == '"') {
                i = string_end(i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
    }

    // Whether a key as written (quoted, perhaps with escapes) is that name.
    static bool key_is(std::string_view quoted, std::string_view name) {
        if (quoted.size() == name.size() + 2 && quoted.substr(1, name.size()) == name) return true;
        // An escape stands for one character in at most six bytes.
        if (quoted.find('\\') == std::string_view::npos || quoted.size() > 6 * name.size() + 2)
            return false;
        return json::parse(quoted).get<std::string>() == name;
    }

    std::string_view t_;
};

bool is_stem_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// "disc<N>/<stem>.<extension>" with one of the extensions given: the stem, or "" when the name
// is anything else.
std::string strip_disc_folder_and_extension(const std::string& name, int disc_number,
                                            std::initializer_list<const char*> extensions) {
    const std::string folder = "disc" + std::to_string(disc_number) + "/";
    if (name.compare(0, folder.size(), folder) != 0) return "";
    const std::string rest = name.substr(folder.size());
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 64) return "";
    const std::string stem = rest.substr(0, dot);
    if (!std::all_of(stem.begin(), stem.end(), is_stem_char)) return "";
    for (const char* ext : extensions) {
        if (rest.substr(dot + 1) == ext) return stem;
    }
    return "";
}

bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads fields and keeps the first reason for giving up.
class Reader {
  public:
    explicit Reader(const Text& text) : t(text) {}

    bool fail(const std::string& where, const std::string& what) {
        if (reason.empty()) reason = where + ": " + what;
        return false;
    }
    const Span* member(const std::optional<Span>& found, const char* key,
                       const std::string& where) {
        if (!found) {
            fail(where + "." + key, "missing");
            return nullptr;
        }
        return &*found;
    }
    bool text(const std::optional<Span>& found, const char* key, const std::string& where,
              std::string& out) {
        const Span* v = member(found, key, where);
        if (v == nullptr) return false;
        if (t.kind(*v) != '"') return fail(where + "." + key, "not a string");
        out = t.scalar(*v).get<std::string>();
        return true;
    }
    template <typename Int>
    bool number(const std::optional<Span>& found, const char* key, const std::string& where,
                std::uint64_t low, std::uint64_t high, Int& out) {
        const Span* v = member(found, key, where);
        if (v == nullptr) return false;
        // Digits and signs only: a string or a container is no number, and costs no copy.
        const char first = t.kind(*v);
        const json value = first == '-' || (first >= '0' && first <= '9') ? t.scalar(*v) : json();
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() < low ||
            value.get<std::uint64_t>() > high) {
            return fail(where + "." + key,
                        "not a number from " + std::to_string(low) + " to " + std::to_string(high));
        }
        out = static_cast<Int>(value.get<std::uint64_t>());
        return true;
    }
    bool flag(const std::optional<Span>& found, const char* key, const std::string& where,
              bool& out) {
        const Span* v = member(found, key, where);
        if (v == nullptr) return false;
        const char first = t.kind(*v);
        if (first != 't' && first != 'f') return fail(where + "." + key, "not true or false");
        out = first == 't';
        return true;
    }
    bool file(Span v, const std::string& where, FileRecord& out) {
        if (!t.is_object(v)) return fail(where, "not an object");
        const auto [name, sha256, size] =
            t.members(v, std::array<std::string_view, 3>{"name", "sha256", "size"});
        if (!text(name, "name", where, out.name) || !text(sha256, "sha256", where, out.sha256) ||
            !number(size, "size", where, 0, UINT64_MAX, out.size))
            return false;
        return is_digest(out.sha256) ||
               fail(where + ".sha256", "not 64 lowercase hexadecimal digits");
    }

    const Text& t;
    std::string reason;
};

// One picture object; false only when the manifest is to be given up. A picture that was not
// written leaves picture.files.picture unset.
bool read_picture(Reader& r, Span p, const std::string& where, EarlierPicture& out) {
    if (!r.t.is_object(p)) return r.fail(where, "not an object");
    const auto [number, width, height, offset, colour_at, output, damaged, file, palettes,
                record_at] =
        r.t.members(p, std::array<std::string_view, 10>{"number", "width", "height", "offset",
                                                        "colour", "output", "damaged", "file",
                                                        "palettes", "record_sha256"});
    ListedPicture& listed = out.picture;
    std::string colour;
    if (!r.number(number, "number", where, 1, 65535, listed.number) ||
        !r.number(width, "width", where, 1, 65535, listed.width) ||
        !r.number(height, "height", where, 1, 65535, listed.height) ||
        !r.number(offset, "offset", where, 0, UINT64_MAX, listed.offset) ||
        !r.text(colour_at, "colour", where, colour) ||
        !r.text(output, "output", where, listed.output) ||
        !r.flag(damaged, "damaged", where, listed.damaged))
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
    if (stem != output_stem(*find_command(out.letter), out.disc_number, listed.number))
        return r.fail(where + ".output",
                      "not the file of picture " + std::to_string(listed.number));
    if (record_at) {
        const std::string digest =
            r.t.kind(*record_at) == '"' ? r.t.scalar(*record_at).get<std::string>() : "";
        if (!is_digest(digest))
            return r.fail(where + ".record_sha256", "not 64 lowercase hexadecimal digits");
        out.files.record_sha256 = digest;
    }
    if (!file) return true;
    FileRecord record;
    if (!r.file(*file, where + ".file", record)) return false;
    if (record.name != listed.output) return r.fail(where + ".file.name", "not the output");
    out.files.picture = record;
    if (!palettes) return true;
    if (!r.t.is_array(*palettes)) return r.fail(where + ".palettes", "not an array");
    std::size_t i = 0;
    bool read = true;
    r.t.elements(*palettes, [&](Span element) {
        const std::string at = where + ".palettes[" + std::to_string(i++) + "]";
        FileRecord palette;
        if (!r.file(element, at, palette)) return read = false;
        if (strip_disc_folder_and_extension(palette.name, out.disc_number, {"act", "gpl", "pal"}) !=
            stem)
            return read = r.fail(at + ".name", "not a palette file of the picture");
        out.files.palettes.push_back(std::move(palette));
        return true;
    });
    return read;
}

}  // namespace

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
    JsonCheck check;
    if (!json::sax_parse(text, &check)) {
        result.reason = "not JSON";
        return result;
    }
    const Text t(text);
    Reader r(t);
    const Span doc = t.root();
    const auto [discs, run, schema] =
        t.is_object(doc) ? t.members(doc, std::array<std::string_view, 3>{"discs", "run", "schema"})
                         : std::array<std::optional<Span>, 3>{};
    if (!discs || !t.is_array(*discs)) {
        result.reason = "no list of discs";
        return result;
    }
    if (schema) {
        const char first = t.kind(*schema);
        const json value = first >= '0' && first <= '9' ? t.scalar(*schema) : json();
        if (value.is_number_unsigned() && value.get<std::uint64_t>() < 1000)
            result.schema = static_cast<int>(value.get<std::uint64_t>());
    }
    if (run && t.is_object(*run)) {
        const auto [aspect, compact, format, version] = t.members(
            *run, std::array<std::string_view, 4>{"aspect", "compact", "format", "version"});
        RunSettings settings;
        if (!r.flag(aspect, "aspect", "run", settings.aspect) ||
            !r.flag(compact, "compact", "run", settings.compact) ||
            !r.text(format, "format", "run", settings.format) ||
            !r.text(version, "version", "run", settings.version)) {
            result.reason = r.reason;
            return result;
        }
        result.settings = settings;
    }
    std::vector<EarlierPicture> pictures;
    // What each kept picture repeats of its disc and archive: bounded as the text is.
    std::size_t repeated = 0;
    std::size_t d = 0;
    t.elements(*discs, [&](Span disc) {
        const std::string where = "discs[" + std::to_string(d++) + "]";
        if (!t.is_object(disc)) return r.fail(where, "not an object");
        const auto [error, archives_at, disc_name, disc_number] =
            t.members(disc, std::array<std::string_view, 4>{"error", "archives", "disc", "number"});
        if (error) return true;  // a disc that was not read
        EarlierPicture base;
        const Span* archives = r.member(archives_at, "archives", where);
        if (!r.text(disc_name, "disc", where, base.disc) ||
            !r.number(disc_number, "number", where, 1, 9, base.disc_number) || archives == nullptr)
            return false;
        if (!t.is_array(*archives)) return r.fail(where + ".archives", "not an array");
        std::size_t a = 0;
        t.elements(*archives, [&](Span archive) {
            const std::string at = where + ".archives[" + std::to_string(a++) + "]";
            if (!t.is_object(archive)) return r.fail(at, "not an object");
            const auto [list_at, family, name, archive_name] = t.members(
                archive, std::array<std::string_view, 4>{"pictures", "family", "name", "archive"});
            std::string letter;
            const Span* list = r.member(list_at, "pictures", at);
            if (!r.text(family, "family", at, letter) || !r.text(name, "name", at, base.family) ||
                !r.text(archive_name, "archive", at, base.archive) || list == nullptr)
                return false;
            if (letter.size() != 1 || find_command(letter[0]) == nullptr)
                return r.fail(at + ".family", "no family's letter");
            base.letter = letter[0];
            if (!t.is_array(*list)) return r.fail(at + ".pictures", "not an array");
            std::size_t p = 0;
            t.elements(*list, [&](Span element) {
                EarlierPicture picture = base;
                const std::string pat = at + ".pictures[" + std::to_string(p++) + "]";
                if (!read_picture(r, element, pat, picture)) return false;
                if (!picture.files.picture) return true;
                repeated += picture.disc.size() + picture.family.size() + picture.archive.size();
                if (repeated > kMaxManifestBytes)
                    return r.fail(pat, "more names than any manifest vmxart writes");
                pictures.push_back(std::move(picture));
                return true;
            });
            return r.reason.empty();
        });
        return r.reason.empty();
    });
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
