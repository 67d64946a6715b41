/*
 * Turns the program's arguments into the settings of a run in two passes. sort_arguments parts
 * options from positionals, then parse_options writes the kept options into run_options. A range
 * changes just the ends it names, so the defaults of RunOptions, 0 and 1000, must be in place
 * first. A second -n builds on the first: "-n5-" and then "-n-9" gives 5 to 9.
 */
#include "cli/options.hpp"

#include "host/files.hpp"
#include "messages/messages.hpp"

namespace vmx {

RunOptions run_options;

namespace {

// The options "/a" and "/n[range]" in their slash form.
bool looks_like_slash_option(const std::string& arg) {
    if (arg.size() < 2) return false;
    // Setting bit 0x20 folds capitals, so "/N3-5" (0x4E becomes 0x6E) counts like "/n3-5".
    char letter = static_cast<char>(arg[1] | 0x20);
    if (letter == 'a') return arg.size() == 2;
    if (letter != 'n') return false;
    // A bare "/n" passes too: the search starts at the end of the string and finds nothing.
    return arg.find_first_not_of("0123456789+- \t", 2) == std::string::npos;
}

}  // namespace

bool is_option_argument(const std::string& arg) {
    if (arg.empty()) return false;
    if (arg[0] == '-') return true;
    if (arg[0] != '/') return false;
    if constexpr (host::kSeparator == '/') {
        // "/" is also the root of every absolute path here: only the two option forms that
        // name nothing on the host are options.
        return looks_like_slash_option(arg) && !host::exists(arg);
    }
    // As under MS-DOS, unless it names something that exists ("/data" on the current drive).
    return !host::exists(arg);
}

CommandLine sort_arguments(const std::vector<std::string>& args) {
    CommandLine line;
    int positional = 0;
    for (const std::string& arg : args) {
        if (is_option_argument(arg)) {
            if (line.options.size() >= kMaxOptions) fatal(text::kTooManyOptions);
            line.options.push_back(arg);
            continue;
        }
        switch (positional++) {
            case 0:
                line.command = arg;
                break;
            case 1:
                line.write_dir = arg;
                break;
            case 2:
                line.read_drive = arg;
                break;
            default:
                break;
        }
        // An empty argument takes its place and ends the sorting: after "n", "", "d:" write_dir is
        // empty and "d:" is not looked at.
        if (arg.empty()) break;
    }
    return line;
}

std::int16_t parse_range_number(const std::string& field) {
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    // The counter is 16 bits wide; larger numbers wrap as they did in it.
    std::uint16_t value = 0;
    // Cut to 16 bits after each digit: "70000" gives 4464, and "40000" is returned as -25536.
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = static_cast<std::uint16_t>(value * 10 + (field[i] - '0'));
    }
    if (negative) value = static_cast<std::uint16_t>(0 - value);
    return static_cast<std::int16_t>(value);
}

namespace {

// "5" gives 5 to 5, "5-" leaves the high end as it was, "-7" the low end. The text is cut at its
// dashes, so no minus sign reaches parse_range_number from here.
void parse_range(const std::string& text) {
    constexpr std::size_t kFieldWidth = 3;
    bool malformed = false;
    std::size_t dash = text.find('-');
    std::string first = text.substr(0, dash);
    if (first.size() > kFieldWidth) malformed = true;
    if (!first.empty()) run_options.range_low = parse_range_number(first);
    if (dash == std::string::npos) {
        run_options.range_high = run_options.range_low;
    } else {
        std::string second = text.substr(dash + 1);
        std::size_t end = second.find('-');
        if (end != std::string::npos) second.resize(end);
        if (second.size() > kFieldWidth) malformed = true;
        if (!second.empty()) run_options.range_high = parse_range_number(second);
    }
    if (run_options.range_low > run_options.range_high) {
        std::swap(run_options.range_low, run_options.range_high);
    }
    // Tested after the swap: "2000-" has become 1000 to 2000 and is refused, while "0005-" keeps
    // its high end of 1000 and passes.
    if (malformed && run_options.range_high != kNoUpperEnd) fatal(text::kBadRange);
}

}  // namespace

void parse_options(const std::vector<std::string>& options) {
    for (const std::string& option : options) {
        // A lone "-" has no letter and falls through to the invalid option.
        char letter = option.size() > 1 ? host::ascii_lower(option[1]) : '\0';
        std::string rest = option.size() > 2 ? option.substr(2) : std::string();
        switch (letter) {
            case 'a':
                run_options.aspect = 1;
                break;
            case 'n':
                parse_range(rest);
                break;
            default:
                fatal(text::kInvalidOption, rest.c_str());
        }
    }
}

}  // namespace vmx
