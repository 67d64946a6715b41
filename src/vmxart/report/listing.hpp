// What a run of vmxart found and did: per disc, per archive, every picture, the damage met, the
// files written and the families a disc does not have. list prints it as a table for people and
// as one JSON document for programs; extract prints its errors and summary from it.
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
    bool written = false;      // extract: the file is complete under its name
    std::string error;         // extract: why it was not written
};

// Damage the converter could not go past, or the reason an archive the disc names gave no
// picture; the pictures before it are listed.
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
    std::string error;    // the disc could not be read at all
    std::string missing;  // letters of the families asked for that the disc does not have
    std::vector<std::string> errors;  // damage that hides several archives, or all
    // extract: where its files go, and why it stopped writing them when it did.
    std::string output_dir;
    std::string stopped;

    std::uint64_t picture_count() const;
    std::uint64_t placeholder_count() const;
    // Damaged pictures, archives with damage and the disc's errors.
    std::uint64_t damaged_count() const;
};

// A path of the listing ("velmor1/wpall2.all") with the host's separator, for the messages:
// "velmor1\\wpall2.all" on Windows.
std::string host_form(std::string slashed);

// "d, s, v, m": the families' letters as the summary and the table name them.
std::string family_list(const std::string& letters);

std::string listing_text(const std::vector<DiscListing>& discs);
// The version of the JSON document's schema (its "schema" field); the manual page gives it.
inline constexpr int kJsonSchema = 1;
// Paths that are not UTF-8 have their bad bytes replaced by U+FFFD. Paths on the disc and below
// the output directory are written with "/" on every host.
std::string listing_json(const std::vector<DiscListing>& discs);
// The document listing_json prints, and one picture's object in it, for the manifest that
// extract writes in the same schema.
nlohmann::json listing_document(const std::vector<DiscListing>& discs);
nlohmann::json picture_json(const ListedPicture& picture);
// How listing_json prints a document.
std::string json_text(const nlohmann::json& document);

}  // namespace vmx::art
