// A file call the system refuses is told in the same words on every host: the words POSIX's
// strerror gives, from their first letter in lower case, as the rest of a sentence.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/files.hpp"
#include "host/terminal.hpp"
#include "support.hpp"

namespace {

using testing_support::kSep;
using testing_support::ScratchDir;

TEST(HostReasons, ARefusedFileCallIsToldInTheSameWordsOnEveryHost) {
    ScratchDir root;
    const std::string missing = root / "missing";
    const std::string file = root / "file";
    testing_support::write_file(file, "not a folder");
    struct Case {
        const char* what;
        std::function<std::string()> reason;
        const char* words;
    };
    const Case cases[] = {
        {"a file made in a folder that is not there",
         [&] {
             host::take_file_error();
             const auto made = host::PendingFile::create(missing + kSep, "x-", ".tmp", 0600);
             EXPECT_EQ(made, nullptr);
             return host::error_text(host::take_file_error());
         },
         "no such file or directory"},
        {"a folder listed that is not there",
         [&] {
             std::vector<host::DirectoryEntry> entries;
             std::string reason;
             EXPECT_FALSE(host::list_directory(missing, entries, reason));
             return reason;
         },
         "no such file or directory"},
        {"a folder made where a file is",
         [&] {
             std::string reason;
             EXPECT_FALSE(host::make_directories(file, reason));
             return reason;
         },
         "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reason(), c.words);
    }
}

}  // namespace
