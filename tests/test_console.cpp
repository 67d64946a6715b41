// Standard output and the echo into a full device: a run whose report is lost ends with status 1,
// leaves no staging or partial file and no picture after the one whose echo failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;
using namespace testing_support::archives;

// The program with its standard output (fd 1) or standard error (fd 2) on /dev/full; the other
// stream is captured as usual. The redirection is fixed text; the arguments go as arguments.
RunResult run_into_full(const RunSpec& program, int fd) {
    RunSpec spec = program;
    spec.program = "/bin/sh";
    spec.args = {"-c", fd == 1 ? "exec \"$0\" \"$@\" >/dev/full" : "exec \"$0\" \"$@\" 2>/dev/full",
                 VMXBMP_EXE};
    spec.args.insert(spec.args.end(), program.args.begin(), program.args.end());
    return run(spec);
}

bool have_dev_full() {
    return file_exists("/dev/full");
}

const std::string kStdoutLost = "[stdout]に書き込めません。\n";

struct FullCase {
    const char* name;
    int fd;
    int pictures;                    // in the eyecatch archive
    std::vector<std::string> files;  // what the run keeps
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDevice : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDevice, EndsWithStatusOneAndLeavesNothingHalfDone) {
    if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
    const FullCase& c = GetParam();
    ScratchDisc d;
    Bytes archive;
    for (int n = 1; n <= c.pictures; ++n) {
        const Bytes rec =
            eyecatch_record(make_test_picture(static_cast<std::uint32_t>(n), 320, 224));
        archive.insert(archive.end(), rec.begin(), rec.end());
    }
    d.put(kEyecatch, archive);

    RunResult r = run_into_full(d.spec("e"), c.fd);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(d.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(list_dir(d.out), c.files);
    for (const std::string& name : c.files) {
        const Bytes file = read_file(d.out_file(name));
        ASSERT_GE(file.size(), 54u) << name;
        EXPECT_EQ(get_le32(file, 2), file.size()) << name;
    }
    if (c.fd == 1) {
        // The program's messages are lost; the word of it goes to standard error, after the
        // echo of the picture already written.
        std::string err;
        for (const std::string& name : c.files) err += d.out_file(name) + "\r\n";
        EXPECT_EQ(r.err, err + sjis(kStdoutLost));
    } else {
        EXPECT_NE(r.out.find(sjis("アイキャッチ画像を変換します。")), std::string::npos) << r.out;
    }
}

const FullCase kFullCases[] = {
    // The buffered messages fail at the first echo, after the first picture is complete.
    {"StdoutTwoPictures", 1, 2, {"Vmxec01.bmp"}},
    // Nothing echoed: the failure shows when the messages are flushed at the end.
    {"StdoutEmptyArchive", 1, 0, {}},
    {"EchoTwoPictures", 2, 2, {"Vmxec01.bmp"}},
};

INSTANTIATE_TEST_SUITE_P(Console, FullDevice, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FullDevice, UsageTextThatCannotBeWrittenEndsWithStatusOne) {
    if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
    RunSpec usage;
    RunResult r = run_into_full(usage, 1);
    EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
