// Test code, for the tests and the fuzz target only (no source of the programs includes it): one
// extraction held whole, every picture's record in memory, and the page and the manifest written
// from it into one string.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/report/gallery.hpp"
#include "vmxart/report/manifest.hpp"

namespace vmx::art {

struct RunRecord {
    std::vector<DiscListing> discs;             // this run's, in the order given
    std::map<std::string, PictureFiles> files;  // by ListedPicture::output
    std::vector<EarlierPicture> earlier;        // kept from earlier runs
    std::vector<std::string> problems;          // this run's report, a line each
};

// The RunPictures of a RunRecord: each disc's archives' own lists of pictures.
class RecordPictures final : public RunPictures {
  public:
    explicit RecordPictures(const RunRecord& run) : run_(run) {}

    void each(std::size_t disc, std::size_t archive, const Visit& visit) const override {
        for (const ListedPicture& p : run_.discs[disc].archives[archive].pictures) {
            const auto found = run_.files.find(p.output);
            visit(p, found == run_.files.end() ? nullptr : &found->second);
        }
    }
    std::uint64_t count(std::size_t disc, std::size_t archive) const override {
        return run_.discs[disc].archives[archive].pictures.size();
    }
    std::uint64_t damaged(std::size_t disc, std::size_t archive) const override {
        const auto& pictures = run_.discs[disc].archives[archive].pictures;
        return static_cast<std::uint64_t>(std::count_if(
            pictures.begin(), pictures.end(), [](const ListedPicture& p) { return p.damaged; }));
    }
    bool has_files(const std::string& output) const override {
        return run_.files.count(output) != 0;
    }

  private:
    const RunRecord& run_;
};

// The whole text a DocumentWriter makes of a record.
inline std::string text_of(const RunRecord& run, DocumentWriter write) {
    const RecordPictures pictures(run);
    std::string text;
    write({run.discs, pictures, run.earlier, run.problems},
          [&](std::string_view piece) { text += piece; });
    return text;
}

inline std::string manifest_json(const RunRecord& run) {
    return text_of(run, write_manifest);
}

inline std::string gallery_html(const RunRecord& run) {
    return text_of(run, write_gallery_page);
}

}  // namespace vmx::art
