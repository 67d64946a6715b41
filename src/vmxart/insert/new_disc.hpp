// A disc written anew with changed records: every byte of the original copied as it was but the
// records' own, in the kind of the original (a folder as a folder, an image of 2048-byte sectors
// as one, raw frames as raw frames with the EDC and parity of each rewritten sector renewed where
// the original's were right, a cue sheet beside its data), each file unnamed until complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmx::art::insert {

struct RecordChange {
    std::uint64_t offset = 0;  // in the archive
    std::vector<std::uint8_t> bytes;
};

struct ArchiveChanges {
    std::string archive;  // on the disc, with "/": "velmor1/eyecatch.all"
    std::vector<RecordChange> records;
};

// The names the disc takes in out_dir (a folder's name, or the image's files); a reason when the
// disc is of a kind that cannot be written yet.
struct DiscNames {
    std::vector<std::string> names;
    std::string shown;  // the name the summary gives: the folder, the sheet or the image
    std::string reason;
    bool from_chd = false;  // written as a cue sheet and its .bin
};
DiscNames names_of_disc(const std::string& disc);

struct WrittenDisc {
    std::vector<std::string> files;  // every file written, the data before the sheet
    // Each file whose bytes changed: the original, the new one, and whether it holds 2352-byte
    // frames.
    struct Changed {
        std::string original;
        std::string written;
        bool raw_frames = false;
    };
    std::vector<Changed> changed;
    std::uint64_t sectors_renewed = 0;  // raw frames whose EDC and parity were made anew
    std::string reason;                 // empty when written whole
};
// Writes the disc into out_dir (which exists); on failure nothing of it is left there.
WrittenDisc write_new_disc(const std::string& disc, const std::string& out_dir,
                           const std::vector<ArchiveChanges>& changes);

// Removes what write_new_disc wrote.
void remove_written(const WrittenDisc& written);

}  // namespace vmx::art::insert
