// The file system as the program needs it: the host separator, lookups of disc names that
// tolerate the case and version suffixes of copied discs, files created safely in shared
// directories, and the list of files to remove when a run is cut short.
#pragma once

#include <compare>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.hpp"
#include "host/stream.hpp"

namespace host {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Whether a directory text already ends in a separator of this host (is_separator).
constexpr bool ends_in_separator(std::string_view dir) {
    return !dir.empty() && is_separator(dir.back());
}

// The directory part of path as given, with its separator; empty for a bare name.
std::string directory_of(const std::string& path);
// name in dir: dir, the host separator unless dir is empty or ends in one, name.
std::string join_path(const std::string& dir, const std::string& name);

// The components of a path, split at the host's separators; empty ones (a leading or a doubled
// separator) are left out.
std::vector<std::string_view> path_components(std::string_view path);

// A path written on another system (a sheet's file name) in this host's form: "\\" and "/" both
// become kSeparator.
std::string native_path(std::string text);

// Whether path names a file without regard to the current directory: it starts with a
// separator, or on Windows with a drive letter.
bool is_absolute_path(std::string_view path);

// A text with every backslash of the program's own path literals turned into the host separator.
std::string host_path(std::string text);

bool is_regular_file(const std::string& path);
bool exists(const std::string& path);

// What tells a file or folder from every other on the host, whatever path leads to it: its
// device and inode, on Windows its volume's serial number and file index.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};
// Nothing when path does not exist or cannot be looked at; a link leads to its target.
std::optional<FileIdentity> file_identity(const std::string& path);

// The path of rel (a relative path whose components are separated by kSeparator) below base as
// it exists on the host: the exact name where it exists, otherwise each component matched without
// regard to ASCII case and with an optional ";1". Returns base + rel unchanged when nothing
// matches, so that opening it fails as it would have.
std::string resolve_disc_path(const std::string& base, const std::string& rel);

bool remove_file(const std::string& path);

// A new directory readable by its owner only, under TMPDIR, TEMP or TMP (on Windows the
// user's temporary directory), named prefix + random; "" when none can be made.
std::string make_private_dir(const char* prefix);
bool remove_dir(const std::string& path);
// Creates path with these bytes; false when it exists or cannot be written.
bool write_new_file(const std::string& path, const std::string& bytes);
// A second name for target: a symbolic link, or a hard link on Windows (same volume only).
bool link_file(const std::string& target, const std::string& link);

// Why a file of the program's own could not be made or written: the system's code of the last
// such failure in this thread (errno, or GetLastError on Windows; 0 when none), its words
// (strerror, or the Windows system message), and whether it says that the directory takes no
// more files at all (no space, over quota, read-only) rather than that one file failed.
// take_file_error() returns the code and clears it.
int take_file_error();
// Notes code, which another thread took, for take_file_error() of this one.
void put_back_file_error(int code);
std::string error_text(int code);
bool refuses_more_files(int code);
// Whether code says that the process or the system has no descriptor left (EMFILE, ENFILE; on
// Windows too many open files): a refusal that says nothing of the file. A file opened for
// reading notes such a refusal for take_file_error(), and only such a one.
bool out_of_descriptors(int code);
void note_refused_open(int code);

// Files that must not survive an abnormal end: the signal handlers and the error exit remove
// whatever is registered. Slots keep their text in fixed storage, so the handler can use it.
// Returns the slot's handle, or kNoCleanup when none is free or the path does not fit one.
// Enough for every file a run of either program has in flight at once where the file system
// makes no files without names (vmxart checks its worst case against it).
inline constexpr std::size_t kCleanupSlots = 512;
using CleanupHandle = std::uint64_t;
inline constexpr CleanupHandle kNoCleanup = 0;
CleanupHandle register_cleanup(const std::string& path);
void unregister_cleanup(CleanupHandle handle);
void remove_registered_files();

// SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows Ctrl-C, Ctrl-Break and closing the console)
// remove the registered files and end the process with the
// signal's usual status. SIGXFSZ is ignored, so that a write beyond the file-size limit fails and
// is reported like any other failed write.
void install_interrupt_handlers();

// A line for the interrupt handler to write on standard error before the program ends, with
// done and total put in for the two "%llu" of format (a static text); nullptr for none. Safe to
// call from any thread as the counts change.
void set_interrupt_report(const char* format, std::uint64_t done, std::uint64_t total);
// Writes that line, if there is one; safe in a signal handler.
void write_interrupt_report();

// Holds those signals back for its lifetime. A file is created and registered, or renamed or
// removed and unregistered, under one guard, so that no interrupt falls between the two steps.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
#ifndef _WIN32
    sigset_t saved_{};
#endif
};

// What each host's file (files_posix.cpp, files_win32.cpp) gives the common code.
namespace detail {
// The system's code of the failure just met (errno, or GetLastError on Windows), and the codes
// of two failures the program finds itself: a write cut short, no clean-up slot free.
int current_error();
#ifdef _WIN32
inline constexpr int kErrorNoRoom = 112;  // ERROR_DISK_FULL
inline constexpr int kErrorTooMany = 4;   // ERROR_TOO_MANY_OPEN_FILES
#else
inline constexpr int kErrorNoRoom = 28;   // ENOSPC
inline constexpr int kErrorTooMany = 24;  // EMFILE
#endif
// Records it for take_file_error() of this thread.
void note_file_error(int code);
// Whether a directory entry stands for name on a copied disc; exact tells whether it is name.
bool names_disc_entry(const std::string& candidate, const std::string& name, bool& exact);
// The entry of dir that stands for name, or "" when there is none.
std::string find_entry(const std::string& dir, const std::string& name);
// Removes a file; safe in a signal handler.
void remove_now(const char* path);
// Writes bytes to standard error; safe in a signal handler.
void write_stderr_now(const char* bytes, std::size_t n);
// Creates a new file in dir (a prefix, empty for the current directory) named
// prefix + random + suffix: exclusively, never through an existing file or link, with the given
// permission bits. Returns the descriptor, or -1; path receives the name.
int create_unique_file(const std::string& dir, const char* prefix, const char* suffix,
                       unsigned mode, std::string& path);
// Eight random letters and digits, for the names of files and directories made in shared places.
std::string random_suffix();
// Moves from over to, replacing to.
bool replace_file(const std::string& from, const std::string& to);
// A new file without a name in dir (empty for the current directory), where the host and the
// file system can make one (Linux O_TMPFILE); -1 elsewhere.
int create_unnamed_file(const std::string& dir, unsigned mode);
// Gives such a file the name final_path, replacing a file or link of that name without writing
// through it: through a name dir + prefix + random + suffix of its own and a rename over the old
// one, so that the name always holds one whole file, the old one or the new.
bool link_unnamed_file(int fd, const std::string& final_path, const std::string& dir,
                       const char* prefix, const char* suffix);
}  // namespace detail

}  // namespace host

namespace host {

// A file of the program's own in a directory that others may share (the temporary directory,
// Write_Dir): created exclusively under a random name (prefix + 8 characters + suffix), never
// through an existing file or link, registered for removal at an abnormal end, and finally
// either committed (renamed over its final name) or discarded. Writes are buffered; the first
// failure sticks and is reported by flush and commit.
class PendingFile final : public Source, public ByteSink {
  public:
    // nullptr when the file cannot be created in dir (a prefix, empty for the current directory).
    static std::unique_ptr<PendingFile> create(const std::string& dir, const char* prefix,
                                               const char* suffix, unsigned mode);
    // The same, but where the file system can make a file without a name (Linux O_TMPFILE) the
    // file has none until commit links it into place, and there is nothing to register; path()
    // is empty then. Elsewhere as create. dir must be empty or end in a separator. Over an
    // existing file it passes through a name of its own for the moment between its link and its
    // rename, under an InterruptGuard: only kill -9 at that moment leaves that name behind.
    static std::unique_ptr<PendingFile> create_unnamed(const std::string& dir, const char* prefix,
                                                       const char* suffix, unsigned mode);
    ~PendingFile() override;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const std::uint8_t* data, std::size_t n) override;
    // After what is buffered, the pieces straight from where they lie, in one gathered write.
    void write_gathered(std::span<const BytePiece> pieces) override;
    // Puts the buffered bytes into the file; false once any write failed.
    bool flush();
    // Starts writing at offset 0 again, over what the file holds.
    bool rewind();
    // Cuts the file to size bytes.
    bool truncate(std::uint64_t size);
    // Reads what has been flushed.
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;

    // Flushes, closes and renames the file to final_path, replacing a file of that name in one
    // step: the old file keeps the name until the new one is complete. On failure the file is
    // removed and false returned.
    bool commit(const std::string& final_path);
    // Closes and removes the file.
    void discard();

  private:
    PendingFile(int fd, std::string path, CleanupHandle slot);
    void close_file();
    // The first failure: it sticks, and its reason is noted for take_file_error().
    void fail();
    // That reason noted again for the calling thread, so that it survives whatever cleared the
    // thread's error since, or a failure met on another thread; false.
    bool failure();
    void put(const std::uint8_t* data, std::size_t n);

    int fd_;
    std::string path_;
    CleanupHandle slot_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;  // where the next write goes
    bool failed_ = false;
    int error_ = 0;  // the system's code of that failure
    // For an unnamed file: where it goes and the pattern of the name it may pass through.
    bool unnamed_ = false;
    std::string dir_;
    const char* prefix_ = "";
    const char* suffix_ = "";
};

}  // namespace host
