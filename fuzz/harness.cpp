#include "harness.hpp"

#include <sanitizer/common_interface_defs.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace {

// Large enough for every picture of the real archives; a header that claims more makes the
// writes fail, which keeps each input fast and exercises the write-error path.
constexpr rlim_t kFileSizeLimit = 8 * 1024 * 1024;

}  // namespace

[[noreturn]] void finding(const std::string& what) {
    // Through the sanitizer's report channel, which stays open when the fuzzer closes stderr.
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

const postconditions::Report kAbort = [](const std::string& what) { finding(what); };

std::string workspace_base() {
    const char* base = std::getenv("VMXBMP_FUZZ_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur > kFileSizeLimit) {
        limit.rlim_cur = kFileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::signal(SIGXFSZ, SIG_IGN);
    return base;
}

namespace {

postconditions::Workspace& workspace() {
    static postconditions::Workspace ws(workspace_base(), kAbort);
    return ws;
}

}  // namespace

void convert(vmx::Converter converter, const Setup& setup, const std::uint8_t* archive,
             std::size_t size) {
    postconditions::convert(workspace(), converter, setup, archive, size, kAbort);
}

}  // namespace fuzz
