/*
 * Writes a repaired copy of a raw-frame image into a folder and leaves the source as it is.
 * repair_image() goes through the faults of an earlier scan, reads each damaged frame again and
 * lets mend_sector() try the parity on it, collecting the corrected bytes by file offset.
 * copy_with() then copies the sheet, if there is one, and the data file with those bytes laid over
 * it. The last two functions turn the outcome into text and JSON.
 */
#include "vmxart/verify/repair.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "disc/cd_frame.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"

namespace vmx::art {

namespace {

namespace cd = disc::cd;

constexpr std::size_t kCopyPiece = 4 << 20;

std::string file_name_of(const std::string& path) {
    return path.substr(host::directory_of(path).size());
}

// Copies the file at from into folder under its own name, with the frames in patches (by byte
// offset, 2352 bytes each) put over the bytes there. Empty on success, else why not.
std::string copy_with(const std::string& from, const std::string& folder,
                      const std::map<std::uint64_t, std::vector<std::uint8_t>>& patches,
                      std::string& written) {
    std::shared_ptr<host::ImageBytes> in = host::ImageBytes::open(from, false);
    if (!in) return from + " cannot be read";
    written = host::join_path(folder, file_name_of(from));
    if (host::exists(written))
        return written + " exists already; a repair never writes over a file";
    // The copy grows under a temporary name in the same folder and gets its real name at commit(),
    // so a copy that fails halfway does not stand under the image's name.
    std::unique_ptr<host::PendingFile> out =
        host::PendingFile::create(host::join_path(folder, ""), ".vmxart-", ".tmp", 0644);
    if (!out) return "cannot create files in " + folder;
    std::vector<std::uint8_t> piece(kCopyPiece);
    for (std::uint64_t at = 0; at < in->size();) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, in->size() - at));
        if (in->read_at(at, piece.data(), n) != static_cast<std::int64_t>(n)) {
            out->discard();
            return from + " cannot be read";
        }
        // Patches that begin in this piece; one running past its end is split over two.
        for (auto it = patches.lower_bound(at >= cd::kFrameBytes ? at - cd::kFrameBytes : 0);
             it != patches.end() && it->first < at + n; ++it) {
            // The part of the patch inside this piece. A 2352-byte patch at 4193616 crosses the
            // end of the first piece at 4194304: 688 bytes go into that piece and the other 1664
            // into the next.
            const std::uint64_t begin = std::max(it->first, at);
            const std::uint64_t end =
                std::min<std::uint64_t>(it->first + it->second.size(), at + n);
            // A patch found by looking back one frame may end at or before this piece; then
            // nothing is copied, and the unsigned end - begin must not be taken.
            if (begin < end)
                std::memcpy(piece.data() + (begin - at), it->second.data() + (begin - it->first),
                            static_cast<std::size_t>(end - begin));
        }
        out->write(piece.data(), n);
        at += n;
    }
    if (!out->commit(written)) return "cannot write " + written;
    return {};
}

}  // namespace

bool prepare_repair_folder(const std::string& folder) {
    std::string reason;
    if (host::is_directory(folder) || host::make_directories(folder, reason)) return true;
    host::write_stderr("vmxart: cannot make " + folder + ": " + reason + "\n");
    return false;
}

bool mend_sector(std::uint8_t* frame, std::int32_t lba) {
    std::uint8_t trial[cd::kFrameBytes];
    // The work is done on a copy, so that each return of false leaves the caller's frame as it
    // was.
    std::memcpy(trial, frame, sizeof trial);
    // The sync is no part of any codeword; a frame whose every other check holds after the
    // parity's correction had only its sync wrong.
    std::memcpy(trial, cd::kSync.data(), cd::kSync.size());
    const cd::Correction c = cd::correct_frame(cd::Frame(trial, cd::kFrameBytes));
    if (c.repair != cd::Repair::kMended && c.repair != cd::Repair::kIntact) return false;
    // On a badly damaged sector the parity can settle on wrong bytes, so the EDC, the header
    // address for lba and the other checks must hold as well.
    if (!cd::check_frame(cd::ConstFrame(trial, cd::kFrameBytes), lba).intact()) return false;
    std::memcpy(frame, trial, sizeof trial);
    return true;
}

RepairOutcome repair_image(const std::string& given, const disc::RawImage& image,
                           const ScanResult& scan, const std::string& folder) {
    RepairOutcome outcome;
    if (image.kind == disc::RawImage::Kind::kChd) {
        outcome.error =
            "a CHD is not written again here; extract it with chdman extractcd, verify "
            "the .cue and repair that";
        outcome.remaining = scan.faults.size();
        return outcome;
    }
    if (image.kind == disc::RawImage::Kind::kUserData) {
        outcome.error = "an image of user data has no parity to repair by";
        outcome.remaining = scan.faults.size();
        return outcome;
    }
    const std::uint32_t size = image.tracks[0].frame_size;
    std::map<std::uint64_t, std::vector<std::uint8_t>> patches;
    for (const SectorFault& fault : scan.faults) {
        using What = SectorFault::What;
        // There is nothing to correct from: the frame is absent or unreadable, or all zeros, which
        // the parity takes for a valid codeword.
        if (fault.what == What::kMissing || fault.what == What::kUnreadable ||
            fault.what == What::kZeroed) {
            ++outcome.remaining;
            continue;
        }
        std::vector<std::uint8_t> stored(size);
        if (image.data->read_at(fault.file_offset, stored.data(), size) !=
            static_cast<std::int64_t>(size)) {
            ++outcome.remaining;
            continue;
        }
        std::uint8_t frame[cd::kFrameBytes] = {};
        // A 2336-byte frame is bytes 16-2351 of a Mode 2 frame: the Mode 2 codes never see the
        // header in front of it.
        const std::size_t at = size == cd::kMode2FrameBytes ? cd::kMode2Offset : 0;
        // Of a 2448-byte frame this takes the first 2352 bytes, so its subchannel is not patched;
        // a 2336-byte frame is taken whole.
        const std::size_t n = std::min<std::size_t>(size, cd::kFrameBytes);
        if (at != 0) {
            std::memcpy(frame, cd::kSync.data(), cd::kSync.size());
            if (const auto address = cd::address_of(fault.lba))
                std::memcpy(frame + cd::kAddressOffset, address->data(), 3);
            frame[cd::kModeOffset] = 2;
        }
        std::memcpy(frame + at, stored.data(), n);
        if (!mend_sector(frame, fault.lba)) {
            ++outcome.remaining;
            continue;
        }
        // Holds just the bytes the file stores: for a 2336-byte frame the sync and header built
        // above are left out again.
        patches[fault.file_offset].assign(frame + at, frame + at + n);
        outcome.mended.push_back(fault.lba);
    }
    std::string written;
    if (given != image.data_path) {
        // The sheet, as it is, beside the data it names.
        std::string error = copy_with(given, folder, {}, written);
        if (!error.empty()) {
            outcome.error = error;
            return outcome;
        }
        // With a sheet, the sheet's copy is the image to verify; the data file is reached through
        // it.
        outcome.image = written;
    }
    std::string data_written;
    std::string error = copy_with(image.data_path, folder, patches, data_written);
    if (!error.empty()) {
        outcome.error = error;
        // Takes back the sheet's name set above, since image must be empty when error is set.
        outcome.image.clear();
        return outcome;
    }
    if (outcome.image.empty()) outcome.image = data_written;
    return outcome;
}

std::string repair_text(const RepairOutcome& o) {
    // Tested first, because mended may already list sectors when the copy then failed.
    if (!o.error.empty()) return "nothing written: " + o.error;
    std::string text = std::to_string(o.mended.size()) + " sector" +
                       (o.mended.size() == 1 ? "" : "s") + " corrected";
    if (o.remaining > 0)
        text += ", " + std::to_string(o.remaining) + " beyond what the parity corrects";
    return text + "; written to " + o.image;
}

nlohmann::json repair_json(const RepairOutcome& o) {
    return {
        {"image", o.image}, {"mended", o.mended}, {"remaining", o.remaining}, {"error", o.error}};
}

}  // namespace vmx::art
