#include "host/files.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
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

namespace {
thread_local int g_last_file_error = 0;
}  // namespace

int take_file_error() {
    const int code = g_last_file_error;
    g_last_file_error = 0;
    return code;
}

void put_back_file_error(int code) {
    g_last_file_error = code;
}

void note_refused_open(int code) {
    if (out_of_descriptors(code)) g_last_file_error = code;
}

namespace detail {

void note_file_error(int code) {
    g_last_file_error = code;
}

}  // namespace detail

std::string directory_of(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    return path.substr(0, i);
}

std::string join_path(const std::string& dir, const std::string& name) {
    return dir.empty() || ends_in_separator(dir) ? dir + name : dir + kSeparator + name;
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            if (i > start) components.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return components;
}

std::string native_path(std::string text) {
    for (char& c : text) {
        if (c == '\\' || c == '/') c = kSeparator;
    }
    return text;
}

bool is_absolute_path(std::string_view path) {
    if (path.empty()) return false;
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') return true;
    return path.front() == '\\' || path.front() == '/';
#else
    return path.front() == '/';
#endif
}

namespace detail {

std::string random_suffix() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The clock as well, where a C++ library's random_device is not random.
    thread_local std::mt19937_64 rng{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::string suffix;
    for (int k = 0; k < 8; ++k) suffix += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return suffix;
}

bool names_disc_entry(const std::string& candidate, const std::string& name, bool& exact) {
    const NameMatch match = match_disc_name(candidate, name, NameRoute::kCopiedDisc);
    exact = match == NameMatch::kExact;
    return match != NameMatch::kNone;
}

}  // namespace detail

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
                std::string entry = detail::find_entry(dir, part);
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

namespace {

// Fixed storage, so that the signal handler reads only memory that is never reallocated. Each
// slot's word holds its state and a generation, so that a late unregister by a former owner
// can never release a slot that has been handed to another file since.
constexpr std::size_t kSlotCapacity = 4096;
constexpr std::uint64_t kSlotCount = kCleanupSlots;
enum SlotState : std::uint64_t { kFree = 0, kFilling = 1, kArmed = 2 };
struct Slot {
    std::array<char, kSlotCapacity> path{};
    std::atomic<std::uint64_t> word{kFree};  // generation << 2 | state
};
std::array<Slot, kSlotCount> g_slots;

constexpr std::uint64_t state_of(std::uint64_t word) {
    return word & 3;
}

}  // namespace

CleanupHandle register_cleanup(const std::string& path) {
    if (path.size() >= kSlotCapacity) return kNoCleanup;
    for (std::uint64_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = g_slots[i];
        std::uint64_t word = slot.word.load();
        if (state_of(word) != kFree) continue;
        const std::uint64_t generation = (word >> 2) + 1;
        if (!slot.word.compare_exchange_strong(word, generation << 2 | kFilling)) continue;
        std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
        slot.word.store(generation << 2 | kArmed);
        return generation * kSlotCount + i;
    }
    return kNoCleanup;
}

void unregister_cleanup(CleanupHandle handle) {
    if (handle == kNoCleanup) return;
    Slot& slot = g_slots[handle % kSlotCount];
    const std::uint64_t generation = handle / kSlotCount;
    std::uint64_t armed = generation << 2 | kArmed;
    slot.word.compare_exchange_strong(armed, generation << 2 | kFree);
}

void remove_registered_files() {
    for (auto& slot : g_slots) {
        std::uint64_t word = slot.word.load();
        if (state_of(word) != kArmed) continue;
        const std::uint64_t generation = word >> 2;
        if (slot.word.compare_exchange_strong(word, generation << 2 | kFilling)) {
            detail::remove_now(slot.path.data());
            slot.word.store(generation << 2 | kFree);
        }
    }
}

namespace {
std::atomic<const char*> g_report_format{nullptr};
std::atomic<std::uint64_t> g_report_done{0};
std::atomic<std::uint64_t> g_report_total{0};

// Decimal digits of n at the end of buf; returns where they start.
char* put_number(char* end, std::uint64_t n) {
    do {
        *--end = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return end;
}
}  // namespace

void set_interrupt_report(const char* format, std::uint64_t done, std::uint64_t total) {
    g_report_done.store(done);
    g_report_total.store(total);
    g_report_format.store(format);
}

void write_interrupt_report() {
    const char* format = g_report_format.load();
    if (format == nullptr) return;
    const std::uint64_t numbers[2] = {g_report_done.load(), g_report_total.load()};
    // No allocation and no stdio: this runs in the signal handler.
    char line[512];
    std::size_t n = 0;
    std::size_t used = 0;
    for (const char* p = format; *p != '\0' && n + 24 < sizeof line; ++p) {
        if (p[0] == '%' && p[1] == 'l' && p[2] == 'l' && p[3] == 'u' && used < 2) {
            char digits[24];
            char* end = digits + sizeof digits;
            for (char* d = put_number(end, numbers[used++]); d != end; ++d) line[n++] = *d;
            p += 3;
        } else {
            line[n++] = *p;
        }
    }
    detail::write_stderr_now(line, n);
}

namespace {
constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr std::size_t kFirstBuffer = 64 * 1024;
// A write at least this large goes straight to the file when nothing is buffered.
constexpr std::size_t kDirectWrite = 16 * 1024;
}  // namespace

std::unique_ptr<PendingFile> PendingFile::create(const std::string& dir, const char* prefix,
                                                 const char* suffix, unsigned mode) {
    // Created and registered under one guard, so no interrupt can leave it unregistered.
    InterruptGuard guard;
    std::string path;
    int fd = detail::create_unique_file(dir, prefix, suffix, mode, path);
    if (fd < 0) {
        detail::note_file_error(detail::current_error());
        return nullptr;
    }
    CleanupHandle slot = register_cleanup(path);
    if (slot == kNoCleanup) {
        ::close(fd);
        detail::remove_now(path.c_str());
        detail::note_file_error(detail::kErrorTooMany);
        return nullptr;
    }
    return std::unique_ptr<PendingFile>(new PendingFile(fd, std::move(path), slot));
}

std::unique_ptr<PendingFile> PendingFile::create_unnamed(const std::string& dir, const char* prefix,
                                                         const char* suffix, unsigned mode) {
    if (dir.empty() || ends_in_separator(dir)) {
        const int fd = detail::create_unnamed_file(dir, mode);
        if (fd >= 0) {
            std::unique_ptr<PendingFile> file(new PendingFile(fd, std::string(), kNoCleanup));
            file->unnamed_ = true;
            file->dir_ = dir;
            file->prefix_ = prefix;
            file->suffix_ = suffix;
            return file;
        }
        // Not on this host or file system, or the directory is not usable: the named way
        // tells which.
    }
    return create(dir, prefix, suffix, mode);
}

PendingFile::PendingFile(int fd, std::string path, CleanupHandle slot)
    : fd_(fd), path_(std::move(path)), slot_(slot) {}

PendingFile::~PendingFile() {
    if (fd_ >= 0) discard();
}

void PendingFile::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) return;
    if (buffer_.size() + n > kWriteBuffer && !flush()) return;
    if (n >= kWriteBuffer || (buffer_.empty() && n >= kDirectWrite)) {
        put(data, n);
        return;
    }
    // Grown as needed: most files are far smaller than the buffer may become.
    if (buffer_.capacity() == 0) buffer_.reserve(kFirstBuffer);
    buffer_.insert(buffer_.end(), data, data + n);
}

void PendingFile::put(const std::uint8_t* data, std::size_t n) {
    // At an offset of its own, so that starting over costs no system call.
    const std::size_t done = write_fd_fully_at(fd_, offset_, data, n);
    offset_ += done;
    failed_ = done != n;
    if (failed_) fail();
}

void PendingFile::write_gathered(std::span<const BytePiece> pieces) {
    if (!flush()) return;
    std::size_t n = 0;
    for (const BytePiece& piece : pieces) n += piece.size;
    const std::size_t done = write_fd_gathered_at(fd_, offset_, pieces);
    offset_ += done;
    if (done != n) fail();
}

bool PendingFile::flush() {
    if (!buffer_.empty() && !failed_) put(buffer_.data(), buffer_.size());
    buffer_.clear();
    return !failed_ || failure();
}

bool PendingFile::rewind() {
    if (!flush()) return false;
    offset_ = 0;
    return true;
}

bool PendingFile::truncate(std::uint64_t size) {
    if (!flush()) return false;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail();
    return !failed_ || failure();
}

std::int64_t PendingFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return read_fd_at(fd_, offset, dst, n);
}

void PendingFile::fail() {
    if (failed_ && error_ != 0) return;
    failed_ = true;
    // A write that stopped short without an error of its own ran out of room.
    const int code = detail::current_error();
    error_ = code != 0 ? code : detail::kErrorNoRoom;
    detail::note_file_error(error_);
}

bool PendingFile::failure() {
    detail::note_file_error(error_);
    return false;
}

void PendingFile::close_file() {
    if (fd_ >= 0 && ::close(fd_) != 0) fail();
    fd_ = -1;
}

bool PendingFile::commit(const std::string& final_path) {
    flush();
    if (unnamed_) {
#ifndef _WIN32
        // Nothing to unregister, so no guard unless a name must be passed through. Linked while
        // still open, since the descriptor is its only handle; a close that fails after that (a
        // network file system reporting a lost write) takes the name away again.
        bool placed =
            !failed_ && detail::link_unnamed_file(fd_, final_path, dir_, prefix_, suffix_);
        if (!failed_ && !placed) detail::note_file_error(detail::current_error());
        close_file();
        if (placed && failed_) {
            detail::remove_now(final_path.c_str());
            placed = false;
        }
        return placed || (failed_ && failure());
#endif
    }
    InterruptGuard guard;
    close_file();
    bool placed = !failed_ && detail::replace_file(path_, final_path);
    if (!failed_ && !placed) detail::note_file_error(detail::current_error());
    if (!placed) detail::remove_now(path_.c_str());
    unregister_cleanup(slot_);
    slot_ = kNoCleanup;
    return placed || (failed_ && failure());
}

void PendingFile::discard() {
    buffer_.clear();
    if (unnamed_) {
        close_file();
        return;
    }
    InterruptGuard guard;
    close_file();
    detail::remove_now(path_.c_str());
    unregister_cleanup(slot_);
    slot_ = kNoCleanup;
}

}  // namespace host
