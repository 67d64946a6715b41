#include "vmxart/command_line.hpp"

int main(int argc, char** argv) {
    const vmx::art::ArtOptions options = vmx::art::parse_command_line(argc, argv);
    return options.exit_status;
}
