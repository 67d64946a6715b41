// The archive families vmxart knows, in the command table's order.
#pragma once

#include <span>

namespace vmx::art {

struct Family {
    char letter;
    const char* english_name;
};

std::span<const Family> families();

}  // namespace vmx::art
