// What a run of vmxart found and did: per disc, per archive, every picture, the damage met, the
// files written and the families a disc does not have. list prints it as a table for people and
// as one JSON document for programs; extract prints its errors and summary from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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
    ArchiveDamage() = default;
    ArchiveDamage(int at_number, std::uint64_t at_offset, std::string why)
        : number(at_number), offset(at_offset), message(std::move(why)) {}

    int number = 0;  // the picture number where it stopped; 0 when not known
    std::uint64_t offset = 0;
    std::string message;
    // A walk that lost a record's start for good: the bytes from offset to the end not read.
    std::optional<std::uint64_t> unread;
};

// A stretch of the archive the walk went past and read on after: a record of known length that
// met an unreadable sector (its picture is listed, damaged), records of known length of which
// no byte could be read (no picture of theirs is listed), or a lost record header, after which
// the walk went on at the next record its family's rules found.
struct PassedRegion {
    std::uint64_t offset = 0;  // the record's start
    std::uint64_t end = 0;     // where the walk went on, or the archive's end
    int picture = 0;           // the damaged picture, the first lost one, or the number the
                               // lost record took
    bool header_lost = false;  // the pictures after it are numbered from the records found
    std::optional<std::uint64_t> unreadable;  // the first byte that could not be read
    std::string message;
    int last_picture = 0;  // records that could not be read at all: the last of their pictures

    // Told on a line of its own, not with a picture: no picture of it was written.
    bool own_line() const { return header_lost || last_picture > 0; }
};

struct ListedArchive {
    char letter = '?';
    std::string family;   // English name
    std::string archive;  // on the disc, such as "velmor1/wpall2.all"
    std::uint64_t placeholders = 0;
    std::vector<ListedPicture> pictures;
    std::optional<ArchiveDamage> damage;
    std::vector<PassedRegion> passed;  // in archive order

    // The archive's own damage, besides its damaged pictures: what stopped it, each lost header.
    std::uint64_t damage_count() const;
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

// A disc's totals as the documents give them.
struct DiscTotals {
    std::uint64_t pictures = 0;
    std::uint64_t placeholders = 0;
    std::uint64_t damaged = 0;
};

struct FileRecord {
    std::string name;  // below the output directory, such as "disc1/Vmxec01.png"
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool operator==(const FileRecord&) const = default;
};

// What one picture left in the output directory.
struct PictureFiles {
    std::optional<FileRecord> picture;  // none when it could not be written
    std::vector<FileRecord> palettes;   // the --palette files, in the order asked for
    bool earlier = false;               // kept from the manifest of an earlier run
    std::string record_sha256 = {};     // of the picture's record on the disc; "" when unknown
};

// The options of an extraction that shape its files, and the program that made them: insert
// takes back only files it knows how to read.
struct RunSettings {
    bool aspect = false;
    bool compact = false;  // --compact: the same pixels, the smallest PNG files
    std::string format;    // "png" or "bmp"
    std::string version;
};

// A path of the listing ("velmor1/wpall2.all") with the host's separator, for the messages:
// "velmor1\\wpall2.all" on Windows.
std::string host_form(std::string slashed);

// "d, s, v, m": the families' letters as the summary and the table name them.
std::string family_list(const std::string& letters);

std::string listing_text(const std::vector<DiscListing>& discs);
// The version of the JSON document's schema (its "schema" field); the manual page gives it.
inline constexpr int kJsonSchema = 1;
// The manifest's schema: list's with each picture's record digest and the run's settings.
inline constexpr int kManifestSchema = 2;
// Paths that are not UTF-8 have their bad bytes replaced by U+FFFD. Paths on the disc and below
// the output directory are written with "/" on every host.
std::string listing_json(const std::vector<DiscListing>& discs);

// The objects of that document, each defined here only, for listing_json and for the manifest
// that extract writes in the same schema with more members. Each object's elements are written
// by the function it is given, so that a document is never held whole.
class JsonWriter;
// A picture; with files (the manifest's record of them), also whether it is an earlier run's and
// the files it left.
void write_picture_json(JsonWriter& json, const ListedPicture& picture, const PictureFiles* files);
// An archive's fields but its pictures, which pictures writes.
void write_archive_json(JsonWriter& json, const ListedArchive& archive,
                        const std::function<void()>& pictures);
// A disc's fields but its archives, which archives writes; or, for a disc not read, its error.
void write_disc_json(JsonWriter& json, const DiscListing& disc, const DiscTotals& totals,
                     const std::function<void()>& archives);
// The document around the discs, which discs writes; the manifest's has the run's report and
// settings too.
void write_document_json(JsonWriter& json, const std::function<void()>& discs,
                         const std::vector<std::string>* report,
                         const RunSettings* settings = nullptr);

}  // namespace vmx::art
