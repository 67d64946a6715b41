#include "host/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace host {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int detail::current_error() {
    return errno;
}

std::string error_text(int code) {
    char text[256] = "";
    // The GNU form returns its text, which may not be the buffer; the POSIX form fills it.
    auto text_of = [&](auto result) -> std::string {
        if constexpr (std::is_same_v<decltype(result), char*>) {
            return result;
        } else {
            return result == 0 ? text : "error " + std::to_string(code);
        }
    };
    std::string words = text_of(::strerror_r(code, text, sizeof text));
    // "No space left on device" reads as the rest of a sentence: "no space left on device".
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' &&
        (words.size() < 2 || !(words[1] >= 'A' && words[1] <= 'Z'))) {
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    }
    return words;
}

static_assert(detail::kErrorNoRoom == ENOSPC && detail::kErrorTooMany == EMFILE);

bool refuses_more_files(int code) {
    return code == ENOSPC || code == EDQUOT || code == EROFS;
}

bool out_of_descriptors(int code) {
    return code == EMFILE || code == ENFILE;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

namespace detail {

std::string find_entry(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return "";
    std::string found;
    while (const dirent* entry = ::readdir(d)) {
        bool exact = false;
        if (detail::names_disc_entry(entry->d_name, name, exact)) {
            found = entry->d_name;
            // An exact-case match beats others that differ only in case.
            if (exact) break;
        }
    }
    ::closedir(d);
    return found;
}

void remove_now(const char* path) {
    ::unlink(path);
}

void write_stderr_now(const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(2, bytes, n);
        if (put <= 0) return;
        bytes += put;
        n -= static_cast<std::size_t>(put);
    }
}

}  // namespace detail

namespace detail {

namespace {

// prefix + 8 random characters + suffix, in dir.
std::string random_name(const std::string& dir, const char* prefix, const char* suffix) {
    return dir + prefix + random_suffix() + suffix;
}

constexpr int kNameAttempts = 100;

}  // namespace

int create_unique_file(const std::string& dir, const char* prefix, const char* suffix,
                       unsigned mode, std::string& path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = random_name(dir, prefix, suffix);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int create_unnamed_file(const std::string& dir, unsigned mode) {
#ifdef O_TMPFILE
    // The file gets its name through its /proc/self/fd link; without /proc it could get none,
    // so the file system is asked only when /proc is there. Probed once.
    static const bool kCanLink = ::access("/proc/self/fd", X_OK) == 0;
    if (!kCanLink) return -1;
    return ::open(dir.empty() ? "." : dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC,
                  static_cast<mode_t>(mode));
#else
    (void)dir;
    (void)mode;
    return -1;
#endif
}

namespace {

// Links the open file under path: by the descriptor itself where the kernel lets the file's own
// opener do so (Linux 6.10 and later: no walk through /proc), else through its /proc/self/fd link.
int link_fd(int fd, const char* self, const char* path) {
#ifdef AT_EMPTY_PATH
    static std::atomic<bool> by_descriptor{true};
    if (by_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return -1;
        const int result = ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
        // Refused by the descriptor but not by /proc: an older kernel, which asks a capability.
        if (result == 0) by_descriptor.store(false, std::memory_order_relaxed);
        return result;
    }
#else
    (void)fd;
#endif
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

}  // namespace

bool link_unnamed_file(int fd, const std::string& final_path, const std::string& dir,
                       const char* prefix, const char* suffix) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (link_fd(fd, self, final_path.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    // An existing file or link of that name is replaced in one step, never written through and
    // never removed first: the old file keeps the name until the rename gives it to the new one.
    // No signal comes between the link and the rename (a handler on another thread waits for
    // the guard), so the name passed through needs no clean-up slot; only kill -9 can leave it.
    InterruptGuard guard;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = random_name(dir, prefix, suffix);
        if (link_fd(fd, self, temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temporary.c_str(), final_path.c_str()) == 0) return true;
        const int code = errno;
        ::unlink(temporary.c_str());
        errno = code;
        return false;
    }
    return false;
}

}  // namespace detail

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

namespace detail {

bool replace_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace detail

namespace {

// The guard blocks the signals in its own thread only; in a process of several threads the
// handler may run in another one while a file is between being created and registered, or a
// new file may be created after the handler's pass. So the handler first stops new guarded
// steps, waits for those under way (a few system calls each), then removes.
std::atomic<int> g_guarded{0};
std::atomic<bool> g_ending{false};

void pause_briefly() {
    timespec pause{0, 100 * 1000};
    ::nanosleep(&pause, nullptr);
}

extern "C" void on_interrupt(int sig) {
    g_ending.store(true);
    // Bounded, so that a step stuck in the kernel cannot keep the interrupt from ending the run.
    for (int i = 0; i < 20000 && g_guarded.load() != 0; ++i) pause_briefly();
    remove_registered_files();
    write_interrupt_report();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

namespace {
// SIGPIPE too: standard output into a closed pipe ends the run, and must not leave files.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    return set;
}
}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_mask = interrupt_set();
    for (int sig : kInterrupts) {
        // A signal ignored on entry (nohup, a background job) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

InterruptGuard::InterruptGuard() {
    sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
    for (;;) {
        g_guarded.fetch_add(1);
        if (!g_ending.load()) return;
        // Another thread is ending the run: this one starts nothing more.
        g_guarded.fetch_sub(1);
        pause_briefly();
    }
}

InterruptGuard::~InterruptGuard() {
    g_guarded.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace host

namespace host {

std::string make_private_dir(const char* prefix) {
    std::string root = "/tmp";
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            root = value;
            break;
        }
    }
    std::string dir = root + "/" + prefix + "XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return "";
    return dir;
}

bool remove_dir(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

bool write_new_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

bool link_file(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

}  // namespace host
