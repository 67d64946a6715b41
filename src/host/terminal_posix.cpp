#include "host/terminal.hpp"

#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/files.hpp"
#include "host/text.hpp"

// The environment a program started for the user inherits.
extern char** environ;

namespace host {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

namespace {
int columns_of(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}
}  // namespace

int stderr_columns() {
    return columns_of(STDERR_FILENO);
}

int stdout_columns() {
    return columns_of(STDOUT_FILENO);
}

bool stderr_takes_line_controls() {
    return stderr_is_terminal();
}

bool owns_console() {
    return false;
}

int wait_for_key(const std::string& prompt) {
    if (::isatty(STDIN_FILENO) != 1) return -1;
    write_stderr(prompt + "\n");
    const int first = std::getchar();
    // The rest of the line is read away so that the next call does not start on it: "yes" and
    // Enter return 'y', a bare Enter returns 0.
    int c = first;
    while (c != EOF && c != '\n') c = std::getchar();
    return first == EOF || first == '\n' ? 0 : first;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool list_directory(const std::string& dir, std::vector<DirectoryEntry>& entries,
                    std::string& reason) {
    entries.clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        reason = error_text(errno);
        return false;
    }
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    while (const dirent* entry = ::readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        entries.push_back({entry->d_name, is_directory(prefix + entry->d_name)});
    }
    ::closedir(d);
    return true;
}

std::string pictures_directory() {
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr ? home_env : "";
    // xdg-user-dirs keeps the folder in a shell fragment: XDG_PICTURES_DIR="$HOME/Bilder".
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string dirs =
        (config != nullptr && *config != '\0' ? std::string(config) : home + "/.config") +
        "/user-dirs.dirs";
    std::ifstream in(dirs);
    std::string line;
    const std::string key = "XDG_PICTURES_DIR=\"";
    while (std::getline(in, line)) {
        // The key ends in a quote itself, so a line cut off right after it would pass the test for
        // the closing quote; the length test keeps the subtraction below from wrapping.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // With HOME=/home/u, "$HOME/Bilder" becomes "/home/u/Bilder". No other shell expansion is
        // done, and a value that is not absolute is passed over.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return home.empty() ? "" : home + "/Pictures";
}

std::string volume_label(const std::string& /*drive*/) {
    return "";
}

bool open_with_default_program(const std::string& path) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    char* const argv[] = {const_cast<char*>(opener), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // Success means that the opener was started, not that it could open the path.
    return ::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0;
}

bool make_directories(const std::string& dir, std::string& reason) {
    std::string path;
    std::size_t i = 0;
    while (i <= dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        path = dir.substr(0, j);
        // Every prefix that ends a component, skipping the empty root and repeated separators.
        if (!path.empty() && path.back() != '/' && ::mkdir(path.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            reason = error_text(errno);
            return false;
        }
        i = j + 1;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        reason = error_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = error_text(ENOTDIR);
        return false;
    }
    return true;
}

std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

unsigned processor_count() {
#ifdef __linux__
    // The processors of this process's affinity mask: fewer than the machine's under taskset.
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails where the kernel's mask is larger than cpu_set_t; the count then comes from the
    // standard library.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace host
