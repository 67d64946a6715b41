/*
 * Checks disc images sector by sector, hashes their tracks, and prints the findings as text or
 * JSON before turning them into an exit status. run_verify loads the dat first, then runs
 * check_disc on several discs at once; every disc fills a DiscCheck slot of its own, and the
 * printing afterwards keeps the order of the command line. Inside check_disc the order matters:
 * the cue split changes the image's tracks before they are scanned, and names, CHD hashes, places,
 * dat and repair then build on the scan. A repaired copy goes through check_disc as well and hangs
 * off its original's DiscCheck, so both printers recurse into it.
 */
#include "vmxart/verify/verify.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "digest/track_digests.hpp"
#include "disc/chd_digest.hpp"
#include "disc/iso9660_map.hpp"
#include "disc/raw_image.hpp"
#include "disc/sheets.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/run.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/set/disc_faults.hpp"
#include "vmxart/verify/dat.hpp"
#include "vmxart/verify/frame_scan.hpp"
#include "vmxart/verify/repair.hpp"
#include "vmxart/verify/sector_places.hpp"

namespace vmx::art {

namespace {

// What verify found of one disc, for the text and the JSON.
struct DiscCheck {
    // The path as given on the command line or, for a repaired copy, the path repair_image
    // returned.
    std::string given;
    int number = 0;
    std::string error;  // the image could not be read at all
    std::string kind;   // "2352-byte frames", "2048-byte sectors (user data only)", "CHD"
    // True also for a CHD whose data tracks all have frames of kSectorSize. disc_text then leaves
    // out the sector counts, and the tracks are marked as rebuilt.
    bool user_data_only = false;
    ScanResult scan;
    // Read with the index of scan.faults, so the two must keep the same length and order.
    std::vector<SectorPlace> places;  // by fault: what it lies in
    // Read with the index of scan.tracks; whatever adds or moves a track must do the same here.
    std::vector<std::string> track_names;
    // A CHD's hashes against its header.
    bool chd = false;
    // Hex text, left empty when the header gave no digests. The two overall strings are then both
    // empty and so equal, and it is the raw hash the scan computed that makes chd_holds fail.
    std::string chd_raw_header;
    std::string chd_overall_header;
    std::string chd_overall;
    // Unset when no dat was given, which is not the same as a dat that does not know the disc
    // (kUnknown).
    std::optional<DatVerdict> dat;
    std::optional<RepairOutcome> repair;
    // A pointer because a struct cannot hold itself by value; null when no repaired image was
    // written.
    std::shared_ptr<DiscCheck> repaired;  // the repaired image, verified

    // True for an image that is no CHD, so sound() can ask it of every disc.
    bool chd_holds() const {
        return !chd || (scan.chd_raw_sha1 == chd_raw_header && chd_overall == chd_overall_header);
    }
    // Unchecked sectors do not count against a disc, and neither does a dat that lacks it: of the
    // dat's verdicts, kDiffers alone makes it unsound.
    bool sound() const {
        return error.empty() && scan.faults.empty() && !scan.read_error && chd_holds() &&
               !(dat && dat->kind == DatVerdict::Kind::kDiffers);
    }
};

// Declared ahead because the cue and sheet readers below call it before its definition.
bool read_text_file(const std::string& path, std::string& text);

// All three are hex text, but overall may hold a sentence instead when no digest could be made.
struct ChdHeaderHashes {
    std::string raw_in_header;
    std::string overall_in_header;
    std::string overall;
};

// The SHA-1s a CHD's header keeps, and the overall one of the data as it was read.
ChdHeaderHashes chd_header_hashes(const disc::RawImage& image, const std::string& raw_hex) {
    ChdHeaderHashes out;
    const disc::DataFile data = image.data;
    const disc::chd::ReadAt read = [data](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
        return data->read_at(offset, dst, n);
    };
    const std::optional<disc::chd::HeaderDigests> header = disc::chd::header_digests(read);
    // Without header digests all three strings stay empty, and the image's metadata is not read.
    if (!header) return out;
    out.raw_in_header = digest::hex_of(header->raw);
    out.overall_in_header = digest::hex_of(header->overall);
    // Two hex digits make one byte: "a3f0" gives 0xA3, then 0xF0. The second bound stops at the
    // last whole pair, so short or empty text leaves the remaining bytes zero. std::stoi throws on
    // a pair that does not begin as a number, so raw_hex must be hex.
    disc::chd::Sha1 raw{};
    for (std::size_t i = 0; i < raw.size() && 2 * i + 1 < raw_hex.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(std::stoi(raw_hex.substr(2 * i, 2), nullptr, 16));
    // Takes the raw hash of the data as it was read, not the one in the header, so damaged data
    // shows in the overall hash too. image.chd must be set, which check_disc ensures by calling
    // this for CHDs alone.
    const std::optional<disc::chd::Sha1> overall =
        disc::chd::overall_digest(read, data->size(), image.chd->header().meta_offset, raw);
    // The sentence can equal no hex digest, so chd_holds fails when the metadata is damaged.
    out.overall = overall ? digest::hex_of(*overall) : "not to be had (its metadata is damaged)";
    return out;
}

// Relies on directory_of returning a leading part of path: its length is where the name begins.
std::string file_name_of(const std::string& path) {
    return path.substr(host::directory_of(path).size());
}

// The folder is cut off first, so a dot in a folder's name cannot be taken for the start of the
// extension.
std::string stem_of(const std::string& path) {
    return std::string(host::stem_of(file_name_of(path)));
}

// The names a dat gives the tracks: the data file's own for an image of frames, "<stem>.bin" (or
// "<stem> (Track N).bin" for several) for a CHD and for an ISO's frames rebuilt.
std::vector<std::string> track_names(const disc::RawImage& image, const std::string& given) {
    std::vector<std::string> names;
    // A Nero image's track is its frames alone, as a .bin.
    if (image.kind == disc::RawImage::Kind::kFrames) {
        names.push_back(host::iends_with_ascii(image.data_path, ".nrg")
                            ? stem_of(image.data_path) + ".bin"
                            : file_name_of(image.data_path));
        // One name is enough here: when a cue sheet splits the file into several tracks,
        // check_disc uses the names from split_data_file instead.
        return names;
    }
    const std::string stem = stem_of(given);
    // For "game.chd" a single track is named "game.bin"; with two, they are "game (Track 1).bin"
    // and "game (Track 2).bin".
    for (const disc::RawTrack& t : image.tracks) {
        names.push_back(image.tracks.size() == 1
                            ? stem + ".bin"
                            : stem + " (Track " + std::to_string(t.number) + ").bin");
    }
    return names;
}

std::string describe_kind(const disc::RawImage& image) {
    switch (image.kind) {
        case disc::RawImage::Kind::kUserData:
            return "2048-byte sectors (user data only: no EDC or parity to check)";
        case disc::RawImage::Kind::kChd:
            return "CHD of " + std::to_string(image.tracks.size()) + " track" +
                   (image.tracks.size() == 1 ? "" : "s");
        case disc::RawImage::Kind::kFrames:
            break;
    }
    // Takes the first track as the measure, so the image must have at least one.
    return std::to_string(image.tracks[0].frame_size) + "-byte frames";
}

// The tracks a cue sheet puts in the data track's file, each its own part of the file (a later
// track's pregap its own), as names of their own; nothing when the file holds one track.
std::vector<std::string> split_data_file(const std::string& given, disc::RawImage& image) {
    // Each early return leaves image.tracks as it was opened and gives no names, which tells
    // check_disc to use track_names. The tracks are replaced in the last step, after all of them
    // have passed.
    if (image.kind != disc::RawImage::Kind::kFrames || !host::iends_with_ascii(given, ".cue") ||
        image.tracks[0].frame_size != disc::cd::kFrameBytes) {
        return {};
    }
    std::string text;
    if (!read_text_file(given, text) || text.size() > disc::sheets::kMaxSheetBytes) return {};
    std::vector<disc::sheets::SheetTrack> in_file;
    for (const disc::sheets::SheetTrack& t : disc::sheets::cue_tracks(text)) {
        // Compares the last part of the name alone, without regard to case, so a sheet that puts a
        // folder before the name still matches the opened file.
        if (host::iequal_ascii(file_name_of(host::native_path(t.file)),
                               file_name_of(image.data_path)))
            in_file.push_back(t);
    }
    if (in_file.size() < 2) return {};
    // A copy, taken before image.tracks is replaced: the new tracks derive their frame size and
    // first sector from it.
    const disc::RawTrack data = image.tracks[0];
    const std::uint64_t size = image.data->size();
    const std::uint64_t frame = data.frame_size;
    std::vector<disc::RawTrack> tracks;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < in_file.size(); ++i) {
        // Sheet positions are in frames, file positions in bytes, and the product is made in 64
        // bits so that it cannot wrap at 4 GiB. A start of 1000 is byte 2,352,000; if the next
        // track starts at 1500, this one ends at 3,528,000 and has 500 frames.
        const std::uint64_t begin = std::uint64_t{in_file[i].start} * frame;
        const std::uint64_t end =
            i + 1 < in_file.size() ? std::uint64_t{in_file[i + 1].start} * frame : size;
        // Tracks out of order or past the file make no split to trust.
        if (end < begin || end > size) return {};
        disc::RawTrack t;
        t.number = in_file[i].number;
        t.audio = in_file[i].audio;
        t.frame_size = data.frame_size;
        t.start = begin;
        t.frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>((end - begin) / frame, UINT32_MAX));
        // Tracks before the last begin and end on whole frames, so just the last can have bytes
        // left over: a file of 10 frames and 100 bytes leaves a tail of 100.
        t.tail_bytes =
            i + 1 == in_file.size() ? static_cast<std::uint32_t>((end - begin) % frame) : 0;
        // Signed, because a track can lie before the data track in the file. If the data starts at
        // frame 1000, a track at frame 0 gets first_lba - 1000; unsigned subtraction would wrap to
        // a huge sector number.
        t.first_lba =
            data.first_lba + static_cast<std::int32_t>((static_cast<std::int64_t>(begin) -
                                                        static_cast<std::int64_t>(data.start)) /
                                                       static_cast<std::int64_t>(frame));
        tracks.push_back(t);
        names.push_back(stem_of(image.data_path) + " (Track " + std::to_string(t.number) + ").bin");
    }
    image.tracks = std::move(tracks);
    return names;
}

// The other files a cue sheet or table names beside the data track's, as dumps that keep each
// track in a file of their own have them: hashed, in the sheet's order, as tracks of their own.
void add_further_tracks(const std::string& given, const disc::RawImage& image, DiscCheck& out) {
    // Needs out.scan and out.track_names filled already: it weaves them into longer lists in the
    // sheet's order, and replaces both together at the end so that their indexes still agree.
    if (image.kind != disc::RawImage::Kind::kFrames ||
        !(host::iends_with_ascii(given, ".cue") || host::iends_with_ascii(given, ".toc"))) {
        return;
    }
    std::string text;
    if (!read_text_file(given, text) || text.size() > disc::sheets::kMaxSheetBytes) return;
    std::vector<std::string> names;
    for (const std::string& name :
         disc::sheets::file_names(text, disc::sheets::kind_of(given, text))) {
        // A sheet can name one file for several tracks; keeping the first mention means it is
        // hashed once, at its first place in the order.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    const std::string base = host::directory_of(given);
    std::vector<TrackDigests> tracks;
    std::vector<std::string> track_names;
    bool data_seen = false;
    for (const std::string& name : names) {
        // The data file was scanned already, so its tracks go in here as a block, however many the
        // split made of it. A later name that differs in case alone is opened as a file of its
        // own.
        if (host::iequal_ascii(name, file_name_of(image.data_path)) && !data_seen) {
            data_seen = true;
            tracks.insert(tracks.end(), out.scan.tracks.begin(), out.scan.tracks.end());
            track_names.insert(track_names.end(), out.track_names.begin(), out.track_names.end());
            continue;
        }
        disc::Result<disc::RawImage> further =
            disc::open_track_file(host::resolve_disc_path(base, name));
        // One missing file leaves the whole disc unchecked: the printers stop at the error, and
        // sound() is false.
        if (!further) {
            out.error = name + ", which the sheet names, cannot be read";
            return;
        }
        const ScanResult scan = scan_frames(*further, 0, 1);
        tracks.push_back(scan.tracks[0]);
        track_names.push_back(name);
    }
    // With the data file not among the names there is no place to put its tracks, so the scan's
    // own list stands.
    if (!data_seen) return;
    out.scan.tracks = std::move(tracks);
    out.track_names = std::move(track_names);
}

// Reads options and dat without changing them and writes to its own result, so several calls can
// run side by side. A disc that cannot be opened still gives a DiscCheck, with error set and most
// other fields at their defaults.
DiscCheck check_disc(const std::string& given, const ArtOptions& options,
                     const std::vector<DatGame>* dat, unsigned threads) {
    DiscCheck out;
    out.given = given;
    if (host::is_directory(given)) {
        out.error = "a folder holds no sectors to check; verify takes a disc image";
        return out;
    }
    // A CHD's hunks are decompressed ahead by as many threads as a listing gives them; the
    // checks take the processors left.
    const unsigned decoders = std::min(6u, std::max(1u, threads > 1 ? threads - 1 : 1));
    // With 10 threads, 6 decode and 4 check; with 4, 3 decode and 1 checks; with 1, both sides
    // still get one.
    disc::Result<disc::RawImage> opened = disc::open_raw_image(given, decoders);
    if (!opened) {
        out.error = disc_fault_text(opened.problem());
        return out;
    }
    // A reference, so the tracks split_data_file puts in are those the scan and the repair see.
    disc::RawImage& image = *opened;
    out.kind = describe_kind(image);
    // A CHD made from an ISO holds the user data alone, as the ISO did.
    out.user_data_only =
        image.kind == disc::RawImage::Kind::kUserData ||
        std::none_of(image.tracks.begin(), image.tracks.end(), [](const disc::RawTrack& t) {
            // Audio tracks have no say here; one data track with larger frames is enough to make
            // the image more than user data.
            return !t.audio && t.frame_size != disc::kSectorSize;
        });
    out.chd = image.kind == disc::RawImage::Kind::kChd;
    const disc::iso9660::VolumeMap map = disc::iso9660::map_volume(*image.sectors);
    // Must come before the scan, which has to hash the split tracks for names and digests to pair
    // up by index.
    const std::vector<std::string> split = split_data_file(given, image);
    out.scan =
        scan_frames(image, map.volume_sectors,
                    out.chd ? std::max(1u, threads > decoders ? threads - decoders : 1) : threads);
    out.track_names = split.empty() ? track_names(image, given) : split;
    add_further_tracks(given, image, out);
    if (out.chd) {
        // Waits for the scan, whose raw SHA-1 goes into the overall one.
        const ChdHeaderHashes hashes = chd_header_hashes(image, out.scan.chd_raw_sha1);
        out.chd_raw_header = hashes.raw_in_header;
        out.chd_overall_header = hashes.overall_in_header;
        out.chd_overall = hashes.overall;
    }
    out.places = sector_places(given, image, map, out.scan.faults);
    if (dat != nullptr) {
        // In the order of out.track_names, so that both lists describe the same track at each
        // position.
        std::vector<TrackHashes> hashes;
        for (const TrackDigests& t : out.scan.tracks)
            hashes.push_back({t.size, digest::crc_hex(t.crc), t.md5, t.sha1});
        out.dat = compare_with_dat(*dat, hashes, out.track_names);
    }
    if (options.repair) {
        out.repair = repair_image(given, image, out.scan, options.output_dir);
        // An empty path means that no copy was written, and there is nothing to verify.
        if (!out.repair->image.empty()) {
            // Repair is switched off for the copy; left on, a copy that is still damaged would be
            // repaired and verified again in turn.
            ArtOptions again = options;
            again.repair = false;
            out.repaired =
                std::make_shared<DiscCheck>(check_disc(out.repair->image, again, dat, threads));
        }
    }
    return out;
}

// A dat's attribute takes the page's escaping: the same five characters, and UTF-8 throughout.
std::string rom_line(const std::string& name, const TrackDigests& t) {
    // The name alone is escaped: the other attributes are digits and hex.
    return "<rom name=\"" + html_escape(name) + "\" size=\"" + std::to_string(t.size) +
           "\" crc=\"" + digest::crc_hex(t.crc) + "\" md5=\"" + t.md5 + "\" sha1=\"" + t.sha1 +
           "\"/>";
}

std::string dat_text(const DatVerdict& v) {
    switch (v.kind) {
        case DatVerdict::Kind::kMatches:
            return "matches " + v.game;
        case DatVerdict::Kind::kDiffers: {
            std::string tracks;
            // Joins the numbers with commas: 2 and 5 give "tracks 2, 5 differ from" and the game,
            // 2 alone "track 2 differs from".
            for (int n : v.differing) {
                if (!tracks.empty()) tracks += ", ";
                tracks += std::to_string(n);
            }
            return std::string(v.differing.size() == 1 ? "track " : "tracks ") + tracks +
                   (v.differing.size() == 1 ? " differs" : " differ") + " from " + v.game;
        }
        case DatVerdict::Kind::kUnknown:
            break;
    }
    return "not in this dat";
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string disc_text(const DiscCheck& d) {
    std::string out = d.given + "\n";
    // With an error set, places and track_names may not match the scan, so nothing below may be
    // read.
    if (!d.error.empty()) return out + "  cannot be checked: " + d.error + "\n";
    out += "  image: " + d.kind +
           (d.chd && d.user_data_only ? " of user data only: no EDC or parity to check" : "") +
           "\n";
    const ScanResult& s = d.scan;
    if (!d.user_data_only) {
        out += "  sectors: " + std::to_string(s.sound) + " sound, " + std::to_string(s.unchecked) +
               " unchecked (no EDC or parity), " + plural(s.faults.size(), "damaged", "damaged");
        if (s.not_data > 0) out += ", " + std::to_string(s.not_data) + " outside the data";
        out += "\n";
    }
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        out += "  sector " + std::to_string(s.faults[i].lba) + " " + fault_text(s.faults[i]) +
               ": " + d.places[i].text + "\n";
    }
    if (s.read_error) out += "  the image file cannot be read through: a read error\n";
    if (d.chd) {
        out += std::string("  CHD raw-data SHA-1 ") +
               (s.chd_raw_sha1 == d.chd_raw_header
                    ? "matches its header"
                    : "is " + s.chd_raw_sha1 + ", its header says " + d.chd_raw_header) +
               "\n";
        out += std::string("  CHD overall SHA-1 ") +
               (d.chd_overall == d.chd_overall_header
                    ? "matches its header"
                    : "is " + d.chd_overall + ", its header says " + d.chd_overall_header) +
               "\n";
    }
    if (d.user_data_only)
        out +=
            "  tracks as Mode 1 frames rebuilt from the user data, which fixes them completely:\n";
    for (std::size_t t = 0; t < s.tracks.size(); ++t)
        out += "  " + rom_line(d.track_names[t], s.tracks[t]) + "\n";
    if (d.dat) out += "  dat: " + dat_text(*d.dat) + "\n";
    if (d.repair) out += "  repair: " + repair_text(*d.repair) + "\n";
    out += d.sound() ? "  sound\n" : "  not sound\n";
    // The copy's report follows as a block of its own, headed by its own path.
    if (d.repaired) out += disc_text(*d.repaired);
    return out;
}

// "disc" and "sound" are present in every case; after an error just "error" joins them. "chd",
// "dat", "repair" and "repaired" appear only when that step applied.
nlohmann::json disc_json(const DiscCheck& d) {
    nlohmann::json j;
    j["disc"] = d.given;
    j["sound"] = d.sound();
    if (!d.error.empty()) {
        j["error"] = d.error;
        return j;
    }
    j["image"] = d.kind;
    const ScanResult& s = d.scan;
    j["sectors"] = {{"sound", s.sound},
                    {"unchecked", s.unchecked},
                    {"damaged", s.faults.size()},
                    {"outside_data", s.not_data}};
    nlohmann::json faults = nlohmann::json::array();
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        // The scan counts tracks from 0, the JSON from 1, so that "track" here agrees with
        // "number" in the list of tracks.
        nlohmann::json fault = {{"lba", s.faults[i].lba},
                                {"track", s.faults[i].track + 1},
                                {"fault", fault_text(s.faults[i])},
                                {"lies_in", d.places[i].text}};
        // The picture's rows, or the palette, header or map the sector holds instead.
        if (!d.places[i].part.empty()) fault["part"] = d.places[i].part;
        faults.push_back(fault);
    }
    j["faults"] = faults;
    j["read_error"] = s.read_error;
    if (d.chd) {
        j["chd"] = {{"raw_sha1", s.chd_raw_sha1},
                    {"raw_sha1_in_header", d.chd_raw_header},
                    {"overall_sha1", d.chd_overall},
                    {"overall_sha1_in_header", d.chd_overall_header}};
    }
    nlohmann::json tracks = nlohmann::json::array();
    for (std::size_t t = 0; t < s.tracks.size(); ++t) {
        tracks.push_back({{"number", t + 1},
                          {"name", d.track_names[t]},
                          {"size", s.tracks[t].size},
                          {"crc", digest::crc_hex(s.tracks[t].crc)},
                          {"md5", s.tracks[t].md5},
                          {"sha1", s.tracks[t].sha1},
                          {"rebuilt", d.user_data_only}});
    }
    j["tracks"] = tracks;
    if (d.dat) {
        // Indexed by the enum's value, so the words must stand in the order of DatVerdict::Kind,
        // and a new kind needs one here.
        static constexpr const char* kKinds[] = {"matches", "differs", "unknown"};
        j["dat"] = {{"verdict", kKinds[static_cast<int>(d.dat->kind)]},
                    {"game", d.dat->game},
                    {"differing_tracks", d.dat->differing},
                    {"text", dat_text(*d.dat)}};
    }
    if (d.repair) j["repair"] = repair_json(*d.repair);
    if (d.repaired) j["repaired"] = disc_json(*d.repaired);
    return j;
}

bool read_text_file(const std::string& path, std::string& text) {
    std::shared_ptr<host::ImageBytes> file = host::ImageBytes::open(path, false);
    if (!file) return false;
    // Sized before the read, so after a failed or short read text holds bytes that mean nothing;
    // callers must look at the result first.
    text.resize(static_cast<std::size_t>(file->size()));
    return file->read_at(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()) ==
           static_cast<std::int64_t>(text.size());
}

}  // namespace

int run_verify(const ArtOptions& options) {
    host::install_interrupt_handlers();
    std::optional<DatFile> dat;
    if (!options.dat.empty()) {
        std::string text;
        // Read before any disc, so that a bad dat ends the run before the long hashing starts.
        if (!read_text_file(options.dat, text)) {
            host::write_stderr("vmxart: " + options.dat + ": cannot be read\n");
            return 1;
        }
        dat = parse_dat(text);
        if (!dat->problem.empty()) {
            host::write_stderr("vmxart: " + options.dat + ": " + dat->problem + "\n");
            return 1;
        }
    }
    if (options.repair && !prepare_repair_folder(options.output_dir)) return 1;
    const unsigned cores = host::processor_count();
    // Several discs at once: each disc's three hashes are one chain each, which only more discs
    // put on more cores; the checks of each take the processors left.
    const std::size_t count = options.discs.size();
    // Needs at least one disc, since at_once divides on the next line. With 16 cores, 3 discs run
    // at once with 16 / 3 = 5, less 4, so 1 thread each; one disc alone gets 16 - 4 = 12. With 4
    // cores both values are held at 1.
    const auto at_once =
        static_cast<unsigned>(std::min<std::size_t>(count, std::max(1u, cores / 5)));
    const unsigned per_disc = std::max(1u, cores / at_once > 4 ? cores / at_once - 4 : 1);
    // Sized before the workers start: each writes its own element, so no lock is needed and the
    // vector does not move under them.
    std::vector<DiscCheck> checks(count);
    each_at_once(at_once, count, [&](std::size_t d) {
        checks[d] = check_disc(options.discs[d], options, dat ? &dat->games : nullptr, per_disc);
    });
    if (options.json) {
        nlohmann::json doc;
        doc["schema"] = 1;
        doc["discs"] = nlohmann::json::array();
        for (const DiscCheck& d : checks) doc["discs"].push_back(disc_json(d));
        // Paths may hold bytes that are not UTF-8; with the default handler dump would throw on
        // them.
        host::write_stdout(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n");
    } else {
        for (const DiscCheck& d : checks) host::write_stdout(disc_text(d));
    }
    if (!host::flush_stdout()) return 1;
    // A disc that could not be checked is an error of the run, on standard error as well.
    for (const DiscCheck& d : checks) {
        if (!d.error.empty()) host::write_stderr("vmxart: " + d.given + ": " + d.error + "\n");
    }
    bool all = true;
    for (const DiscCheck& d : checks) {
        // A damaged disc counts as good when its repaired copy is sound, so a run with --repair
        // can return 0 although the original's report says "not sound".
        if (!d.sound() && !(d.repaired && d.repaired->sound())) all = false;
    }
    return all ? 0 : 1;
}

}  // namespace vmx::art
