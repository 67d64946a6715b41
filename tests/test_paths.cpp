// Where a Write_Dir's trailing characters put the files: only "/" ends a directory on this host,
// so "out\" and "out:" are directories of those names, never name prefixes in the current
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testing_support;

#ifndef _WIN32
TEST(WriteDirSeparators, OnlySlashEndsADirectory) {
    struct Case {
        std::string write_dir;  // as given, relative to the run's directory
        std::string directory;  // the directory the file must land in
        std::string shown;      // the output path as echoed and reported
    };
    const Case cases[] = {
        {"out\\", "out\\", "out\\/Vmxec01.bmp"},
        {"out:", "out:", "out:/Vmxec01.bmp"},
        // A Shift_JIS name whose trail byte is 0x5C is a name like any other.
        {"\x95\x5C", "\x95\x5C", "\x95\x5C/Vmxec01.bmp"},
        {"out/", "out", "out/Vmxec01.bmp"},
        {"out//", "out", "out//Vmxec01.bmp"},
    };
    for (const Case& c : cases) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(c.write_dir + (existing ? " existing" : " missing"));
            ScratchDir root;
            make_disc(root / "disc", '1');
            write_file(root / "disc/velmor1/eyecatch.all", Bytes(37 * 2048, 0));
            make_dirs(root / "temp");
            if (existing) make_dirs(root / c.directory);

            RunSpec spec;
            spec.args = {"e", c.write_dir, "disc"};
            spec.env = {"TEMP=temp", "LANG=C.UTF-8"};
            spec.cwd = root.path();
            const RunResult r = run(spec);

            // Nothing but the three directories of the run lies beside them.
            std::vector<std::string> expected = {"disc", "temp"};
            if (existing) expected.push_back(c.directory);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(list_dir(root.path()), expected);
            if (existing) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.err, c.shown + "\r\n");
                EXPECT_EQ(list_dir(root / c.directory), std::vector<std::string>{"Vmxec01.bmp"});
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "");
                const std::string message = "[" + c.shown + "]に書き込めません。\n";
                ASSERT_GE(r.out.size(), message.size());
                EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
            }
        }
    }
}
#endif

}  // namespace
