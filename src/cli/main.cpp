#include "cli/dispatch.hpp"

int main(int argc, char** argv, char** environment) {
    return vmx::run_main(argc, argv, environment);
}
