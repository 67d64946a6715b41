// UTF-8 inside, UTF-16 at the Windows API.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path as the wide file functions take it. Where it is too long for the old limit (MAX_PATH,
// less the 12 characters CreateDirectory keeps free), made absolute, with backslashes and
// without "." and "..", and marked "\\?\" (or "\\?\UNC\" for a share) so that the system
// takes it as it is, up to 32767 characters; otherwise as given.
std::wstring wide_path(std::string_view utf8);

// A regular disk file opened for reading as a C runtime descriptor, with its size; -1 for
// anything else (a directory, a pipe, a device such as CON or NUL) or when it cannot be opened.
int open_disk_file(const std::string& path, std::uint64_t& size);

// The command line and the environment block as UTF-8, kept for the life of the process: what
// main() would have got on a POSIX host.
struct Utf8Process {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<char*> argv;  // args, then a null pointer
    std::vector<char*> envp;  // environment, then a null pointer
};
Utf8Process& utf8_process(int argc, wchar_t** argv);

}  // namespace host

#endif
