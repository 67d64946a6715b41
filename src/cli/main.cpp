#include "cli/dispatch.hpp"

#ifdef _WIN32
#include "host/terminal.hpp"
#include "host/unicode_win32.hpp"

namespace {
// Not one of vmxbmp's messages: the console window's own, written only where the window closes
// with the program.
constexpr char kClosePrompt[] = "Press any key to close this window.";
}  // namespace

// Arguments and environment come from the system as UTF-16 and are UTF-8 inside. Started by a
// double click or a drop, the program has a console window of its own, which would close with
// it before its words can be read: they stay until a key. Its texts and exit status are those
// of every other start.
int wmain(int argc, wchar_t** argv) {
    host::Utf8Process& process = host::utf8_process(argc, argv);
    const bool own_console = host::owns_console();
    const int status = vmx::run_main(argc, process.argv.data(), process.envp.data());
    if (own_console) host::wait_for_key(kClosePrompt);
    return status;
}
#else
int main(int argc, char** argv, char** environment) {
    return vmx::run_main(argc, argv, environment);
}
#endif
