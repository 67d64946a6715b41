/*
 * Queries standard error, the temporary directory and the usable processors, falling back to a
 * default where the system gives no answer, and creates the directories of a path.
 */
#include "host/terminal.hpp"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace host {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int stderr_columns() {
    struct winsize ws {};
    // The call fails when standard error is no terminal, and a terminal may report 0 columns; both
    // give 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

bool make_directories(const std::string& dir, std::string& reason) {
    std::string path;
    std::size_t i = 0;
    // For "/a//b" the prefixes are "", "/a", "/a/" and "/a//b", of which the second and the last
    // are created.
    while (i <= dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        path = dir.substr(0, j);
        // Every prefix that ends a component, skipping the empty root and repeated separators.
        if (!path.empty() && path.back() != '/' && ::mkdir(path.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            reason = std::strerror(errno);
            return false;
        }
        i = j + 1;
    }
    // EEXIST was accepted above even where a plain file holds the name, so the finished path is
    // checked here. An empty dir creates nothing and fails at this stat.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = std::strerror(ENOTDIR);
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
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
    return n > 0 ? n : 1;
}

}  // namespace host
