#include <optional>
#include <string>
#include <vector>

#include "host/terminal.hpp"
#include "host/text.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/run.hpp"

namespace {

int run_vmxart(int argc, char** argv) {
    host::prepare_console();
    // vmxart's texts are English, its JSON is UTF-8: UTF-8 on every host, whatever the locale.
    host::set_output_encoding(host::Encoding::kUtf8);
    // Started from Explorer, the window closes with the program: its last words stay until a key.
    const bool own_console = host::owns_console();
    const std::optional<vmx::art::ArtOptions> dropped =
        vmx::art::drop_plan(std::vector<std::string>(argv + 1, argv + argc), own_console);
    const vmx::art::ArtOptions options =
        dropped ? *dropped : vmx::art::parse_command_line(argc, argv);
    int status = options.exit_status;
    switch (options.action) {
        case vmx::art::ArtOptions::Action::kList:
            status = vmx::art::run_list(options);
            break;
        case vmx::art::ArtOptions::Action::kExtract:
            status = vmx::art::run_extract(options);
            break;
        case vmx::art::ArtOptions::Action::kExit:
            break;
    }
    if (own_console) host::wait_for_key("Press any key to close this window.");
    return status;
}

}  // namespace

#ifdef _WIN32
#include "host/unicode_win32.hpp"

// The arguments come from the system as UTF-16 and are UTF-8 inside.
int wmain(int argc, wchar_t** argv) {
    return run_vmxart(argc, host::utf8_process(argc, argv).argv.data());
}
#else
int main(int argc, char** argv) {
    return run_vmxart(argc, argv);
}
#endif
