// Files replaced on a rerun: the name of a finished picture holds one whole file at every
// instant, the old or the new, whatever stops the run; and a write that fails on a full disk
// keeps its reason, whichever thread reports it. Linux-only: O_TMPFILE, signals, tmpfs.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/files.hpp"
#include "run_record.hpp"
#include "support.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/run/output_files.hpp"
#include "vmxart/run/picture_records.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::Bytes;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;

bool makes_unnamed_files(const std::string& dir) {
    const int probe = ::open(dir.c_str(), O_RDWR | O_TMPFILE, 0600);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every file of dir by name.
std::map<std::string, Bytes> snapshot(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
    return files;
}

// While files are committed over one name again and again, a reader opens that name as fast as
// it can: it must find a file every time, and always one of the two whole contents.
TEST(ReplacedFile, TheNameHoldsOneWholeFileAtEveryInstant) {
    ScratchDir root;
    const std::string dir = root / "out";
    testing_support::make_dirs(dir);
    const std::string final_path = dir + "/Vmxn2001.bmp";
    const std::string old_bytes(6000, 'o');
    const std::string new_bytes(6000, 'n');
    struct Case {
        const char* name;
        bool unnamed;
    };
    for (const Case& c : {Case{"without a name until committed", true}, Case{"named", false}}) {
        SCOPED_TRACE(c.name);
        if (c.unnamed && !makes_unnamed_files(dir)) continue;
        testing_support::write_file(final_path, old_bytes);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0}, missing{0}, torn{0};
        std::thread reader([&] {
            std::string got(old_bytes.size() + 1, '\0');
            while (!done.load()) {
                const int fd = ::open(final_path.c_str(), O_RDONLY);
                if (fd < 0) {
                    ++missing;
                    continue;
                }
                const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
                ::close(fd);
                const std::string seen = got.substr(0, n < 0 ? 0 : static_cast<std::size_t>(n));
                if (seen != old_bytes && seen != new_bytes) ++torn;
                ++reads;
            }
        });
        for (int i = 0; i < 1500; ++i) {
            const std::string& bytes = i % 2 == 0 ? new_bytes : old_bytes;
            auto file =
                c.unnamed ? host::PendingFile::create_unnamed(dir + "/", ".vmxbmp-", ".part", 0644)
                          : host::PendingFile::create(dir + "/", ".vmxbmp-", ".part", 0644);
            ASSERT_NE(file, nullptr);
            file->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ASSERT_TRUE(file->commit(final_path));
        }
        done.store(true);
        reader.join();
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(missing.load(), 0);
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"Vmxn2001.bmp"});
    }
}

// A run over the finished folder of an earlier one, stopped by SIGINT or SIGKILL at several
// moments: every earlier file is still there, whole (the run writes the same bytes again).
// SIGINT leaves nothing else; SIGKILL may leave a complete copy under a temporary name, caught
// between its link and its rename.
// A few trials each in the suite; VMXBMP_STOP_TRIALS asks for more (hundreds, by hand).
struct Stopped {
    int signal_number;
    bool expect_clean;
};

int trials(int usual) {
    const char* asked = std::getenv("VMXBMP_STOP_TRIALS");
    const int n = asked != nullptr ? std::atoi(asked) : 0;
    return n > 0 ? n : usual;
}

void expect_earlier_files_whole(const std::map<std::string, Bytes>& earlier, const std::string& dir,
                                const char* temp_prefix, bool expect_clean) {
    std::size_t missing = 0;
    for (const auto& [name, bytes] : earlier) {
        const std::string path = dir + "/" + name;
        if (!testing_support::file_exists(path)) {
            ++missing;
            ADD_FAILURE() << name << " is missing";
            continue;
        }
        EXPECT_TRUE(read_file(path) == bytes) << name << " is not whole";
    }
    EXPECT_EQ(missing, 0u);
    for (const std::string& name : list_dir(dir)) {
        if (earlier.count(name) != 0) continue;
        EXPECT_FALSE(expect_clean) << "left behind: " << name;
        EXPECT_EQ(name.rfind(temp_prefix, 0), 0u) << name;
        // Caught between the link and the rename: the new picture, complete.
        const Bytes left = read_file(dir + "/" + name);
        bool whole = false;
        for (const auto& [earlier_name, bytes] : earlier) whole = whole || bytes == left;
        EXPECT_TRUE(whole) << name << " is not a complete picture";
        ::unlink((dir + "/" + name).c_str());
    }
}

// What a killed run leaves in the temporary directory, removed before the next one.
void empty_dir(const std::string& dir) {
    for (const std::string& name : list_dir(dir)) ::unlink((dir + "/" + name).c_str());
}

TEST(ReplacedFile, VmxbmpStoppedDuringARerunKeepsEveryEarlierPicture) {
    ScratchDir root;
    const std::string disc = root / "disc";
    const std::string out = root / "out";
    const std::string temp = root / "temp";
    ASSERT_EQ(testing_support::vmxart::make_sample({disc, "--scale", "10"}), "");
    testing_support::make_dirs(out);
    testing_support::make_dirs(temp);
    if (!makes_unnamed_files(out)) GTEST_SKIP() << "no O_TMPFILE on this file system";
    testing_support::RunSpec spec;
    spec.args = {"v", out, disc};
    spec.env = {"TEMP=" + temp, "LANG=C"};
    ASSERT_EQ(testing_support::run(spec).status, 0);
    const std::map<std::string, Bytes> earlier = snapshot(out);
    ASSERT_GT(earlier.size(), 100u);
    std::vector<std::string> names;
    for (const auto& entry : earlier) names.push_back(entry.first);

    int stopped = 0;
    const int count = trials(24);
    for (int trial = 0; trial < count; ++trial) {
        const Stopped how = trial % 2 == 0 ? Stopped{SIGINT, true} : Stopped{SIGKILL, false};
        SCOPED_TRACE("trial " + std::to_string(trial) + ", signal " +
                     std::to_string(how.signal_number));
        // Stopped once the rerun has replaced a picture further on each time.
        const std::string mark = out + "/" + names[(trial * 7 + 3) % (names.size() - 8)];
        const std::uint64_t before = inode_of(mark);
        auto run = testing_support::start_with_limits(spec, testing_support::Limits{});
        while (!run->finished() && inode_of(mark) == before) {
        }
        run->send(how.signal_number);
        const int status = run->wait().status;
        if (status == 0) continue;  // it ended first
        ++stopped;
        EXPECT_EQ(status, 128 + how.signal_number);
        expect_earlier_files_whole(earlier, out, ".vmxbmp-", how.expect_clean);
        if (how.expect_clean) {
            EXPECT_EQ(list_dir(temp), std::vector<std::string>{});
        }
        empty_dir(temp);
    }
    EXPECT_GT(stopped, count / 3);
}

TEST(ReplacedFile, VmxartStoppedDuringARerunKeepsEveryEarlierPicture) {
    ScratchDir root;
    const std::string disc = root / "disc";
    ASSERT_EQ(testing_support::vmxart::make_sample({disc, "--scale", "30"}), "");
    const std::string temp = root / "temp";
    const std::string out = root / "out";
    testing_support::make_dirs(temp);
    testing_support::make_dirs(out);
    if (!makes_unnamed_files(out)) GTEST_SKIP() << "no O_TMPFILE on this file system";
    testing_support::RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = {"extract", "-q", "-a", "-j", "4", "-f", "bmp", "-o", out, disc};
    spec.env = {"TMPDIR=" + temp};
    ASSERT_EQ(testing_support::run(spec).status, 0);
    const std::string pictures = out + "/disc2";
    const std::map<std::string, Bytes> earlier = snapshot(pictures);
    ASSERT_GT(earlier.size(), 500u);

    int stopped = 0;
    const int count = trials(8);
    for (int trial = 0; trial < count; ++trial) {
        const Stopped how = trial % 2 == 0 ? Stopped{SIGINT, true} : Stopped{SIGKILL, false};
        SCOPED_TRACE("trial " + std::to_string(trial) + ", signal " +
                     std::to_string(how.signal_number));
        auto run = testing_support::start_with_limits(spec, testing_support::Limits{});
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 25 * (trial % 8)));
        run->send(how.signal_number);
        const int status = run->wait().status;
        if (status == 0) continue;
        ++stopped;
        EXPECT_EQ(status, 128 + how.signal_number);
        expect_earlier_files_whole(earlier, pictures, ".vmxart-", how.expect_clean);
        if (how.expect_clean) {
            EXPECT_EQ(list_dir(temp), std::vector<std::string>{});
        }
        empty_dir(temp);
    }
    EXPECT_GT(stopped, count / 3);
}

// Whether the process holds a file being written into dir: a named partial file there, or one
// without a name, which its descriptor link shows as "dir/#inode (deleted)".
bool writing_into(int pid, const std::string& dir) {
    if (!testing_support::list_dir_matching(dir, ".vmxbmp-", ".part").empty()) return true;
    char real[4096];
    if (::realpath(dir.c_str(), real) == nullptr) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : list_dir(fds)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 &&
            std::string(target, static_cast<std::size_t>(n)).rfind(std::string(real) + "/#", 0) ==
                0) {
            return true;
        }
    }
    return false;
}

// A picture far larger than vmxbmp puts together in memory goes out without a name as well:
// kill -9 while it is written leaves the output directory as it was before it.
TEST(ReplacedFile, VmxbmpKilledWhileWritingALargePictureLeavesNoPartialFile) {
    testing_support::ScratchDisc d;
    if (!makes_unnamed_files(d.out)) GTEST_SKIP() << "no O_TMPFILE on this file system";
    namespace archives = testing_support::archives;
    Bytes archive = archives::background_record(archives::Layout::kBackground,
                                                {testing_support::make_test_picture(7, 16, 16)});
    archive.resize((archive.size() / 2048 + 1) * 2048, archives::kFiller);
    // Then a header claiming 8000 x 8000: 64 MB to stage and to write.
    for (std::uint32_t word : {0u, 0u, 8000u, 8000u, 32u, 0u, 0u, 0u}) {
        testing_support::put_be32(archive, word);
    }
    d.put("velmor1/nbgfile2.all", archive);
    auto run = testing_support::start_with_limits(d.spec("n"), testing_support::Limits{});
    const std::string first = d.out + "/Vmxn2001.bmp";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!run->finished() && std::chrono::steady_clock::now() < until &&
           !(testing_support::file_exists(first) && writing_into(run->pid(), d.out))) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(run->finished()) << "the run ended before the large picture was written";
    run->send(SIGKILL);
    EXPECT_EQ(run->wait().status, 128 + SIGKILL);
    EXPECT_EQ(list_dir(d.out), std::vector<std::string>{"Vmxn2001.bmp"});
}

// ---- A full disk keeps its reason ----

// A tmpfs of 64 KiB of the test's own, unmounted at the end; skipped where none can be mounted.
class SmallDisk {
  public:
    explicit SmallDisk(const std::string& dir) : dir_(dir) {
        testing_support::make_dirs(dir);
        mounted_ =
            std::system(("mount -t tmpfs -o size=64k vmx-replace-test '" + dir + "' 2>/dev/null")
                            .c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) std::system(("umount '" + dir_ + "'").c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// The write that ran out of room happened while the file was being filled; other file calls of
// the same thread (reading records back) cleared the thread's error since. flush and commit
// still say why.
TEST(FullDisk, AFailedFileKeepsItsReasonThroughOtherFileCalls) {
    ScratchDir root;
    const std::string dir = root / "small";
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string block(256 * 1024, 'x');
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "without a name" : "named");
        auto file = unnamed ? host::PendingFile::create_unnamed(dir + "/", ".t-", ".part", 0644)
                            : host::PendingFile::create(dir + "/", ".t-", ".part", 0644);
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < 8; ++i) {
            file->write(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
            host::take_file_error();
        }
        EXPECT_FALSE(file->flush());
        EXPECT_EQ(host::take_file_error(), ENOSPC);
        host::take_file_error();
        EXPECT_FALSE(file->commit(dir + "/manifest.json"));
        EXPECT_EQ(host::take_file_error(), ENOSPC);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    }
}

// The run's pictures as the page and the manifest read them, each record read back from the
// run's private file first, as a large run's are.
class SpilledPictures final : public vmx::art::RunPictures {
  public:
    SpilledPictures(const vmx::art::RunRecord& run, vmx::art::RecordSpill& spill)
        : inner_(run), spill_(spill) {}
    void each(std::size_t disc, std::size_t archive, const Visit& visit) const override {
        inner_.each(disc, archive,
                    [&](const vmx::art::ListedPicture& p, const vmx::art::PictureFiles* files) {
                        std::uint8_t record[8];
                        spill_.read(0, record, sizeof record);
                        visit(p, files);
                    });
    }
    std::uint64_t count(std::size_t disc, std::size_t archive) const override {
        return inner_.count(disc, archive);
    }
    std::uint64_t damaged(std::size_t disc, std::size_t archive) const override {
        return inner_.damaged(disc, archive);
    }
    bool has_files(const std::string& output) const override { return inner_.has_files(output); }

  private:
    vmx::art::RecordPictures inner_;
    vmx::art::RecordSpill& spill_;
};

// The manifest, made on a thread of its own, runs out of room part way through a run whose
// records lie in the temporary directory: the failure names the manifest and the system's reason.
TEST(FullDisk, TheManifestMadeOnAHelperThreadKeepsTheReason) {
    ScratchDir root;
    const std::string out = root / "small";
    SmallDisk disk(out);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    vmx::art::RecordSpill spill(temp + "/");
    const std::uint8_t bytes[64] = {};
    ASSERT_TRUE(spill.append(bytes, sizeof bytes).has_value());

    vmx::art::RunRecord run;
    vmx::art::DiscListing disc;
    disc.disc = "discs/one";
    disc.number = 2;
    vmx::art::ListedArchive archive;
    archive.letter = 'v';
    archive.family = "event";
    archive.archive = "velmor1/ebg32k.all";
    // Far more than the file system takes: the manifest's buffer fills and is written out while
    // the records are still being read.
    for (int n = 1; n <= 20000; ++n) {
        const std::string output = "disc2/Vmxev" + std::to_string(n) + ".png";
        archive.pictures.push_back(
            {n, 320, 240, false, 2048u * static_cast<unsigned>(n), output, false, true, {}});
        run.files[output] = {vmx::art::FileRecord{output, 1000, std::string(64, 'a')}, {}};
    }
    disc.archives.push_back(archive);
    run.discs.push_back(disc);
    const SpilledPictures pictures(run, spill);

    host::take_file_error();
    std::string failed;
    EXPECT_FALSE(vmx::art::write_gallery_files(
        out, {run.discs, pictures, run.earlier, run.problems}, failed));
    EXPECT_EQ(failed, out + "/manifest.json");
    EXPECT_EQ(host::error_text(host::take_file_error()), "no space left on device");
    EXPECT_EQ(list_dir(out), std::vector<std::string>{});
}

}  // namespace
#endif
