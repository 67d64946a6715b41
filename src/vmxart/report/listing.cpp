#include "vmxart/report/listing.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/files.hpp"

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

std::uint64_t DiscListing::damaged_count() const {
    std::uint64_t n = 0;
    for (const ListedArchive& a : archives) {
        for (const ListedPicture& p : a.pictures) n += p.damaged ? 1u : 0u;
        n += a.damage ? 1u : 0u;
    }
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

std::string family_list(const std::string& letters) {
    std::string out;
    for (char letter : letters) {
        if (!out.empty()) out += ", ";
        out += letter;
    }
    return out;
}

std::string listing_text(const std::vector<DiscListing>& discs) {
    std::string out;
    char line[512];
    for (const DiscListing& disc : discs) {
        if (!disc.error.empty()) {
            out += disc.disc + ": " + disc.error + "\n\n";
            continue;
        }
        out += "disc " + std::to_string(disc.number) + ": " + disc.disc + "\n";
        for (const ListedArchive& a : disc.archives) {
            std::snprintf(line, sizeof line, "  %c %-10s  ", a.letter, a.family.c_str());
            out += line + host_form(a.archive) + "\n";
            if (!a.pictures.empty())
                out += "      NO  SIZE       COLOURS              OFFSET  OUTPUT\n";
            for (const ListedPicture& p : a.pictures) {
                char size[32];
                std::snprintf(size, sizeof size, "%dx%d", p.width, p.height);
                std::snprintf(line, sizeof line, "    %4d  %-9s  %-13s  %12llu  ", p.number, size,
                              colour_kind(p.direct), static_cast<unsigned long long>(p.offset));
                out += line + p.output + (p.damaged ? "  (damaged)\n" : "\n");
            }
            if (a.damage && a.damage->number > 0) {
                std::snprintf(line, sizeof line, "    damaged at offset %llu, picture %d",
                              static_cast<unsigned long long>(a.damage->offset), a.damage->number);
                out += line + (": " + a.damage->message) + "\n";
            } else if (a.damage) {
                out += "    " + a.damage->message + "\n";
            }
            out += "    " + plural(a.pictures.size(), "picture", "pictures") + ", " +
                   plural(a.placeholders, "placeholder", "placeholders") + "\n";
        }
        for (const std::string& e : disc.errors) out += "  " + e + "\n";
        if (!disc.missing.empty()) out += "  no " + family_list(disc.missing) + " on this disc\n";
        out += "  total: " + plural(disc.picture_count(), "picture", "pictures") + ", " +
               plural(disc.placeholder_count(), "placeholder", "placeholders") + ", " +
               std::to_string(disc.damaged_count()) + " damaged\n\n";
    }
    if (!out.empty()) out.pop_back();  // no blank line after the last disc
    return out;
}

std::string host_form(std::string slashed) {
    for (char& c : slashed) {
        if (c == '/') c = host::kSeparator;
    }
    return slashed;
}

nlohmann::json picture_json(const ListedPicture& p) {
    return {{"number", p.number},  {"width", p.width},
            {"height", p.height},  {"colour", p.direct ? "direct15" : "palette8"},
            {"offset", p.offset},  {"output", p.output},
            {"damaged", p.damaged}};
}

nlohmann::json listing_document(const std::vector<DiscListing>& discs) {
    using nlohmann::json;
    json all = json::array();
    for (const DiscListing& disc : discs) {
        json d;
        d["disc"] = disc.disc;
        if (!disc.error.empty()) {
            d["error"] = disc.error;
            all.push_back(std::move(d));
            continue;
        }
        d["number"] = disc.number;
        json archives = json::array();
        for (const ListedArchive& a : disc.archives) {
            json pictures = json::array();
            for (const ListedPicture& p : a.pictures) pictures.push_back(picture_json(p));
            json entry = {{"family", std::string(1, a.letter)},
                          {"name", a.family},
                          {"archive", a.archive},
                          {"placeholders", a.placeholders},
                          {"pictures", std::move(pictures)}};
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

std::string json_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string listing_json(const std::vector<DiscListing>& discs) {
    return json_text(listing_document(discs));
}

}  // namespace vmx::art
