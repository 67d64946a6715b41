/*
 * Resolves both paths and then compares them component by component rather than as text, so
 * "/a/bc" does not count as lying inside "/a/b".
 */
#include "host/same_path.hpp"

#include <filesystem>
#include <system_error>

namespace host {

bool is_or_inside(const std::string& inner, const std::string& outer) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The program's paths are UTF-8 on every host.
    const auto path_of = [&](const std::string& text) {
        return fs::weakly_canonical(
            fs::absolute(fs::path(std::u8string(text.begin(), text.end())), error), error);
    };
    const fs::path in = path_of(inner);
    const fs::path out = path_of(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == out.end()) break;  // a final separator
        // inner ran out first or differs: "/a" is not inside "/a/b", though each component it has
        // matches.
        if (i == in.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace host
