#include "vmxart/command_line.hpp"
#include "vmxart/run.hpp"

int main(int argc, char** argv) {
    const vmx::art::ArtOptions options = vmx::art::parse_command_line(argc, argv);
    switch (options.action) {
        case vmx::art::ArtOptions::Action::kList:
            return vmx::art::run_list(options);
        case vmx::art::ArtOptions::Action::kExtract:
            return vmx::art::run_extract(options);
        case vmx::art::ArtOptions::Action::kExit:
            break;
    }
    return options.exit_status;
}
