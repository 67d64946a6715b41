// What vmxart list reports: per disc, per archive, every picture, and the damage met; as a
// table for people and as one JSON document for programs.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vmx::art {

struct ListedPicture {
    int number = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool direct = false;       // 15-bit direct colour; otherwise 8-bit palette
    std::uint64_t offset = 0;  // of the record in its archive
    std::string output;        // relative to the output directory, such as "disc2/Vmxec01.png"
    bool damaged = false;      // cut short or met an unreadable sector
};

// Damage the converter could not go past; the pictures before it are listed.
struct ArchiveDamage {
    int number = 0;  // the picture number where it stopped; 0 when not known
    std::uint64_t offset = 0;
    std::string message;
};

struct ListedArchive {
    char letter = '?';
    std::string family;   // English name
    std::string archive;  // on the disc, such as "velmor1/wpall2.all"
    std::uint64_t placeholders = 0;
    std::vector<ListedPicture> pictures;
    std::optional<ArchiveDamage> damage;
};

struct DiscListing {
    std::string disc;  // as given on the command line
    int number = 0;
    std::vector<ListedArchive> archives;
    std::string error;  // the disc could not be read at all

    std::uint64_t picture_count() const;
    std::uint64_t placeholder_count() const;
    std::uint64_t damaged_count() const;  // damaged pictures and archives with damage
};

std::string listing_text(const std::vector<DiscListing>& discs);
// Paths that are not UTF-8 have their bad bytes replaced by U+FFFD.
std::string listing_json(const std::vector<DiscListing>& discs);
// The document listing_json prints, and one picture's object in it, for the manifest that
// extract writes in the same schema.
nlohmann::json listing_document(const std::vector<DiscListing>& discs);
nlohmann::json picture_json(const ListedPicture& picture);
// How listing_json prints a document.
std::string json_text(const nlohmann::json& document);

}  // namespace vmx::art
