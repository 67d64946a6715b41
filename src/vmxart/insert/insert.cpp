/*
 * Puts edited pictures back into copies of the discs they came from. run_insert finds the files
 * that no longer match the manifest, groups them by disc, and settles the output names before
 * writing anything. For each disc it then proves that the disc is the one extracted, encodes the
 * pictures, writes the new disc, reads it back and removes it if a record is wrong, and last makes
 * the patches. check_records serves both proofs, before and after writing. A problem with one disc
 * sets the exit status to 1 and the others still go on.
 */
#include "vmxart/insert/insert.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "digest/sha256.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/names.hpp"
#include "host/same_path.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/insert/edited_picture.hpp"
#include "vmxart/insert/encode_record.hpp"
#include "vmxart/insert/new_disc.hpp"
#include "vmxart/insert/patches.hpp"
#include "vmxart/insert/records.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/run/output_files.hpp"
#include "vmxart/set/disc_set.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {

// Flushing standard output first keeps messages in order when both streams go to the same
// terminal.
void error_line(const std::string& line) {
    host::flush_stdout();
    host::write_stderr(vmx::format(text::kErrorLine, line.c_str()));
}

// A file's bytes, or nothing when it cannot be read or is larger than limit.
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path, std::uint64_t limit) {
    auto bytes = host::ImageBytes::open(path, false);
    // The size is checked before the buffer is made, so an oversized file costs no memory.
    if (!bytes || bytes->size() > limit) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes->size()));
    // A short read counts as failure, so callers get either the whole file or nothing.
    if (bytes->read_at(0, out.data(), out.size()) != static_cast<std::int64_t>(out.size()))
        return std::nullopt;
    return out;
}

// An edited file is never larger than this: a picture of the largest record as a 24-bit BMP,
// with room for what editors add.
constexpr std::uint64_t kMaxPictureFile = 64 << 20;

struct Edited {
    // Points into the manifest's list of pictures, so the manifest must outlive this and its list
    // must not change.
    const EarlierPicture* picture = nullptr;
    std::string path;
};

// What the records of one disc's archives were, by the manifest.
struct ManifestArchive {
    std::string archive;
    char letter = '?';
    // Borrowed from the manifest as well, in the manifest's order.
    std::vector<const EarlierPicture*> pictures;
};

// The pictures of an archive, each record read where the manifest says it lies; false with the
// first that does not hold the manifest's bytes.
struct RecordCheck {
    std::uint64_t as_edited = 0;
    std::uint64_t unchanged = 0;
    std::string differs;
};

// With edited null, each record must match its manifest digest. With a map from picture number to
// bytes, the records listed there must equal those bytes exactly and the others must still match
// their digests. The counts cover only what was checked before the first difference.
RecordCheck check_records(host::Source& source, const ManifestArchive& archive,
                          const std::map<int, std::vector<std::uint8_t>>* edited) {
    RecordCheck check;
    for (const EarlierPicture* p : archive.pictures) {
        // The layout is worked out again from the source at the manifest's offset, so a disc whose
        // data lies elsewhere fails here or at the digest.
        const auto layout = insert::record_layout(archive.letter, p->picture.number, source,
                                                  source.known_size(), p->picture.offset);
        const std::string what =
            "picture " + std::to_string(p->picture.number) + " of " + host_form(archive.archive);
        if (!layout) {
            check.differs = what + " has no record where the manifest says";
            return check;
        }
        if (edited != nullptr && edited->count(p->picture.number) != 0) {
            const std::vector<std::uint8_t>& put = edited->at(p->picture.number);
            // Compared byte for byte, not by digest, because the manifest knows only the record as
            // it was before the edit.
            const auto bytes = insert::record_bytes(source, *layout);
            if (!bytes || *bytes != put) {
                check.differs = what + " does not hold the bytes put in";
                return check;
            }
            ++check.as_edited;
            continue;
        }
        const auto digest = insert::record_digest(source, *layout);
        if (!digest || digest::to_hex(*digest) != p->files.record_sha256) {
            check.differs = what + " is not the record the manifest names";
            return check;
        }
        ++check.unchanged;
    }
    return check;
}

// The edited pictures: files that differ from the manifest in size or SHA-256.
std::vector<Edited> edited_pictures(const std::string& edited_dir, const ManifestRead& manifest) {
    std::vector<Edited> edited;
    for (const EarlierPicture& p : manifest.pictures) {
        const FileRecord& file = *p.files.picture;
        const std::string path = path_below(edited_dir, file.name);
        const auto bytes = read_whole(path, kMaxPictureFile);
        if (!bytes) continue;  // removed or unreadable: nothing to put back
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The digest is computed only when the size is the same; a different size already proves
        // an edit. A file saved again with the same pixels but other bytes counts as edited too.
        if (bytes->size() == file.size && digest::sha256_hex(text) == file.sha256) continue;
        edited.push_back({&p, path});
    }
    return edited;
}

// Groups one disc's pictures by archive, in order of first appearance. Pictures without a record
// digest are left out, as there is nothing to hold them against; run_insert refuses them if they
// were edited.
std::vector<ManifestArchive> archives_of_disc(const std::vector<EarlierPicture>& pictures,
                                              int disc) {
    std::vector<ManifestArchive> out;
    for (const EarlierPicture& p : pictures) {
        if (p.disc_number != disc || p.files.record_sha256.empty()) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const ManifestArchive& a) { return a.archive == p.archive; });
        if (it == out.end()) {
            out.push_back({p.archive, p.letter, {}});
            // push_back may move the vector's storage, so the iterator is taken anew.
            it = out.end() - 1;
        }
        it->pictures.push_back(&p);
    }
    return out;
}

// Null when the disc has no such archive or its job holds no source; callers treat both as
// unreadable. The pointer belongs to the plan and lasts only as long as it does.
host::Source* source_of(DiscPlan& plan, const std::string& archive) {
    for (ArchiveJob& job : plan.archives) {
        if (shown_archive_path(*job.command, plan.disc.number) == archive) return job.source.get();
    }
    return nullptr;
}

// Beside an image's new data file, "disc1.ppf"; a folder disc's archive gives
// "disc1 eyecatch.all.ppf" beside the folder, so that the disc holds only its own files.
std::string patch_path(const std::string& out_dir, const std::string& disc_name,
                       const std::string& written, const char* extension) {
    // directory_of is cut off the front, which leaves the bare file name with its extension. A
    // folder disc keeps that extension in the patch name, so archives that differ only there get
    // separate patches.
    const std::string name = written.substr(host::directory_of(written).size());
    if (host::is_directory(host::join_path(out_dir, disc_name)))
        return host::join_path(out_dir, disc_name + " " + name + extension);
    return host::join_path(out_dir, std::string(host::stem_of(name)) + extension);
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Uses the same comparison as run_insert, but stays silent: a manifest that cannot be read, parsed
// or used gives an empty list, just as a folder without edits does.
std::vector<std::string> edited_picture_files(const std::string& dir) {
    const auto bytes = read_whole(host::join_path(dir, kManifestName), kMaxManifestBytes);
    if (!bytes) return {};
    const ManifestRead manifest = parse_manifest(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!manifest.reason.empty() || manifest.schema < kManifestSchema) return {};
    std::vector<std::string> files;
    for (const Edited& e : edited_pictures(dir, manifest)) files.push_back(e.path);
    return files;
}

int run_insert(const ArtOptions& options) {
    const std::string& edited_dir = options.edited;
    const std::string manifest_path = host::join_path(edited_dir, kManifestName);
    const auto manifest_bytes = read_whole(manifest_path, kMaxManifestBytes);
    if (!manifest_bytes) {
        error_line(manifest_path +
                   ": no manifest to read; give the folder of a vmxart extract (its manifest.json "
                   "and disc folders)");
        return 1;
    }
    const ManifestRead manifest = parse_manifest(std::string_view(
        reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
    if (!manifest.reason.empty()) {
        error_line(manifest_path + ": not a manifest of vmxart (" + manifest.reason + ")");
        return 1;
    }
    // Without record digests neither check of a disc could be made, so such a manifest is turned
    // away before any disc is opened.
    if (manifest.schema < kManifestSchema || !manifest.settings) {
        error_line(manifest_path +
                   ": written by an older vmxart, without the records' digests; extract again "
                   "with this one, edit those files and insert them");
        return 1;
    }
    // Stretched pictures no longer have the height of their records, so their rows cannot be
    // matched to record rows.
    if (manifest.settings->aspect) {
        error_line(manifest_path +
                   ": its pictures were made with -a (7 rows stretched to 8) and cannot go back; "
                   "extract again without -a");
        return 1;
    }

    std::vector<Edited> edited = edited_pictures(edited_dir, manifest);
    if (edited.empty()) {
        host::write_stdout("nothing to put back: every picture of " + edited_dir +
                           " is as extracted\n");
        host::flush_stdout();
        // Having nothing to do is a success, and it is settled before the discs are looked at.
        return 0;
    }

    // Never in place: the output is no input and holds none.
    std::vector<std::string> inputs = options.discs;
    inputs.push_back(edited_dir);
    for (const std::string& input : inputs) {
        if (host::is_or_inside(input, options.output_dir)) {
            error_line(options.output_dir + " is or holds " + input +
                       ", which insert reads; name another folder with -o");
            return 1;
        }
    }

    std::vector<DiscPlan> plans = plan_discs(options.discs, "", 1);
    int status = 0;
    // Points into plans, which must not grow or shrink from here on. If two discs have the same
    // number, emplace keeps the first.
    std::map<int, DiscPlan*> by_number;
    for (DiscPlan& plan : plans) {
        if (!plan.disc.error.empty()) {
            error_line(plan.disc.given + ": " + plan.disc.error);
            status = 1;
            continue;
        }
        by_number.emplace(plan.disc.number, &plan);
    }
    std::map<int, std::vector<const Edited*>> edits_of_disc;
    for (const Edited& e : edited) {
        const int n = e.picture->disc_number;
        // Edits of a disc that was not given set the status but do not hold back the discs that
        // were.
        if (by_number.count(n) == 0) {
            error_line(e.path + " is a picture of disc " + std::to_string(n) +
                       ", which is not given; give that disc too");
            status = 1;
            continue;
        }
        edits_of_disc[n].push_back(&e);
    }

    // Every new disc's names in the output, before anything is written.
    std::map<std::string, std::string> names;
    std::map<int, insert::DiscNames> disc_names;
    for (const auto& [n, edits] : edits_of_disc) {
        insert::DiscNames dn = insert::names_of_disc(by_number[n]->disc.given);
        for (const std::string& name : dn.names) {
            const auto [it, fresh] =
                names.emplace(host::ascii_lowered(name), by_number[n]->disc.given);
            if (!fresh) {
                error_line(by_number[n]->disc.given + " and " + it->second +
                           " would both be written as " + name +
                           "; give discs whose files have names of their own");
                // Ends the whole run, not just one disc, while there is still nothing in the
                // output to undo.
                return 1;
            }
        }
        // A reason in these names is not looked at here; the loop over the discs reports it, so
        // one unusable disc does not stop the rest.
        disc_names[n] = std::move(dn);
    }

    // The folder and its marker come with the first disc to be written, so that a run that
    // writes nothing leaves nothing.
    bool prepared = false;
    // Called for each disc about to be written, but does its work once. A failure leaves prepared
    // false and ends the run, because all discs share this folder.
    const auto prepare_output = [&]() {
        if (prepared) return true;
        std::string reason;
        if (!host::make_directories(options.output_dir, reason)) {
            error_line("cannot make " + options.output_dir + " (" + reason + ")");
            return false;
        }
        const std::string marker =
            std::string("{\n  \"edited\": \"made by vmxart insert\",\n  \"version\": \"") +
            VMXART_VERSION + "\"\n}\n";
        if (!write_complete_file(host::join_path(options.output_dir, ""), kInsertMarkerName,
                                 marker)) {
            error_line(vmx::format(text::kCannotWrite,
                                   host::join_path(options.output_dir, kInsertMarkerName).c_str(),
                                   host::error_text(host::take_file_error()).c_str()));
            return false;
        }
        prepared = true;
        return true;
    };
    for (auto& [n, edits] : edits_of_disc) {
        DiscPlan& plan = *by_number[n];
        const std::string& given = plan.disc.given;
        const std::string disc_word = "disc " + std::to_string(n);
        if (!disc_names[n].reason.empty()) {
            error_line(given + ": " + disc_names[n].reason);
            status = 1;
            continue;
        }
        // The disc is the one extracted: every record the manifest names holds its digest.
        const std::vector<ManifestArchive> archives = archives_of_disc(manifest.pictures, n);
        bool known = true;
        for (const ManifestArchive& a : archives) {
            host::Source* source = source_of(plan, a.archive);
            const RecordCheck check =
                source == nullptr ? RecordCheck{0, 0, host_form(a.archive) + " cannot be read"}
                                  : check_records(*source, a, nullptr);
            if (!check.differs.empty()) {
                error_line(given + ": " + check.differs + "; " + edited_dir +
                           " was not extracted from this disc");
                known = false;
                break;
            }
        }
        if (!known) {
            status = 1;
            continue;
        }

        // Each edited picture into its record; one refused stops the disc.
        std::map<std::string, std::map<int, std::vector<std::uint8_t>>> new_records;
        std::vector<insert::ArchiveChanges> changes;
        std::vector<std::string> notes;
        bool refused = false;
        for (const Edited* e : edits) {
            const EarlierPicture& p = *e->picture;
            // Only reports and sets the flag. The loop goes on to the next picture, so one run
            // names the trouble with each edited file of the disc.
            const auto refuse = [&](const std::string& why) {
                error_line(e->path + ": " + why);
                refused = true;
            };
            if (p.picture.damaged) {
                refuse("its record was damaged on the disc and cannot be rewritten");
                continue;
            }
            host::Source* found = source_of(plan, p.archive);
            // Pictures without a digest were not part of the disc check above, so the place where
            // their record lies has not been confirmed.
            if (p.files.record_sha256.empty() || found == nullptr) {
                refuse(
                    "the manifest holds no digest of its record (a picture kept from an older "
                    "run); extract it again with this vmxart");
                continue;
            }
            const auto file = read_whole(e->path, kMaxPictureFile);
            if (!file) {
                refuse("cannot be read");
                continue;
            }
            const insert::EditedRead read = insert::read_edited_picture(*file);
            if (!read.reason.empty()) {
                refuse(read.reason +
                       "; save it as a PNG or an 8- or 24-bit BMP without transparency");
                continue;
            }
            host::Source& source = *found;
            // The layout gives both the record's extent and how its pixels are stored, so the
            // bytes read and the encoding must come from the same one.
            const auto layout = insert::record_layout(p.letter, p.picture.number, source,
                                                      source.known_size(), p.picture.offset);
            const auto original = layout ? insert::record_bytes(source, *layout) : std::nullopt;
            if (!original) {
                refuse("its record cannot be read on " + given);
                continue;
            }
            const insert::EncodedRecord encoded =
                insert::encode_record(*layout, *original, read.picture);
            if (!encoded.reason.empty()) {
                refuse(encoded.reason);
                continue;
            }
            // Notes are held back until the disc has passed its check, so none speaks of a disc
            // that was not kept.
            if (encoded.rounded > 0)
                notes.push_back(e->path + ": " + plural(encoded.rounded, "pixel", "pixels") +
                                " rounded to the nearest 15-bit colour");
            if (encoded.palette_rewritten) notes.push_back(e->path + ": its palette rewritten");
            auto it = std::find_if(
                changes.begin(), changes.end(),
                [&](const insert::ArchiveChanges& c) { return c.archive == p.archive; });
            if (it == changes.end()) {
                changes.push_back({p.archive, {}});
                // The iterator is renewed because push_back may have moved the vector.
                it = changes.end() - 1;
            }
            it->records.push_back({p.picture.offset, encoded.bytes});
            new_records[p.archive][p.picture.number] = encoded.bytes;
        }
        // A disc is written with all its edits or not at all.
        if (refused) {
            error_line(disc_word + " (" + given + "): nothing written");
            status = 1;
            continue;
        }

        // Returns instead of going on to the next disc: without the output folder no other disc
        // could be written either.
        if (!prepare_output()) return 1;
        const insert::WrittenDisc written =
            insert::write_new_disc(given, options.output_dir, changes);
        if (!written.reason.empty()) {
            error_line(disc_word + " (" + given + "): " + written.reason + "; nothing written");
            status = 1;
            continue;
        }
        // The proof: the new disc read as extract reads it.
        const std::string made = host::join_path(options.output_dir, disc_names[n].shown);
        // Plans the written disc from scratch, so the check reads what is really in the output and
        // not the buffers it was made from.
        std::vector<DiscPlan> again = plan_discs({made}, "", 1);
        RecordCheck total;
        // Setting differs here also protects the loop below, which must not reach again[0] when
        // the list is empty.
        if (again.size() != 1 || !again[0].disc.error.empty() || again[0].disc.number != n) {
            total.differs = "the new disc cannot be read as disc " + std::to_string(n);
        }
        for (const ManifestArchive& a : archives) {
            if (!total.differs.empty()) break;
            host::Source* source = source_of(again[0], a.archive);
            // An archive without edits gets a null map, so all its records must still have their
            // original digests.
            const auto found = new_records.find(a.archive);
            const RecordCheck check =
                source == nullptr
                    ? RecordCheck{0, 0, host_form(a.archive) + " cannot be read"}
                    : check_records(*source, a,
                                    found == new_records.end() ? nullptr : &found->second);
            total.as_edited += check.as_edited;
            total.unchanged += check.unchanged;
            // Plain assignment is enough: the loop stops at the first difference, so no later
            // archive can clear it.
            total.differs = check.differs;
        }
        if (!total.differs.empty()) {
            // A disc that fails the check must not stay in the output, where it could be taken for
            // a good one.
            insert::remove_written(written);
            error_line(disc_word + " (" + made + "): the check after writing failed: " +
                       total.differs + "; the new disc is removed");
            status = 1;
            continue;
        }
        // The patches to share: from each original data file to its new one.
        std::string patch_failure;
        // Patches are made only after the disc has passed. Each changed data file gets one patch
        // for each format asked for.
        for (const insert::WrittenDisc::Changed& c : written.changed) {
            for (const std::string& name : options.patches) {
                // The format name is matched without regard to case, so PPF and ppf are the same;
                // any other name gives a BPS patch.
                const bool ppf = host::ascii_lowered(name) == "ppf";
                const std::string path = patch_path(options.output_dir, disc_names[n].shown,
                                                    c.written, ppf ? ".ppf" : ".bps");
                const std::string why =
                    insert::write_patch(ppf ? insert::PatchFormat::kPpf : insert::PatchFormat::kBps,
                                        c.original, c.written, c.raw_frames, path);
                // Keeps the first failure and still tries the remaining patches.
                if (!why.empty() && patch_failure.empty()) patch_failure = why;
            }
        }
        // The new disc stays, since it has already been checked; only the exit status tells of the
        // failed patch, besides the message.
        if (!patch_failure.empty()) {
            error_line(disc_word + ": " + patch_failure);
            status = 1;
        }
        for (const std::string& note : notes) host::write_stdout(note + "\n");
        if (disc_names[n].from_chd) {
            // Drops a dot and three letters, so the shown name must end in an extension of that
            // length for the .bin name to come out right.
            const std::string stem = made.substr(0, made.size() - 4);
            host::write_stdout(disc_word + ": " + given.substr(host::directory_of(given).size()) +
                               " written as " + made + " and " +
                               (stem + ".bin").substr(host::directory_of(made).size()) +
                               " (a CHD cannot be written yet)\n");
        }
        // The two counts cover all records of the disc that have a digest: with 3 edits among 200
        // such records it reports 3 as edited and 197 unchanged.
        host::write_stdout(disc_word + ": " + plural(edits.size(), "picture", "pictures") +
                           " put back into " + made +
                           " (checked: " + std::to_string(total.as_edited) + " as edited, " +
                           std::to_string(total.unchanged) + " unchanged)\n");
    }
    host::flush_stdout();
    // Zero only if no given disc was unreadable, no edit was left out and no disc or patch failed;
    // discs finished before a failure remain written.
    return status;
}

}  // namespace vmx::art
