// Folders whose paths are longer than the 260 characters Windows once allowed: a disc is read
// from one and the pictures are written into one, as from and into any other folder. The files
// there are made, read and removed through the program's own host calls, which is what the
// C++ library of the Windows build cannot do with such paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/files.hpp"
#include "host/stream.hpp"
#include "host/terminal.hpp"
#ifdef _WIN32
#include "host/unicode_win32.hpp"
#endif
#include "support.hpp"
#include "vmxart_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;

// A folder below root, not yet made, whose path is well over 260 characters.
std::string long_folder_below(const std::string& root) {
    std::string path = root;
    for (int i = 0; path.size() <= 300; ++i)
        path += kSep + "a folder whose name alone takes up sixty characters, number " +
                std::to_string(i);
    return path;
}

void make_folder(const std::string& dir) {
    std::string reason;
    ASSERT_TRUE(host::make_directories(dir, reason)) << dir << ": " << reason;
}

Bytes read_host_file(const std::string& path) {
    const std::unique_ptr<host::Source> source = host::open_file_source(path);
    if (source == nullptr) return {};
    Bytes bytes(source->known_size());
    if (source->read_at(0, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()))
        return {};
    return bytes;
}

std::vector<std::string> host_names(const std::string& dir) {
    std::vector<host::DirectoryEntry> entries;
    std::string reason;
    EXPECT_TRUE(host::list_directory(dir, entries, reason)) << dir << ": " << reason;
    std::vector<std::string> names;
    for (const host::DirectoryEntry& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies the tree from (a short path) to to, through the host's calls.
void copy_tree(const std::string& from, const std::string& to) {
    make_folder(to);
    const fs::path base = testing_support::fs_path(from);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(base)) {
        const std::string rel = testing_support::utf8_of(e.path().lexically_relative(base));
        const std::string there = to + kSep + host::native_path(rel);
        if (e.is_directory()) {
            make_folder(there);
        } else {
            const Bytes bytes = testing_support::read_file(testing_support::utf8_of(e.path()));
            ASSERT_TRUE(host::write_new_file(there, std::string(bytes.begin(), bytes.end())))
                << there;
        }
    }
}

// The C++ library of the Windows build cannot remove what lies that deep.
void remove_tree(const std::string& dir) {
    std::vector<host::DirectoryEntry> entries;
    std::string reason;
    if (!host::list_directory(dir, entries, reason)) return;
    for (const host::DirectoryEntry& e : entries) {
        const std::string path = dir + kSep + e.name;
        if (e.directory) {
            remove_tree(path);
        } else {
            host::remove_file(path);
        }
    }
    host::remove_dir(dir);
}

TEST(LongPaths, ADiscInADeepFolderIsExtractedIntoAnotherAsIntoAShortOne) {
    ScratchDir root;
    const std::string temp = root / "temp";
    const std::string disc = root / "disc";
    testing_support::make_dirs(temp);
    ASSERT_EQ(testing_support::vmxart::make_sample({disc}), "");
    const std::string deep = long_folder_below(root.path());
    ASSERT_GT(deep.size(), 300u);
    const std::string deep_disc = deep + kSep + "disc";
    copy_tree(disc, deep_disc);
    if (HasFatalFailure()) return;

    struct Case {
        const char* program;
        // The arguments for an output folder and a disc; the pictures land in out/picture_dir.
        std::vector<std::string> (*args)(const std::string& out, const std::string& disc);
        const char* picture_dir;
    };
    const Case cases[] = {
        {VMXART_EXE,
         [](const std::string& out, const std::string& d) {
             return std::vector<std::string>{"extract", "-q", "-o", out, d};
         },
         "disc2"},
        {VMXBMP_EXE,
         [](const std::string& out, const std::string& d) {
             return std::vector<std::string>{"e", out, d};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string shallow_out = root / "out";
        const std::string deep_out = deep + kSep + "out";
        make_folder(shallow_out);
        make_folder(deep_out);
        testing_support::RunSpec spec;
        spec.program = c.program;
        spec.env = testing_support::vmxart::temp_env(temp);
        spec.args = c.args(shallow_out, disc);
        const RunResult shallow = testing_support::run(spec);
        ASSERT_EQ(shallow.status, 0) << shallow.out << shallow.err;
        // The disc with "/" for its separators, which the system takes in a long path only
        // once they are turned into its own.
        std::string slashed_disc = deep_disc;
        std::replace(slashed_disc.begin(), slashed_disc.end(), '\\', '/');
        spec.args = c.args(deep_out, slashed_disc);
        const RunResult deeper = testing_support::run(spec);
        EXPECT_EQ(deeper.status, 0) << deeper.out << deeper.err;

        const std::string pictures = *c.picture_dir == '\0' ? "" : kSep + c.picture_dir;
        const std::vector<std::string> names =
            testing_support::list_dir_matching(shallow_out + pictures, "Vmx", "");
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(host_names(deep_out + pictures), names);
        for (const std::string& name : names) {
            EXPECT_EQ(read_host_file(deep_out + pictures + kSep + name),
                      testing_support::read_file(shallow_out + pictures + kSep + name))
                << name;
        }
        EXPECT_TRUE(testing_support::list_dir(temp).empty());
        remove_tree(deep_out);
        fs::remove_all(testing_support::fs_path(shallow_out));
    }
    remove_tree(deep_disc);
    EXPECT_EQ(host_names(deep), std::vector<std::string>{});
    for (std::string dir = deep; dir.size() > root.path().size(); dir.resize(dir.rfind(kSep[0])))
        host::remove_dir(dir);
}

#ifdef _WIN32
// Under wine any path is taken at any length, so the form given to the system is checked
// itself: a path past the limit goes absolute, with backslashes, resolved and marked as one the
// system must take as it is; shorter ones go as they are.
TEST(LongPaths, ThePathGivenToWindowsTakesTheLongFormPastTheLimit) {
    const std::string long_part = std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\c.bin";
    const std::string here = testing_support::utf8_of(fs::current_path());
    struct Case {
        std::string given;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\dir\\file.bin", "C:\\dir\\file.bin"},
        {"C:/dir/./file.bin", "C:/dir/./file.bin"},
        {"file.bin", "file.bin"},
        {"C:\\x\\" + long_part, "\\\\?\\C:\\x\\" + long_part},
        {"C:/x/./y/../" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/c.bin",
         "\\\\?\\C:\\x\\" + long_part},
        {"\\\\server\\share\\" + long_part, "\\\\?\\UNC\\server\\share\\" + long_part},
        {"\\\\?\\C:\\x\\" + long_part, "\\\\?\\C:\\x\\" + long_part},
        {long_part, "\\\\?\\" + here + (here.back() == '\\' ? "" : "\\") + long_part},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(host::narrow(host::wide_path(c.given)), c.expected);
    }
}
#endif

}  // namespace
