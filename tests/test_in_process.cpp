// Several conversions in one process: each through a fresh conversion context, one after
// another, must write exactly the files that separate runs of the program write.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitmap/picture_file.hpp"
#include "bitmap/staging.hpp"
#include "convert/commands.hpp"
#include "convert/convert.hpp"
#include "host/stream.hpp"
#include "support.hpp"

namespace {

using namespace testing_support;
using namespace testing_support::archives;

// One archive family: its command letter and archive.
struct Family {
    char letter;
    std::string archive;  // below the disc root
};

// A disc with an eyecatch, a background and an event archive of two pictures each.
struct TwoPictureDisc : ScratchDisc {
    TwoPictureDisc() {
        Bytes eyecatch = eyecatch_record(make_test_picture(1, 320, 224));
        const Bytes second = eyecatch_record(make_test_picture(2, 320, 224));
        eyecatch.insert(eyecatch.end(), second.begin(), second.end());
        put(kEyecatch, eyecatch);

        SectorArchive background;
        // Sides that are not multiples of 8 or of 7, so the tile and stretch edges show.
        background.add(Layout::kBackground, RecordSpec{make_test_picture(3, 20, 13)});
        background.add(Layout::kBackground, RecordSpec{make_test_picture(4, 8, 30), 100, 40});
        put(kBackground2, background.bytes);

        Bytes event;
        for (std::uint32_t seed : {5u, 6u}) {
            Random random(seed, 977u);
            std::vector<std::uint16_t> words(288 * 144);
            for (auto& w : words) w = static_cast<std::uint16_t>(random.next() >> 7);
            const Bytes rec = event32k_record(words, 0x6B);
            event.insert(event.end(), rec.begin(), rec.end());
        }
        put(kEvent32k, event);
    }
};

// Every file of a directory by name.
std::vector<std::pair<std::string, Bytes>> files_of(const std::string& dir) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const std::string& name : list_dir(dir))
        files.emplace_back(name, read_file(dir + "/" + name));
    return files;
}

// The families converted one after another in this process, each with its own archive stream,
// staging file, writer and observer, all into one output directory.
void convert_in_process(const TwoPictureDisc& d, const std::vector<Family>& families, bool aspect,
                        const std::string& out_dir) {
    for (const Family& family : families) {
        const vmx::Command* command = vmx::find_command(family.letter);
        ASSERT_NE(command, nullptr) << family.letter;
        vmx::RunOptions options;
        options.aspect = aspect ? 1 : 0;
        host::InStream archive(
            std::make_unique<host::MemorySource>(read_file(d.disc + "/" + family.archive)));
        vmx::StagingFile staging(d.temp + "/");
        vmx::PictureFileWriter writer(out_dir + "/");
        vmx::ConversionObserver quiet;
        vmx::ConversionContext context{options, 2, archive, staging, writer, quiet};
        EXPECT_EQ(command->converter(command->mode, context), 2) << family.letter;
        staging.remove();
    }
}

struct SequenceCase {
    const char* name;
    std::vector<Family> families;
    bool aspect;
};

class InProcess : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(InProcess, FamiliesOneAfterAnotherWriteTheFilesOfSeparateRuns) {
    const SequenceCase& c = GetParam();
    TwoPictureDisc d;
    // The program, once per family, into out.
    for (const Family& family : c.families) {
        const std::vector<std::string> options =
            c.aspect ? std::vector<std::string>{"-a"} : std::vector<std::string>{};
        RunResult r = d.convert(std::string(1, family.letter), options);
        ASSERT_EQ(r.status, 0) << family.letter << ": " << r.out;
    }
    const auto separate = files_of(d.out);
    ASSERT_EQ(separate.size(), 2 * c.families.size());

    const std::string together = d.root / "together";
    make_dirs(together);
    convert_in_process(d, c.families, c.aspect, together);
    const auto in_process = files_of(together);

    ASSERT_EQ(in_process.size(), separate.size());
    for (std::size_t i = 0; i < separate.size(); ++i) {
        EXPECT_EQ(in_process[i].first, separate[i].first);
        EXPECT_EQ(hex_diff(separate[i].second, in_process[i].second), "") << separate[i].first;
    }
    EXPECT_EQ(list_dir(d.temp), std::vector<std::string>{});
}

const SequenceCase kSequences[] = {
    // The event pictures are 288 x 144 direct colour, the eyecatches 320 x 224 indexed: nothing
    // of the first may reach the header, palette or rows of the second.
    {"EventThenEyecatch", {{'v', kEvent32k}, {'e', kEyecatch}}, false},
    {"EyecatchThenBackgroundWithAspect", {{'e', kEyecatch}, {'n', kBackground2}}, true},
    {"BackgroundThenEyecatchThenEvent",
     {{'n', kBackground2}, {'e', kEyecatch}, {'v', kEvent32k}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Sequences, InProcess, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
