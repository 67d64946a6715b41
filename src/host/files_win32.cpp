#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "host/files.hpp"
#include "host/unicode_win32.hpp"

namespace host {

namespace {

DWORD attributes(const std::string& path) {
    return GetFileAttributesW(wide_path(path).c_str());
}

}  // namespace

bool is_regular_file(const std::string& path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool exists(const std::string& path) {
    return attributes(path) != INVALID_FILE_ATTRIBUTES;
}

int detail::current_error() {
    return static_cast<int>(GetLastError());
}

namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr int kDiskQuotaExceeded = 1295;

// The failures a file call meets most, in the words strerror gives them on POSIX hosts, so that
// a reason reads the same on every host.
const char* posix_words(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
            return "no such file or directory";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "too many open files";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "cannot allocate memory";
        case ERROR_INVALID_HANDLE:
            return "bad file descriptor";
        case ERROR_NOT_SAME_DEVICE:
            return "invalid cross-device link";
        case ERROR_WRITE_PROTECT:
            return "read-only file system";
        case ERROR_NOT_READY:
            return "no medium found";
        case ERROR_CRC:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_IO_DEVICE:
            return "input/output error";
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return "no space left on device";
        case kDiskQuotaExceeded:
            return "disk quota exceeded";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return "file exists";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return "broken pipe";
        case ERROR_DIR_NOT_EMPTY:
            return "directory not empty";
        case ERROR_FILENAME_EXCED_RANGE:
            return "file name too long";
        case ERROR_DIRECTORY:
            return "not a directory";
        default:
            return nullptr;
    }
}

}  // namespace

std::string error_text(int code) {
    if (const char* words = posix_words(code)) return words;
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length > 0 ? narrow(std::wstring(text, length)) : std::string();
    if (text != nullptr) LocalFree(text);
    // "The process cannot access the file.\r\n" is the rest of a sentence here.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                              words.back() == ' ')) {
        words.pop_back();
    }
    if (words.empty()) return "error " + std::to_string(code);
    if (words[0] >= 'A' && words[0] <= 'Z' &&
        (words.size() < 2 || words[1] < 'A' || words[1] > 'Z'))
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    return words;
}

static_assert(detail::kErrorNoRoom == ERROR_DISK_FULL &&
              detail::kErrorTooMany == ERROR_TOO_MANY_OPEN_FILES);

bool refuses_more_files(int code) {
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
           code == kDiskQuotaExceeded || code == ERROR_WRITE_PROTECT;
}

bool out_of_descriptors(int code) {
    return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NO_SYSTEM_RESOURCES;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    // No access asked for: the handle only reads the file's information, and opens a folder
    // too (FILE_FLAG_BACKUP_SEMANTICS).
    HANDLE h = CreateFileW(wide_path(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known) return std::nullopt;
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace detail {

std::string find_entry(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(wide_path(dir + "*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string found;
    do {
        std::string candidate = narrow(data.cFileName);
        bool exact = false;
        if (names_disc_entry(candidate, name, exact)) {
            found = candidate;
            if (exact) break;
        }
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return found;
}

void remove_now(const char* path) {
    DeleteFileW(wide_path(path).c_str());
}

void write_stderr_now(const char* bytes, std::size_t n) {
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(n), &put, nullptr);
}

}  // namespace detail

namespace detail {

int create_unique_file(const std::string& dir, const char* prefix, const char* suffix,
                       unsigned /*mode: the user's own directories are private on Windows*/,
                       std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + prefix + random_suffix() + suffix;
        // CREATE_NEW never opens what is there, links included; shared for deletion so that a
        // clean-up can remove the file while it is still open.
        HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
            if (fd < 0) {
                CloseHandle(h);
                DeleteFileW(wide_path(path).c_str());
            }
            return fd;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

}  // namespace detail

bool remove_file(const std::string& path) {
    return DeleteFileW(wide_path(path).c_str()) != 0;
}

namespace detail {

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_REPLACE_EXISTING) !=
           0;
}

// No unnamed files here: every output file takes the named way.
int create_unnamed_file(const std::string&, unsigned) {
    return -1;
}

}  // namespace detail

namespace {

// The console's control handler runs on a thread of its own: the guard is a lock it waits for,
// and it keeps the lock, so nothing is created or renamed once it has cleaned up.
std::recursive_mutex g_interrupt_lock;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_interrupt_lock.lock();
            remove_registered_files();
            write_interrupt_report();
            std::fflush(stdout);
            // The default handler ends the process as an interrupted one (STATUS_CONTROL_C_EXIT).
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

void install_interrupt_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptGuard::InterruptGuard() {
    g_interrupt_lock.lock();
}

InterruptGuard::~InterruptGuard() {
    g_interrupt_lock.unlock();
}

}  // namespace host

namespace host {

std::string make_private_dir(const char* prefix) {
    wchar_t root[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, root);
    if (n == 0 || n > MAX_PATH) return "";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string dir = narrow(root) + prefix + detail::random_suffix();
        // Inherits the permissions of the user's own temporary directory.
        if (CreateDirectoryW(wide_path(dir).c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
    }
    return "";
}

bool remove_dir(const std::string& path) {
    return RemoveDirectoryW(wide_path(path).c_str()) != 0;
}

bool write_new_file(const std::string& path, const std::string& bytes) {
    HANDLE h =
        CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool written = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                   put == bytes.size();
    return CloseHandle(h) && written;
}

bool link_file(const std::string& target, const std::string& link) {
    return CreateHardLinkW(wide_path(link).c_str(), wide_path(target).c_str(), nullptr) != 0;
}

}  // namespace host
