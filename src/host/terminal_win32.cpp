#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <thread>

#include "host/files.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "host/unicode_win32.hpp"

namespace host {

namespace {

HANDLE console_of(DWORD handle) {
    HANDLE h = GetStdHandle(handle);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) ? h : nullptr;
}

HANDLE console_of_stderr() {
    return console_of(STD_ERROR_HANDLE);
}

int columns_of(HANDLE h) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info)) return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

// Where the components that may need creating begin: after a drive ("C:" or "C:\"), or after
// the server and share of "\\server\share\" and the "\\?\C:\" of a long path.
std::size_t first_creatable(const std::string& dir) {
    if (dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1])) {
        std::size_t at = 2;
        // In "\\server\share\dir" the two rounds step over "server\" and "share\" and stop at 15,
        // where "dir" begins. Without a separator after the share the result is one past the end,
        // and the loop in make_directories does not run at all.
        for (int component = 0; component < 2 && at < dir.size(); ++component) {
            while (at < dir.size() && !is_separator(dir[at])) ++at;
            ++at;
        }
        return at;
    }
    if (dir.size() >= 2 && dir[1] == ':') return 2;
    return 0;
}

}  // namespace

bool stderr_is_terminal() {
    return console_of_stderr() != nullptr;
}

bool stdout_is_terminal() {
    return console_of(STD_OUTPUT_HANDLE) != nullptr;
}

int stderr_columns() {
    return columns_of(console_of_stderr());
}

int stdout_columns() {
    return columns_of(console_of(STD_OUTPUT_HANDLE));
}

bool stderr_takes_line_controls() {
    HANDLE h = console_of_stderr();
    DWORD mode = 0;
    if (h == nullptr || !GetConsoleMode(h, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // The other mode bits are kept. A console that does not know this mode refuses it, and the
    // answer is false.
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool owns_console() {
    DWORD processes[2];
    // The return value is the number of processes on the console, even when they do not fit the
    // array, and 0 on failure. Started from a shell, the program shares the console with it and
    // the count is at least 2.
    return GetConsoleProcessList(processes, 2) == 1;
}

int wait_for_key(const std::string& prompt) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return -1;
    write_stderr(prompt + "\n");
    // Keys pressed while the program worked do not count.
    FlushConsoleInputBuffer(in);
    for (;;) {
        INPUT_RECORD record{};
        DWORD read = 0;
        if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return 0;
        // Key releases, mouse and window events arrive in the same queue. Without this test,
        // letting go of a key pressed earlier would count as an answer.
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
        // Shift on its way to a capital O is no key of its own.
        switch (record.Event.KeyEvent.wVirtualKeyCode) {
            case VK_SHIFT:
            case VK_CONTROL:
            case VK_MENU:
            case VK_CAPITAL:
            case VK_NUMLOCK:
            case VK_LWIN:
            case VK_RWIN:
                continue;
            default:
                // Function and arrow keys carry no character, so they return 0.
                return record.Event.KeyEvent.uChar.UnicodeChar;
        }
    }
}

bool is_directory(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool list_directory(const std::string& dir, std::vector<DirectoryEntry>& entries,
                    std::string& reason) {
    entries.clear();
    std::string pattern = dir.empty() ? "." : dir;
    if (!is_separator(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(wide_path(pattern).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        reason = error_text(static_cast<int>(GetLastError()));
        return false;
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
            continue;
        entries.push_back({narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return true;
}

std::string pictures_directory() {
    PWSTR path = nullptr;
    std::string dir;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, KF_FLAG_CREATE, nullptr, &path)))
        dir = narrow(path);
    // The buffer has to be released whether or not the call succeeded; a null pointer is allowed.
    // The loop after it stops at three characters so that "C:\" keeps its separator, without which
    // it would mean the drive's current directory.
    CoTaskMemFree(path);
    while (dir.size() > 3 && is_separator(dir.back())) dir.pop_back();
    return dir;
}

std::string volume_label(const std::string& drive) {
    std::string root = drive;
    // GetVolumeInformation wants the root with its final separator: "Q:" becomes "Q:\".
    if (root.empty() || !is_separator(root.back())) root += '\\';
    wchar_t label[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(widen(root).c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                               nullptr, 0)) {
        return "";
    }
    return narrow(label);
}

bool open_with_default_program(const std::string& path) {
    // Some handlers that ShellExecute hands a file to are COM objects.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE done =
        ShellExecuteW(nullptr, L"open", widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // A thread that already had COM in this mode also reports success, and that call must be
    // balanced too. A thread in another mode reports failure and must not be uninitialized here.
    if (SUCCEEDED(com)) CoUninitialize();
    // ShellExecute's old convention: a value above 32 is success.
    return reinterpret_cast<INT_PTR>(done) > 32;
}

bool make_directories(const std::string& dir, std::string& reason) {
    for (std::size_t i = first_creatable(dir); i <= dir.size(); ++i) {
        if (i < dir.size() && !is_separator(dir[i])) continue;
        const std::string path = dir.substr(0, i);
        // Every prefix that ends a component, skipping repeated separators.
        if (path.empty() || is_separator(path.back()) || path.back() == ':') continue;
        // An existing directory is passed over: creating it again may be denied (C:\Users).
        const DWORD there = GetFileAttributesW(wide_path(path).c_str());
        if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (!CreateDirectoryW(wide_path(path).c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) {
                reason = error_text(static_cast<int>(error));
                return false;
            }
        }
    }
    const DWORD attributes = GetFileAttributesW(wide_path(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        reason = error_text(static_cast<int>(GetLastError()));
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = error_text(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

std::string temporary_directory() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    // On success n leaves out the terminator; a larger value is the size that would have been
    // needed, with path not filled. The current directory then serves instead.
    std::string dir = n > 0 && n <= MAX_PATH ? narrow(std::wstring_view(path, n)) : ".";
    if (!is_separator(dir.back())) dir += '\\';
    return dir;
}

unsigned processor_count() {
    // The processors of this process's affinity mask; all of them when it spans several groups.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        // Each round clears the lowest set bit, so a mask of 1011 in binary takes three rounds.
        for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++n;
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace host
