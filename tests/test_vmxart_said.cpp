// What vmxart says of a run is true and said once: families a disc lacks, folders that take no
// file, errors on a terminal, inputs that stand for no disc, and the texts of a console window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/terminal.hpp"
#include "support.hpp"
#include "vmxart/texts.hpp"
#include "vmxart_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::host_lines;
using testing_support::host_seps;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A sample set of three discs, and disc 4 of the test's own that holds the 32k-colour events and
// the ending pictures of disc 1 but no eyecatch, background or wallpaper.
struct ThreeAndOdd {
    ScratchDir root;
    std::string temp = root / "temp";
    std::string error;
    std::string disc(int n) const {
        return n == 4 ? root / "odd" : root / ("set" + kSep + "disc" + std::to_string(n));
    }
    ThreeAndOdd() {
        testing_support::make_dirs(temp);
        error = make_sample({"--set", "3", root / "set"});
        const std::string odd = root / "odd";
        testing_support::make_dirs(odd + kSep + "velmor1");
        testing_support::write_file(odd + kSep + "velmor5.inf", std::string("VELMOR24\r\n"));
        for (const char* name : {"ebg32k.all", "eddata.all"}) {
            const std::string from = disc(1) + kSep + "velmor1" + kSep + name;
            testing_support::write_file(odd + kSep + "velmor1" + kSep + name,
                                        testing_support::read_file(from));
        }
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testing_support::vmxart::run_vmxart(args, testing_support::vmxart::temp_env(temp));
    }
};

// ---- --only over discs that lack the families ----

TEST(VmxartOnly, AFamilyADiscLacksIsNoErrorUnlessNoDiscHoldsAny) {
    ThreeAndOdd t;
    ASSERT_EQ(t.error, "");
    struct Case {
        const char* name;
        std::string only;
        std::vector<int> discs;
        int status;
        std::string err;                 // but the "vmxart: " of each line
        std::vector<std::string> lines;  // of the summary, after "disc N (disc): "
    };
    const std::string empty_velmor1 =
        "no archive of the set on this disc (velmor1/ is empty or "
        "missing)";
    const std::vector<Case> cases = {
        {"one disc lacks both",
         "n,e",
         {4, 2},
         0,
         "",
         {"0 pictures written to @4, 0 errors; no e, n on this disc",
          "9 pictures written to @2, 0 errors"}},
        {"one disc lacks one",
         "e,v",
         {4, 2},
         0,
         "",
         {"18 pictures written to @4, 0 errors; no e on this disc",
          "3 pictures written to @2, 0 errors; no v on this disc"}},
        {"the only disc lacks both",
         "n,e",
         {4},
         1,
         "no e, n on any disc\n",
         {"0 pictures written to @4, 0 errors; no e, n on this disc"}},
        {"every disc lacks it",
         "m",
         {2, 3},
         1,
         "no m on any disc\n",
         {"0 pictures written to @2, 0 errors; no m on this disc",
          "0 pictures written to @3, 0 errors; no m on this disc"}},
        {"a disc that holds nothing at all",
         "e",
         {5, 2},
         1,
         "@5disc: " + empty_velmor1 + "\n",
         {"0 pictures written to @5, 1 error; no e on this disc",
          "3 pictures written to @2, 0 errors"}},
    };
    // Disc 5 has a disc-info file and an empty velmor1/.
    const std::string bare = t.root / "bare";
    testing_support::make_dirs(bare + kSep + "velmor1");
    testing_support::write_file(bare + kSep + "velmor5.inf", std::string("VELMOR25\r\n"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string out = t.root / ("out" + std::to_string(i));
        auto disc_of = [&](int n) { return n == 5 ? bare : t.disc(n); };
        // "@4" is disc 4's output folder, "@5disc" disc 5 as given.
        auto expand = [&](std::string text) {
            for (int n = 1; n <= 5; ++n) {
                const std::string given = "@" + std::to_string(n) + "disc";
                for (std::size_t at = text.find(given); at != std::string::npos;
                     at = text.find(given))
                    text.replace(at, given.size(), disc_of(n));
                const std::string dir = "@" + std::to_string(n);
                for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir))
                    text.replace(at, dir.size(), out + kSep + "disc" + std::to_string(n));
            }
            return text;
        };
        std::vector<std::string> args = {"extract", "--no-gallery", "--only", c.only, "-o", out};
        std::string summary;
        for (std::size_t d = 0; d < c.discs.size(); ++d) {
            args.push_back(disc_of(c.discs[d]));
            summary += "disc " + std::to_string(c.discs[d]) + " (" + disc_of(c.discs[d]) +
                       "): " + expand(c.lines[d]) + "\n";
        }
        const RunResult r = t.run(args);
        EXPECT_EQ(r.status, c.status);
        std::string err;
        for (std::size_t at = 0; at < c.err.size();) {
            const std::size_t end = c.err.find('\n', at) + 1;
            err += "vmxart: " + expand(c.err.substr(at, end - at));
            at = end;
        }
        EXPECT_EQ(r.err, host_lines(err));
        EXPECT_EQ(r.out, summary);
    }
}

// ---- A folder of an earlier run that takes no file ----

// Said once for the disc with the count lost, as a full disk is; the other disc is written.
TEST(VmxartWrite, ADiscFolderThatTakesNoFileIsToldOnce) {
    ThreeAndOdd t;
    ASSERT_EQ(t.error, "");
    struct Case {
        const char* name;
        std::function<bool(const std::string& dir)> block;  // false: cannot be made here
        std::function<void(const std::string& dir)> unblock;
        std::string reason;  // empty: any
    };
    const std::vector<Case> cases = {
        {"a file where the folder was",
         [](const std::string& dir) {
             fs::remove_all(testing_support::fs_path(dir));
             testing_support::write_file(dir, std::string("a file"));
             return true;
         },
         [](const std::string&) {}, "not a directory"},
#ifndef _WIN32
        {"a folder that cannot be written",
         [](const std::string& dir) {
             // The owner's write permission; for root, the immutable flag.
             fs::permissions(
                 dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                 fs::perm_options::remove);
             if (::geteuid() == 0 &&
                 std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) != 0)
                 return false;
             return ::access(dir.c_str(), W_OK) != 0 || ::geteuid() == 0;
         },
         [](const std::string& dir) {
             std::system(("chattr -i '" + dir + "' 2>/dev/null").c_str());
             fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
         },
         ""},
#endif
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string out = t.root / ("out" + std::to_string(i));
        const std::string dir = out + kSep + "disc2";
        ASSERT_EQ(t.run({"extract", "-q", "-o", out, t.disc(1), t.disc(2)}).status, 0);
        if (!c.block(dir)) {
            c.unblock(dir);
            GTEST_SKIP() << "no folder that refuses files can be made here";
        }
        const RunResult r = t.run({"extract", "--no-gallery", "-o", out, t.disc(1), t.disc(2)});
        c.unblock(dir);
        EXPECT_EQ(r.status, 1);
        const std::string head = "vmxart: " + t.disc(2) + ": cannot write into " + dir + ": ";
        const std::string tail = host_lines("; 12 pictures of this disc were not written\n");
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        if (!c.reason.empty()) {
            EXPECT_NE(r.err.find(": " + c.reason + ";"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.out.find("disc 1 (" + t.disc(1) + "): 39 pictures written"), std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find("disc 2 (" + t.disc(2) + "): 0 pictures written to " + dir + ", 1 error"),
            std::string::npos)
            << r.out;
    }
}

// A disc folder of an earlier run that is gone is named once, with its pictures.
TEST(VmxartRerun, AFolderGoneSinceTheEarlierRunIsNamedOnce) {
    ThreeAndOdd t;
    ASSERT_EQ(t.error, "");
    const std::string out = t.root / "out";
    ASSERT_EQ(t.run({"extract", "-q", "-o", out, t.disc(1), t.disc(2), t.disc(3)}).status, 0);
    fs::remove_all(testing_support::fs_path(out + kSep + "disc2"));
    fs::remove(testing_support::fs_path(out + kSep + "disc3" + kSep + "Vmxec02.png"));
    const RunResult r = t.run({"extract", "-q", "--only", "e", "-o", out, t.disc(1)});
    EXPECT_EQ(r.status, 0);
    const std::string left_out = "; left out of the page and the manifest\n";
    EXPECT_EQ(r.err, host_lines("vmxart: " + out + kSep + "disc2" +
                                ": removed since the earlier run, with 12 pictures" + left_out +
                                "vmxart: " + out + kSep + "disc3" + kSep + "Vmxec02.png" +
                                ": removed since the earlier run" + left_out));
}

// ---- list ----

#ifndef _WIN32
// vmxart with standard output and error on one pseudo-terminal, as in a terminal window: all it
// showed there, with CR LF as the terminal is given it.
RunResult run_on_terminal(const std::vector<std::string>& args) {
    RunResult result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        const int none = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || none < 0) ::_exit(126);
        ::dup2(none, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(master);
        std::vector<char*> argv = {const_cast<char*>(VMXART_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VMXART_EXE, argv.data());
        ::_exit(127);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program and its terminal are gone
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(VmxartList, OnATerminalEachErrorIsShownOnce) {
    ThreeAndOdd t;
    ASSERT_EQ(t.error, "");
    const std::string missing = t.root / "missing.iso";
    const std::string zip = t.root / "bonus.zip";
    testing_support::write_file(zip, testing_support::Bytes{'P', 'K', 5, 6, 0, 0, 0, 0});
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        std::vector<std::string> args = {"list", missing, t.disc(2), zip};
        if (json) args.insert(args.begin() + 1, "--json");
        const RunResult r = run_on_terminal(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count_of(r.out, "no such file or directory"), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "a ZIP archive, which vmxart does not read"), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "Vmxn2004.png"), 1u) << r.out;
    }
}
#endif

// Whatever is refused, --json writes one document, with each refused input as an entry of its
// own in the order given, and its reason.
TEST(VmxartList, JsonIsADocumentWhateverIsRefused) {
    ThreeAndOdd t;
    ASSERT_EQ(t.error, "");
    const std::string zip = t.root / "bonus.zip";
    testing_support::write_file(zip, testing_support::Bytes{'P', 'K', 5, 6, 0, 0, 0, 0});
    const std::string empty = t.root / "empty.m3u";
    testing_support::write_file(empty, std::string("#EXTM3U\n"));
    const std::string playlist = t.root / "set.m3u";
    testing_support::write_file(playlist, std::string("set/disc2\nset/disc9.iso\n"));
    const std::string disc9 = t.root.path() + kSep + "set/disc9.iso";
    struct Entry {
        std::string disc;
        std::string error;  // empty: a disc read, with its number
    };
    struct Case {
        std::vector<std::string> given;
        std::vector<Entry> entries;
    };
    const std::string unpack = "a ZIP archive, which vmxart does not read; unpack it first";
    const std::vector<Case> cases = {
        {{zip}, {{zip, unpack}}},
        {{empty}, {{empty, "not a playlist of discs (it names no disc)"}}},
        {{zip, empty}, {{zip, unpack}, {empty, "not a playlist of discs (it names no disc)"}}},
        {{playlist, zip},
         {{t.root.path() + kSep + "set/disc2", ""},
          {playlist + ", line 2", disc9 + ": no such file or directory"},
          {zip, unpack}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given[0]);
        std::vector<std::string> args = {"list", "--json"};
        args.insert(args.end(), c.given.begin(), c.given.end());
        const RunResult r = t.run(args);
        EXPECT_EQ(r.status, 1);
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["schema"], 1);
        ASSERT_EQ(doc["discs"].size(), c.entries.size()) << r.out;
        std::string err;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const nlohmann::json& entry = doc["discs"][i];
            EXPECT_EQ(entry["disc"], c.entries[i].disc);
            if (c.entries[i].error.empty()) {
                EXPECT_EQ(entry["number"], 2);
                continue;
            }
            EXPECT_EQ(entry.size(), 2u) << entry.dump();
            EXPECT_EQ(entry["error"], c.entries[i].error);
            err += "vmxart: " + c.entries[i].disc + ": " + c.entries[i].error + "\n";
        }
        // Not on a terminal: the lines for a log as well.
        EXPECT_EQ(r.err, host_lines(err));
    }
}

// A drive letter takes no second colon, in the messages and in the list alike.
TEST(VmxartMessages, ASubjectEndingInAColonTakesNoSecond) {
    struct Case {
        std::string subject;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Q:", "Q: no such file or directory"},
        {"disc1.iso", "disc1.iso: no such file or directory"},
        {"D:\\discs\\a:b", "D:\\discs\\a:b: no such file or directory"},
        {"", ": no such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vmx::art::text::about(c.subject, "no such file or directory"), c.line);
        EXPECT_EQ(vmx::art::text::split_about(c.line, c.subject),
                  std::make_pair(c.subject, std::string("no such file or directory")));
    }
    EXPECT_EQ(vmx::art::text::packed_file("Q:", vmx::art::PackedForm::kZip),
              "Q: a ZIP archive, which vmxart does not read; unpack it first");

    ScratchDir root;
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.cwd = root.path();
    for (const char* command : {"list", "extract"}) {
        spec.args = {command, "Q:"};
        const RunResult r = testing_support::run(spec);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, host_lines("vmxart: Q: no such file or directory\n")) << command;
    }
}

// ---- The texts of a console window ----

TEST(VmxartConsole, TextsAreWrappedAtWordsForTheConsolesWidth) {
    struct Case {
        int columns;
        std::string text;
        std::string wrapped;
    };
    const std::vector<Case> cases = {
        {80, "short\n", "short\n"},
        {40, "The pictures are written as PNG files into one folder, beside the first item.\n",
         "The pictures are written as PNG files\ninto one folder, beside the first item.\n"},
        // Exactly the room (one column less than the console) stays one line.
        {40, std::string(39, 'x') + "\n", std::string(39, 'x') + "\n"},
        {40, std::string(39, 'x') + " y\n", std::string(39, 'x') + "\ny\n"},
        // A word longer than the room stays whole.
        {40, "into C:\\Users\\someone\\Pictures\\Velmor-disc-one pictures\n",
         "into\nC:\\Users\\someone\\Pictures\\Velmor-disc-one\npictures\n"},
        // An indented line goes on below its indent, two columns below the second.
        {40, "  disc folders, a folder that holds the whole set, an .m3u playlist\n",
         "  disc folders, a folder that holds the\n  whole set, an .m3u playlist\n"},
        {80,
         "  vmxart.exe extract -o DIR DISC...   write the pictures of each disc into "
         "DIR\\disc<N>\\\n",
         "  vmxart.exe extract -o DIR DISC...   write the pictures of each disc into\n" +
             std::string(38, ' ') + "DIR\\disc<N>\\\n"},
        {80, "  vmxart.exe --help   every command and option, and then some more words\n",
         "  vmxart.exe --help   every command and option, and then some more words\n"},
        {60, "  vmxart.exe --help   every command and option, and then some more words\n",
         "  vmxart.exe --help   every command and option, and then\n" + std::string(22, ' ') +
             "some more words\n"},
        // Where the second column leaves too little room, below the indent instead.
        {40, "  vmxart.exe --help   every command and option\n",
         "  vmxart.exe --help   every command and\n  option\n"},
        // Blank lines and the lack of a last newline are kept.
        {40, "a\n\nb", "a\n\nb"},
        // Characters, not bytes, fill a line.
        {12, "ヴェルモア ヴェルモア ヴェルモア\n", "ヴェルモア ヴェルモア\nヴェルモア\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::wrap_to_width(c.text, c.columns), c.wrapped) << c.columns << ": " << c.text;
    }
    // The text shown after a double click, at both widths: no line fills the console, and the
    // words are those of the text, in order.
    for (const int columns : {80, 40}) {
        SCOPED_TRACE(columns);
        const std::string text = vmx::art::text::kDropExplanation;
        const std::string wrapped = host::wrap_to_width(text, columns);
        std::size_t start = 0;
        while (start < wrapped.size()) {
            const std::size_t end = wrapped.find('\n', start);
            EXPECT_LT(end - start, static_cast<std::size_t>(columns))
                << wrapped.substr(start, end - start);
            start = end + 1;
        }
        auto words = [](const std::string& s) {
            std::vector<std::string> w;
            std::size_t at = 0;
            while ((at = s.find_first_not_of(" \n", at)) != std::string::npos) {
                const std::size_t end = s.find_first_of(" \n", at);
                w.push_back(s.substr(at, end - at));
                at = end;
            }
            return w;
        };
        EXPECT_EQ(words(wrapped), words(text));
        EXPECT_EQ(count_of(wrapped, "\n\n"), count_of(text, "\n\n"));
    }
}

TEST(VmxartConsole, ADropThatWroteNothingSaysSoAndOffersNoFolder) {
    const vmx::art::text::DropEnding none = vmx::art::text::drop_ending(0, "D:\\a pictures");
    EXPECT_EQ(none.text, "No picture was written.\n");
    EXPECT_FALSE(none.offer_open);
    const vmx::art::text::DropEnding some = vmx::art::text::drop_ending(1, "D:\\a pictures");
    EXPECT_EQ(some.text, "The pictures are in D:\\a pictures\n");
    EXPECT_TRUE(some.offer_open);
}

#ifdef _WIN32
// Under wine, in a console of its own as Explorer starts it (standard input is no console there,
// so the key wait ends at once).
RunResult run_with_own_console(const std::string& program, const std::vector<std::string>& args) {
    testing_support::RunSpec spec;
    spec.program = program;
    spec.args = args;
    spec.own_console = true;
    return testing_support::run(spec);
}

TEST(VmxartDropped, ADropThatWritesNothingSaysSo) {
    // A disc whose one archive is empty: its folder is made, no picture is written.
    ScratchDir root;
    const std::string disc = root / "empty disc";
    testing_support::make_dirs(disc + "\\velmor1");
    testing_support::write_file(disc + "\\velmor5.inf", std::string("VELMOR21\r\n"));
    testing_support::write_file(disc + "\\velmor1\\eyecatch.all", std::string());
    const RunResult r = run_with_own_console(VMXART_EXE, {disc});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no picture: the file is empty"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(", 1 error; no n, w, v, d, s, m on this disc\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nNo picture was written.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("The pictures are in"), std::string::npos) << r.out;
}

// vmxbmp in a window of its own says and ends as anywhere else.
TEST(VmxbmpDoubleClicked, SaysAndEndsAsFromAConsole) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"e", "out", "nowhere"}}) {
        testing_support::RunSpec spec;
        spec.program = VMXBMP_EXE;
        spec.args = args;
        spec.env = {"LANG=C"};
        const RunResult plain = testing_support::run(spec);
        spec.own_console = true;
        const RunResult own = testing_support::run(spec);
        EXPECT_EQ(own.status, plain.status);
        EXPECT_EQ(own.out, plain.out);
        EXPECT_EQ(own.err, plain.err);
    }
}
#endif

}  // namespace
