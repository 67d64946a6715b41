#include "host/unicode_win32.hpp"

#include <windows.h>

namespace host {

std::wstring widen(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // The length is passed explicitly, so n counts no terminator and the text need not have one.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

namespace {
// The longest path that every wide file function takes without the long form.
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

bool has_device_prefix(std::wstring_view path) {
    return path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') &&
           (path[1] == L'\\' || path[1] == L'/') && (path[2] == L'?' || path[2] == L'.') &&
           (path[3] == L'\\' || path[3] == L'/');
}
}  // namespace

std::wstring wide_path(std::string_view utf8) {
    std::wstring path = widen(utf8);
    if (has_device_prefix(path)) return path;
    // A relative path is as long as the current directory makes it.
    const bool absolute =
        path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    if (absolute && path.size() < kShortPathLimit) return path;
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    if (full.size() < kShortPathLimit || has_device_prefix(full)) return path;
    // The long form is taken literally: no "/" for "\\", no "." or ".." are resolved any more.
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return L"\\\\?\\UNC" + full.substr(1);
    return L"\\\\?\\" + full;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

Utf8Process& utf8_process(int argc, wchar_t** argv) {
    static Utf8Process process;
    for (int i = 0; i < argc; ++i) process.args.push_back(narrow(argv[i]));
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of terminated strings closed by an empty one.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            // Entries such as "=C:=C:\dir" are the per-drive directories, no variables.
            if (entry[0] != L'=') process.environment.push_back(narrow(entry));
        }
        FreeEnvironmentStringsW(block);
    }
    // Pointers are taken only after both lists are complete: a growing vector moves its strings,
    // and short ones hold their characters inside the object.
    for (std::string& a : process.args) process.argv.push_back(a.data());
    process.argv.push_back(nullptr);
    for (std::string& e : process.environment) process.envp.push_back(e.data());
    process.envp.push_back(nullptr);
    return process;
}

}  // namespace host
