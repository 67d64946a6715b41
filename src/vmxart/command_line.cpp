#include "vmxart/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <sstream>

#include "convert/commands.hpp"
#include "host/files.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {

constexpr char kVersion[] = "vmxart " VMXART_VERSION;

// The whole text must be a decimal number from 1 to kNoUpperEnd. std::from_chars accepts no
// leading blank or plus sign, and the test on end refuses a tail as in "12x". That case has
// already stored 12 in value, so callers must not use value after a false return.
bool parse_number(std::string_view text, int& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 1 &&
           value <= kNoUpperEnd;
}

// CLI11's texts through the program's own console output, which ends lines as the host does.
int exit_with(const CLI::App& app, const CLI::Error& e) {
    // CLI11 puts help and version texts in the first stream and error texts in the second, and
    // returns the status that belongs to the exception, which is 0 for help and version.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    host::write_stdout(out.str());
    host::flush_stdout();
    host::write_stderr(err.str());
    return status;
}

constexpr const char* kCommandNames[] = {"list", "extract", "verify", "insert"};

}  // namespace

bool can_create_files_in(const std::string& dir, std::string* reason) {
    const std::string prefix = host::join_path(dir, "");
    host::take_file_error();
    std::unique_ptr<host::PendingFile> probe =
        host::PendingFile::create(prefix, ".vmxart-", ".probe", 0600);
    if (probe == nullptr) {
        const int code = host::take_file_error();
        if (reason != nullptr) *reason = code != 0 ? host::error_text(code) : "cannot be written";
        return false;
    }
    probe->discard();
    return true;
}

std::optional<DropPlan> drop_plan(const std::vector<std::string>& args, bool owns_console) {
    if (!owns_console || args.empty()) return std::nullopt;
    const std::string& first = args[0];
    if (first.empty() || first[0] == '-' || !host::exists(first)) return std::nullopt;
    for (const char* name : kCommandNames) {
        if (first == name) return std::nullopt;
    }
    DropPlan plan;
    std::string base = first;
    while (!base.empty() && host::is_separator(base.back()) && base.back() != ':') base.pop_back();
    std::size_t name_start = base.size();
    while (name_start > 0 && !host::is_separator(base[name_start - 1])) --name_start;
    // A drive, a root, or the root of a share ("\\server\share") has nothing beside it.
    const bool share_root = host::kSeparator == '\\' && base.size() > 2 &&
                            host::is_separator(base[0]) && host::is_separator(base[1]) &&
                            name_start > 2 && base.find_first_of("\\/", 2) == name_start - 1;
    if (base.empty() || host::ends_in_separator(base) || share_root) {
        std::string label = host::volume_label(first);
        if (label.empty())
            label = base.size() == 2 && base[1] == ':' ? std::string("drive ") + base[0] : "disc";
        plan.folder = label + kDropFolderSuffix;
    } else {
        std::string name = base.substr(name_start);
        if (host::is_regular_file(first)) name = std::string(host::stem_of(name));
        plan.has_place = true;
        // The parent as given; a root keeps its separator ("D:\", "/").
        plan.place = base.substr(0, name_start);
        while (plan.place.size() > 1 && host::is_separator(plan.place.back()) &&
               plan.place[plan.place.size() - 2] != ':') {
            plan.place.pop_back();
        }
        plan.folder = name + kDropFolderSuffix;
    }
    ArtOptions& options = plan.options;
    options.action = ArtOptions::Action::kExtract;
    options.discs = args;
    options.output_dir = plan.has_place ? host::join_path(plan.place, plan.folder) : plan.folder;
    options.output_given = true;
    options.format = OutputFormat::kPng;
    options.dropped = true;
    return plan;
}

std::optional<DropPlan> insert_drop_plan(const std::vector<std::string>& args, bool owns_console,
                                         const std::function<bool(const std::string&)>& edited) {
    std::optional<DropPlan> plan = drop_plan(args, owns_console);
    if (!plan || args.size() < 2) return std::nullopt;
    const auto found = std::find_if(args.begin(), args.end(), edited);
    if (found == args.end()) return std::nullopt;
    std::string name = *found;
    while (name.size() > 1 && host::is_separator(name.back())) name.pop_back();
    name = name.substr(host::directory_of(name).size());
    ArtOptions& options = plan->options;
    options.action = ArtOptions::Action::kInsert;
    options.edited = *found;
    options.discs.erase(options.discs.begin() + (found - args.begin()));
    plan->folder = name + kInsertDropSuffix;
    options.output_dir =
        plan->has_place ? host::join_path(plan->place, plan->folder) : plan->folder;
    return plan;
}

// "7" gives 7 to 7, "20-" gives 20 to kNoUpperEnd and "-50" gives 1 to 50, since a missing side
// keeps its initial value. A lone "-" and "9-3" are refused. low and high are written only on
// success.
bool parse_range(const std::string& text, std::int16_t& low, std::int16_t& high) {
    int first = 1;
    int last = kNoUpperEnd;
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parse_number(text, first)) return false;
        last = first;
    } else {
        // The split is at the first dash, so in "1-2-3" the second part is "2-3", which
        // parse_number refuses.
        const std::string_view before = std::string_view(text).substr(0, dash);
        const std::string_view after = std::string_view(text).substr(dash + 1);
        if (before.empty() && after.empty()) return false;
        if (!before.empty() && !parse_number(before, first)) return false;
        if (!after.empty() && !parse_number(after, last)) return false;
        if (first > last) return false;
    }
    low = static_cast<std::int16_t>(first);
    high = static_cast<std::int16_t>(last);
    return true;
}

namespace {

// The manual page's names of the families whose English names say more.
struct FamilyAlias {
    // Ties the alias to the Command with the same letter; an alias whose letter is in no Command
    // is neither listed nor accepted.
    char letter;
    const char* name;
};
constexpr FamilyAlias kFamilyAliases[] = {{'v', "event32k"}, {'m', "minigame"}};

// "staff roll", "Staff-Roll" and "staffroll" are one name.
std::string family_key(const std::string& text) {
    // Both the user's text and the table's names must go through this function before they are
    // compared, since the table's names may hold blanks or capitals too.
    std::string key;
    for (char c : text) {
        if (c != ' ' && c != '-' && c != '_') key += host::ascii_lower(c);
    }
    return key;
}

}  // namespace

std::string family_names() {
    std::string out;
    for (const Command& c : commands()) {
        if (!out.empty()) out += ", ";
        out += std::string(1, c.letter) + " (";
        // Aliases come before the English name, so the entry for v starts "v (event32k, ".
        for (const FamilyAlias& alias : kFamilyAliases) {
            if (alias.letter == c.letter) out += std::string(alias.name) + ", ";
        }
        out += std::string(c.english_name) + ")";
    }
    return out;
}

// Works in two passes: the first looks up each item and collects its letter, the second puts the
// letters in order. letters stays untouched when an item is unknown, and an empty list gives empty
// letters, which ArtOptions reads as all families.
bool parse_families(const std::vector<std::string>& items, std::string& letters,
                    std::string& bad_item) {
    std::string chosen;
    for (const std::string& item : items) {
        const std::string key = family_key(item);
        const Command* found = nullptr;
        for (const Command& c : commands()) {
            if ((key.size() == 1 && key[0] == c.letter) || key == family_key(c.english_name))
                found = &c;
            for (const FamilyAlias& alias : kFamilyAliases) {
                if (alias.letter == c.letter && key == family_key(alias.name)) found = &c;
            }
        }
        if (found == nullptr) {
            bad_item = item;
            return false;
        }
        chosen += found->letter;
    }
    // Walking the table instead of chosen removes duplicates and fixes the order: the items m, e,
    // e collect "mee", and each of the two letters is then written once.
    letters.clear();
    for (const Command& c : commands()) {
        if (chosen.find(c.letter) != std::string::npos) letters += c.letter;
    }
    return true;
}

ArtOptions parse_command_line(int argc, const char* const* argv) {
    ArtOptions options;
    CLI::App app{"vmxart lists and extracts every picture of the discs of a disc set.", "vmxart"};
    app.set_version_flag("-V,--version", kVersion, "Show the version and exit");
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.require_subcommand(1, 1);

    const std::string disc_help =
        "Disc: the directory where it is mounted or copied, an image file (.iso, .cue, .bin, "
        ".chd, .img, ...), a folder that holds the set's images and disc folders, or an .m3u "
        "playlist";

    CLI::App* list = app.add_subcommand(kCommandNames[0], "List the pictures on each disc");
    list->set_help_flag("-h,--help", "Show this help and exit");
    list->add_flag("--json", options.json, "Write one JSON document instead of the table");
    std::string format = "png";
    list->add_option("-f,--format", format, "Format the output names are shown in (default: png)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "bmp"}, CLI::ignore_case));
    list->add_option("DISC", options.discs, disc_help)->required();

    CLI::App* extract =
        app.add_subcommand(kCommandNames[1], "Write every picture of each disc into DIR/disc<N>/");
    extract->set_help_flag("-h,--help", "Show this help and exit");
    std::vector<std::string> only;
    std::string range;
    const CLI::Option* output_option =
        extract->add_option("-o,--output", options.output_dir, "Output directory (default: .)")
            ->type_name("DIR");
    extract->add_option("-f,--format", format, "File format: png or bmp (default: png)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "bmp"}, CLI::ignore_case));
    extract->add_flag("-a,--aspect", options.aspect,
                      "Correct the aspect ratio: every 7 rows become 8, 24-bit colour");
    extract
        ->add_option("--only", only,
                     "Families to extract, comma-separated letters or names: e,w,n,v,d,s,m")
        ->type_name("LIST")
        ->delimiter(',')
        // One list per --only (repeating it adds to it): the discs after it are not families.
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    const CLI::Option* range_option =
        extract
            ->add_option(
                "-r,--range", range,
                "Only the pictures numbered LOW to HIGH (1-" + std::to_string(kNoUpperEnd) + ")")
            ->type_name("LOW-HIGH");
    extract
        ->add_option("-j,--jobs", options.jobs,
                     "Pictures converted at once, up to 32 (default: one per processor; "
                     "for BMP at most 10)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    extract->add_flag("-q,--quiet", options.quiet, "No progress line and no summary");
    extract->add_flag("-v,--verbose", options.verbose, "Show each file written");
    std::vector<std::string> palettes;
    extract
        ->add_option("--palette", palettes,
                     "Palette files beside each palette picture, comma-separated: act,gpl,pal")
        ->type_name("LIST")
        ->delimiter(',')
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::IsMember({"act", "gpl", "pal"}, CLI::ignore_case));
    extract->add_flag("--compact", options.compact,
                      "Smallest PNG files: every filter tried at the strongest compression, "
                      "indices packed to the fewest bits (several times slower)");
    bool no_gallery = false;
    extract->add_flag("--no-gallery", no_gallery,
                      "Write neither index.html nor manifest.json beside the disc folders");
    extract->add_option("DISC", options.discs, disc_help)->required();

    CLI::App* verify = app.add_subcommand(
        kCommandNames[2], "Check every sector of each disc image and hash its tracks");
    verify->set_help_flag("-h,--help", "Show this help and exit");
    verify->add_flag("--json", options.json, "Write one JSON document instead of the text");
    verify->add_option("--dat", options.dat, "Compare the tracks with a dump database's XML dat")
        ->type_name("FILE");
    verify->add_flag("--repair", options.repair,
                     "Write each image with the sectors its parity corrects mended into -o DIR");
    const CLI::Option* verify_output =
        verify->add_option("-o,--output", options.output_dir, "Where --repair writes (required)")
            ->type_name("DIR");
    verify->add_option("DISC", options.discs, disc_help)->required();
    CLI::App* insert = app.add_subcommand(
        kCommandNames[3], "Put edited pictures back: new discs with their records rewritten");
    insert->set_help_flag("-h,--help", "Show this help and exit");
    std::string insert_output = kInsertDefaultOutput;
    insert
        ->add_option("-o,--output", insert_output,
                     "Folder the new discs are written into (default: edited)")
        ->type_name("DIR");
    insert
        ->add_option("--patch", options.patches,
                     "Patches beside each new data file, comma-separated: ppf,bps")
        ->type_name("LIST")
        ->delimiter(',')
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::IsMember({"ppf", "bps"}, CLI::ignore_case));
    insert
        ->add_option("EDITED", options.edited,
                     "The folder of an earlier vmxart extract, with pictures edited")
        ->required();
    insert->add_option("DISC", options.discs, "The original discs, in any form extract reads")
        ->required();
    insert->footer("");

    app.footer("Run 'vmxart COMMAND --help' for the options of a command.");
    list->footer("");
    extract->footer("");
    verify->footer("");

    const CLI::App* failed_in = &app;
    try {
        // CLI11 would call an unknown command a missing one.
        if (argc > 1 && argv[1][0] != '-' && list->get_name() != argv[1] &&
            extract->get_name() != argv[1] && verify->get_name() != argv[1] &&
            insert->get_name() != argv[1]) {
            throw CLI::ExtrasError("unknown command '" + std::string(argv[1]) +
                                       "'; the commands are list, extract, verify and insert",
                                   CLI::ExitCodes::ExtrasError);
        }
        app.parse(argc, argv);
        if (extract->parsed()) {
            failed_in = extract;
            std::string bad;
            if (!parse_families(only, options.families, bad))
                throw CLI::ValidationError("--only", vmx::format(text::kUnknownFamily, bad.c_str(),
                                                                 family_names().c_str()));
            options.range_given = range_option->count() > 0;
            if (options.range_given && !parse_range(range, options.range_low, options.range_high))
                throw CLI::ValidationError("--range", "'" + range +
                                                          "' is not LOW-HIGH with numbers "
                                                          "from 1 to " +
                                                          std::to_string(kNoUpperEnd) +
                                                          ", LOW not above HIGH");
            for (PaletteFormat f :
                 {PaletteFormat::kAct, PaletteFormat::kGpl, PaletteFormat::kPal}) {
                for (const std::string& name : palettes) {
                    if (palette_format_named(host::ascii_lowered(name)) == f) {
                        options.palettes.push_back(f);
                        break;
                    }
                }
            }
            options.gallery = !no_gallery;
            options.output_given = output_option->count() > 0;
            options.action = ArtOptions::Action::kExtract;
        } else if (verify->parsed()) {
            failed_in = verify;
            // A repair never writes beside, let alone into, what it was given.
            if (options.repair && verify_output->count() == 0)
                throw CLI::RequiredError(
                    "--repair needs -o DIR: the folder for the repaired images");
            if (!options.repair && verify_output->count() > 0)
                throw CLI::ValidationError("-o", "only --repair writes files");
            options.action = ArtOptions::Action::kVerify;
        } else if (insert->parsed()) {
            options.action = ArtOptions::Action::kInsert;
            options.output_dir = insert_output;
        } else {
            options.action = ArtOptions::Action::kList;
        }
        options.format =
            host::ascii_lowered(format) == "bmp" ? OutputFormat::kBmp : OutputFormat::kPng;
    } catch (const CLI::CallForHelp& e) {
        options.exit_status = exit_with(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        options.exit_status = exit_with(app, e);
    } catch (const CLI::CallForVersion& e) {
        options.exit_status = exit_with(app, e);
    } catch (const CLI::ParseError& e) {
        if (extract->parsed()) failed_in = extract;
        if (list->parsed()) failed_in = list;
        if (verify->parsed()) failed_in = verify;
        if (insert->parsed()) failed_in = insert;
        std::string hint =
            failed_in == &app ? "vmxart --help" : "vmxart " + failed_in->get_name() + " --help";
        host::write_stderr("vmxart: " + host::shown_name(e.what()) + "\nTry '" + hint +
                           "' for more information.\n");
        options.action = ArtOptions::Action::kExit;
        options.exit_status = kUsageError;
    }
    return options;
}

}  // namespace vmx::art
