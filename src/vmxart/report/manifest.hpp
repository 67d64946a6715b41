// What an extraction leaves beside the disc folders for programs: manifest.json, the document of
// vmxart list --json with every file written (name, size, SHA-256), and the pictures of earlier
// runs into the same folder that are still there unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/report/listing.hpp"

namespace vmx::art {

inline constexpr char kManifestName[] = "manifest.json";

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
};

// A written picture of an earlier run's manifest, and where it came from.
struct EarlierPicture {
    int disc_number = 0;
    std::string disc;  // as that run was given it
    char letter = '?';
    std::string family;
    std::string archive;
    ListedPicture picture;
    PictureFiles files;  // files.picture is set
};

// This run's pictures as the page and the manifest read them: an archive's pictures one at a
// time, so that a run of any size holds no second record of each. The two are made at once:
// every member may be called from two threads at the same time.
class RunPictures {
  public:
    virtual ~RunPictures() = default;
    // files is null for a picture that left no record of its files.
    using Visit = std::function<void(const ListedPicture&, const PictureFiles*)>;
    // The pictures of archive `archive` of this run's disc `disc`, in number order.
    virtual void each(std::size_t disc, std::size_t archive, const Visit& visit) const = 0;
    virtual std::uint64_t count(std::size_t disc, std::size_t archive) const = 0;
    virtual std::uint64_t damaged(std::size_t disc, std::size_t archive) const = 0;
    // Whether this run recorded the files of a picture of that output name.
    virtual bool has_files(const std::string& output) const = 0;
};

// One extraction as the page and the manifest show it. The discs' archives are read for their
// own fields only: their pictures come from pictures.
struct RunOutline {
    const std::vector<DiscListing>& discs;  // this run's, in the order given
    const RunPictures& pictures;
    const std::vector<EarlierPicture>& earlier;  // kept from earlier runs
    const std::vector<std::string>& problems;    // this run's report, a line each
};

// One extraction whole, every picture's record in memory: what tests and the fuzz target make.
struct RunRecord {
    std::vector<DiscListing> discs;             // this run's, in the order given
    std::map<std::string, PictureFiles> files;  // by ListedPicture::output
    std::vector<EarlierPicture> earlier;        // kept from earlier runs
    std::vector<std::string> problems;          // this run's report, a line each
};

// The RunPictures of a RunRecord.
class RecordPictures final : public RunPictures {
  public:
    explicit RecordPictures(const RunRecord& run) : run_(run) {}
    void each(std::size_t disc, std::size_t archive, const Visit& visit) const override;
    std::uint64_t count(std::size_t disc, std::size_t archive) const override;
    std::uint64_t damaged(std::size_t disc, std::size_t archive) const override;
    bool has_files(const std::string& output) const override;

  private:
    const RunRecord& run_;
};

// This run's discs with the kept pictures of earlier runs put into their disc and family (a disc
// or family this run did not read is added after those it did, in number and table order); the
// pictures of each family by number. An earlier picture whose name this run recorded, or one
// shown before, is left out.
struct ViewArchive {
    const ListedArchive* head = nullptr;  // its fields but the pictures
    bool this_run = false;
    std::size_t run_archive = 0;                 // its index in this run's disc, when this_run
    std::vector<const EarlierPicture*> earlier;  // by number
};
struct ViewDisc {
    const DiscListing* head = nullptr;  // its fields but the archives
    std::size_t run_disc = 0;           // its index in this run's discs, when one of them
    std::vector<ViewArchive> archives;
};
struct GalleryView {
    std::vector<ViewDisc> discs;
    std::size_t discs_of_this_run = 0;  // the first ones; the rest hold earlier pictures only
    std::size_t earlier_shown = 0;
    std::deque<DiscListing> added_discs;
    std::deque<ListedArchive> added_archives;

    // Every picture of an archive of the view in order, this run's and earlier ones.
    void each(const RunOutline& run, const ViewDisc& disc, const ViewArchive& archive,
              const RunPictures::Visit& visit) const;
};
GalleryView gallery_view(const RunOutline& run);

// This run's totals of a disc of run.discs, as the page and the manifest give them.
struct DiscTotals {
    std::uint64_t pictures = 0;
    std::uint64_t placeholders = 0;
    std::uint64_t damaged = 0;
};
DiscTotals disc_totals(const RunOutline& run, std::size_t disc);

// Where a document goes as it is made, a piece at a time.
using TextSink = std::function<void(std::string_view)>;
// A piece of about this size is handed on at once.
inline constexpr std::size_t kTextPiece = 64 << 10;

// Writes a document of the run a piece at a time: the page or the manifest.
using DocumentWriter = void (*)(const RunOutline& run, const TextSink& sink);
// The whole text a DocumentWriter makes of a record.
std::string text_of(const RunRecord& run, DocumentWriter write);

void write_manifest(const RunOutline& run, const TextSink& sink);
std::string manifest_json(const RunRecord& run);

// Longer is no manifest of ours: a reader needs no more of a file than one byte past this.
inline constexpr std::size_t kMaxManifestBytes = 64 << 20;

// Reads an earlier manifest: every picture it records as written, or why the text is not a
// manifest vmxart wrote ("discs[0].archives[2].pictures[1].width: ..."). Names are checked to
// be files of the disc's folder, so that nothing outside the output directory is ever named.
struct ManifestRead {
    std::vector<EarlierPicture> pictures;
    std::string reason;  // empty when it was read
};
ManifestRead parse_manifest(std::string_view text);

}  // namespace vmx::art
