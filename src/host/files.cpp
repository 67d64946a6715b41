#include "host/files.hpp"

#include <array>
#include <atomic>
#include <cstring>

namespace host {

std::string host_path(std::string text) {
    if constexpr (kSeparator != '\\') {
        for (char& c : text) {
            if (c == '\\') c = kSeparator;
        }
    }
    return text;
}

namespace detail {

bool same_ignoring_case(const std::string& a, const std::string& b) {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool names_disc_entry(const std::string& candidate, const std::string& name, bool& exact) {
    std::string bare = candidate;
    if (bare.size() > 2 && bare.compare(bare.size() - 2, 2, ";1") == 0)
        bare.resize(bare.size() - 2);
    exact = bare == name;
    return same_ignoring_case(bare, name);
}

}  // namespace detail

std::string resolve_disc_path(const std::string& base, const std::string& rel) {
    std::string exact = base + rel;
    if (exists(exact)) return exact;
    std::string path = base;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find(kSeparator, i);
        if (j == std::string::npos) j = rel.size();
        std::string part = rel.substr(i, j - i);
        bool last = j == rel.size();
        if (!part.empty()) {
            std::string dir = path;
            std::string next = path + part;
            if (!exists(next)) {
                std::string entry = detail::find_entry(dir, part);
                if (entry.empty()) return exact;
                next = path + entry;
            }
            path = next;
        }
        if (!last) path += kSeparator;
        i = j + 1;
    }
    return path;
}

namespace {

// Fixed storage, so that the signal handler reads only memory that is never reallocated.
constexpr std::size_t kSlotCapacity = 16384;
struct Slot {
    std::array<char, kSlotCapacity> path{};
    std::atomic<bool> armed{false};
};
std::array<Slot, static_cast<std::size_t>(CleanupSlot::kCount)> g_slots;

}  // namespace

void register_cleanup(CleanupSlot slot, const std::string& path) {
    Slot& s = g_slots[static_cast<std::size_t>(slot)];
    s.armed = false;
    if (path.size() >= kSlotCapacity) return;  // Longer than any host path; nothing to do.
    std::memcpy(s.path.data(), path.c_str(), path.size() + 1);
    s.armed = true;
}

void unregister_cleanup(CleanupSlot slot) {
    g_slots[static_cast<std::size_t>(slot)].armed = false;
}

void remove_registered_files() {
    for (auto& s : g_slots) {
        if (s.armed.exchange(false)) detail::remove_now(s.path.data());
    }
}

}  // namespace host
