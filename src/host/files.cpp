#include "host/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

namespace host {

std::string host_path(std::string text) {
    if constexpr (kSeparator != '\\') {
        for (char& c : text) {
            if (c == '\\') c = kSeparator;
        }
    }
    return text;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The entry of dir that stands for name on a copied disc, or "" when there is none.
std::string find_entry(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return "";
    std::string found;
    while (const dirent* entry = ::readdir(d)) {
        std::string candidate = entry->d_name;
        std::string bare = candidate;
        if (bare.size() > 2 && bare.compare(bare.size() - 2, 2, ";1") == 0) {
            bare.resize(bare.size() - 2);
        }
        if (same_ignoring_case(bare, name)) {
            found = candidate;
            // An exact-case match beats others that differ only in case.
            if (bare == name) break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::string resolve_disc_path(const std::string& base, const std::string& rel) {
    std::string exact = base + rel;
    if (exists(exact)) return exact;
    std::string path = base;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find(kSeparator, i);
        if (j == std::string::npos) j = rel.size();
        std::string part = rel.substr(i, j - i);
        bool last = j == rel.size();
        if (!part.empty()) {
            std::string dir = path;
            std::string next = path + part;
            if (!exists(next)) {
                std::string entry = find_entry(dir, part);
                if (entry.empty()) return exact;
                next = path + entry;
            }
            path = next;
        }
        if (!last) path += kSeparator;
        i = j + 1;
    }
    return path;
}

int create_unique_file(const std::string& dir, const char* prefix, const char* suffix,
                       unsigned mode, std::string& path) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     (static_cast<std::uint64_t>(::getpid()) << 32)};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        for (int k = 0; k < 8; ++k) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        path = dir + prefix + name + suffix;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// Fixed storage, so that the signal handler reads only memory that is never reallocated.
constexpr std::size_t kSlotCapacity = 16384;
struct Slot {
    std::array<char, kSlotCapacity> path{};
    std::atomic<bool> armed{false};
};
std::array<Slot, static_cast<std::size_t>(CleanupSlot::kCount)> g_slots;

extern "C" void on_interrupt(int sig) {
    remove_registered_files();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void register_cleanup(CleanupSlot slot, const std::string& path) {
    Slot& s = g_slots[static_cast<std::size_t>(slot)];
    s.armed = false;
    if (path.size() >= kSlotCapacity) return;  // Longer than any host path; nothing to do.
    std::memcpy(s.path.data(), path.c_str(), path.size() + 1);
    s.armed = true;
}

void unregister_cleanup(CleanupSlot slot) {
    g_slots[static_cast<std::size_t>(slot)].armed = false;
}

void remove_registered_files() {
    for (auto& s : g_slots) {
        if (s.armed.exchange(false)) ::unlink(s.path.data());
    }
}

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
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

InterruptGuard::~InterruptGuard() {
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace host
