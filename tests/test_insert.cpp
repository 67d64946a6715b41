// vmxart insert and what extract records for it: the record digests of the manifest, pictures
// read back from edited files, and the new discs, proved by a second reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "support.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;

RunResult vmxart(const std::vector<std::string>& args, const std::string& temp) {
    return testing_support::vmxart::run_vmxart(args, testing_support::vmxart::temp_env(temp));
}

std::string sha256_of(const Bytes& bytes, std::size_t from, std::size_t to) {
    return vmx::digest::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, to - from));
}

// ---- What extract records ----

// The members of the manifest's objects that insert reads, pinned: the run's settings, the
// schema and the members of a picture.
constexpr char kGoldenRun[] = R"({
  "aspect": false,
  "format": "png",
  "version": "VERSION"
})";
constexpr char kGoldenPictureMembers[] =
    "colour damaged earlier_run file height number offset output record_sha256 width";

TEST(InsertManifest, RecordsEachRecordsDigestAndTheRunsSettings) {
    ScratchDir root;
    ASSERT_EQ(make_sample({root / "disc"}), "");
    const std::string out = root / "out";
    const RunResult r = vmxart({"extract", "-q", "-o", out, root / "disc"}, root.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json manifest =
        nlohmann::json::parse(testing_support::read_file(out + kSep + "manifest.json"));
    EXPECT_EQ(manifest["schema"], 2);
    nlohmann::json run = manifest["run"];
    const std::string version = vmxart({"--version"}, root.path()).out;
    EXPECT_EQ("vmxart " + run["version"].get<std::string>() + "\n", version);
    run["version"] = "VERSION";
    EXPECT_EQ(run.dump(2), kGoldenRun);

    // Each record's digest against the archive's bytes from the record's start to the next
    // record's (the last one's to the archive's end): eyecatch and wallpaper records are 37
    // sectors, with one-sector placeholders between them.
    std::size_t checked = 0;
    std::set<char> families;
    for (const auto& archive : manifest["discs"][0]["archives"]) {
        const char letter = archive["family"].get<std::string>()[0];
        const Bytes bytes = testing_support::read_file(
            root / ("disc" + kSep + archive["archive"].get<std::string>()));
        const auto& pictures = archive["pictures"];
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const auto& p = pictures[i];
            std::string members;
            for (const auto& [key, value] : p.items())
                members += (members.empty() ? "" : " ") + key;
            EXPECT_EQ(members, kGoldenPictureMembers);
            const std::size_t from = p["offset"];
            std::size_t to =
                i + 1 < pictures.size() ? std::size_t{pictures[i + 1]["offset"]} : bytes.size();
            if (letter == 'e' || letter == 'w') to = from + 75776;
            EXPECT_EQ(p["record_sha256"], sha256_of(bytes, from, to))
                << letter << " " << p["number"];
            ++checked;
        }
        families.insert(letter);
    }
    EXPECT_EQ(families, (std::set<char>{'e', 'w', 'n', 'd', 's', 'v', 'm'}));
    EXPECT_GT(checked, 7u);
}

}  // namespace
