#include "cli/dispatch.hpp"

#ifdef _WIN32
#include "host/unicode_win32.hpp"

// Arguments and environment come from the system as UTF-16 and are UTF-8 inside.
int wmain(int argc, wchar_t** argv) {
    host::Utf8Process& process = host::utf8_process(argc, argv);
    return vmx::run_main(argc, process.argv.data(), process.envp.data());
}
#else
int main(int argc, char** argv, char** environment) {
    return vmx::run_main(argc, argv, environment);
}
#endif
