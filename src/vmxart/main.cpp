#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/files.hpp"
#include "host/names.hpp"
#include "host/terminal.hpp"
#include "host/text.hpp"
#include "messages/messages.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/insert/insert.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/run.hpp"
#include "vmxart/set/expand_discs.hpp"
#include "vmxart/texts.hpp"
#include "vmxart/verify/verify.hpp"

namespace {

using vmx::art::ArtOptions;

// A console shows the texts of its window fitted to its width; a file gets them as they are.
void say(const std::string& text) {
    host::write_stdout(
        host::stdout_is_terminal() ? host::wrap_to_width(text, host::stdout_columns()) : text);
}

void say_error(const std::string& text) {
    host::write_stderr(
        host::stderr_is_terminal() ? host::wrap_to_width(text, host::stderr_columns()) : text);
}

int wait_for_key(const std::string& prompt) {
    return host::wait_for_key(
        host::stderr_is_terminal() ? host::wrap_to_width(prompt, host::stderr_columns()) : prompt);
}

// The discs the arguments stand for, then the command over them. A list shows the arguments
// that stand for no disc among its discs; an extraction tells them first.
int run_command(ArtOptions options, vmx::art::ExtractOutcome* outcome = nullptr) {
    if (options.action == ArtOptions::Action::kExit) return options.exit_status;
    const bool list = options.action == ArtOptions::Action::kList;
    const bool extract = options.action == ArtOptions::Action::kExtract;
    const vmx::art::ExpandSettings settings{extract ? options.output_dir : "",
                                            extract && !options.output_given};
    const vmx::art::ExpandedDiscs expanded =
        vmx::art::expand_disc_arguments(options.discs, settings);
    if (!expanded.too_many.empty()) {
        host::write_stderr("vmxart: " + expanded.too_many + "\n");
        return 1;
    }
    for (const std::string& note : expanded.notes)
        host::write_stderr("vmxart: " + host::shown_name(note) + "\n");
    std::vector<vmx::art::RefusedInput> refused;
    for (std::size_t i = 0; i < expanded.problems.size(); ++i) {
        // A listing shows each refused input in its place among the discs; the other commands
        // say it on standard error.
        if (!list) {
            host::write_stderr("vmxart: " + host::shown_name(expanded.problems[i]) + "\n");
            continue;
        }
        const auto& origin = expanded.origins[i];
        auto [subject, reason] = vmx::art::text::split_about(expanded.problems[i], origin.about);
        refused.push_back({origin.discs_before, std::move(subject), std::move(reason)});
    }
    const bool any_problem = !expanded.problems.empty();
    const std::vector<std::string>& discs = expanded.discs;
    if (discs.empty() && !list) return 1;
    options.discs = discs;
    int status = 0;
    switch (options.action) {
        case ArtOptions::Action::kList:
            status = vmx::art::run_list(options, refused);
            break;
        case ArtOptions::Action::kVerify:
            status = vmx::art::run_verify(options);
            break;
        case ArtOptions::Action::kInsert:
            status = vmx::art::run_insert(options);
            break;
        default:
            status = vmx::art::run_extract(options, outcome);
    }
    return any_problem ? 1 : status;
}

// Everything dropped in one run into one folder, which the user may open at the end.
int run_drop(const vmx::art::DropPlan& plan) {
    ArtOptions options = plan.options;
    if (!plan.has_place || !vmx::art::can_create_files_in(plan.place)) {
        const std::string pictures = host::pictures_directory();
        if (pictures.empty()) {
            say_error(vmx::art::text::drop_nowhere());
            wait_for_key(vmx::art::text::kClosePrompt);
            return 1;
        }
        options.output_dir = host::join_path(pictures, plan.folder);
        say(plan.has_place ? vmx::art::text::drop_fallback(
                                 host::shown_name(plan.place.empty() ? "." : plan.place),
                                 host::shown_name(options.output_dir))
                           : vmx::art::text::drop_no_place(host::shown_name(options.output_dir)));
    }
    vmx::art::ExtractOutcome outcome;
    const int status = run_command(options, &outcome);
    const vmx::art::text::DropEnding ending =
        vmx::art::text::drop_ending(outcome.written, host::shown_name(options.output_dir));
    say(ending.text);
    host::flush_stdout();
    const int key = wait_for_key(ending.offer_open ? vmx::art::text::kDropOpenPrompt
                                                   : vmx::art::text::kClosePrompt);
    if (ending.offer_open && (key == 'o' || key == 'O')) {
        // The gallery page where one was written, else the folder.
        host::open_with_default_program(outcome.gallery.empty() ? options.output_dir
                                                                : outcome.gallery);
    }
    return status;
}

int run_vmxart(int argc, char** argv) {
    host::prepare_console();
    // vmxart's texts are English, its JSON is UTF-8: UTF-8 on every host, whatever the locale.
    host::set_output_encoding(host::Encoding::kUtf8);
    // Started from Explorer, the window closes with the program: its last words stay until a key.
    const bool own_console = host::owns_console();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (own_console && args.empty()) {
        say(vmx::art::text::kDropExplanation);
        host::flush_stdout();
        wait_for_key(vmx::art::text::kClosePrompt);
        return 0;
    }
    // A dropped extraction with edited pictures: those go back into the other dropped discs,
    // once the user says so.
    const auto has_edits = [](const std::string& path) {
        return host::is_directory(path) && !vmx::art::edited_picture_files(path).empty();
    };
    if (const auto plan = vmx::art::insert_drop_plan(args, own_console, has_edits)) {
        host::write_stdout(vmx::art::kInsertDropList);
        for (const std::string& file : vmx::art::edited_picture_files(plan->options.edited))
            host::write_stdout("  " + file + "\n");
        host::flush_stdout();
        const int key = host::wait_for_key(vmx::art::kInsertDropPrompt);
        if (key != 'y' && key != 'Y') return 0;
        return run_drop(*plan);
    }
    if (const std::optional<vmx::art::DropPlan> plan = vmx::art::drop_plan(args, own_console))
        return run_drop(*plan);
    const int status = run_command(vmx::art::parse_command_line(argc, argv));
    if (own_console) wait_for_key(vmx::art::text::kClosePrompt);
    return status;
}

// What no step of the run caught ends it here: the files in flight are removed, and one line
// says what failed.
int run_reporting_failures(int argc, char** argv) {
    std::string failure;
    try {
        return run_vmxart(argc, argv);
    } catch (const std::bad_alloc&) {
        failure = vmx::art::text::kOutOfMemory;
    } catch (const std::exception& e) {
        failure = vmx::format(vmx::art::text::kInternalError, e.what());
    } catch (...) {
        failure = vmx::format(vmx::art::text::kInternalError, "an exception of unknown type");
    }
    host::remove_registered_files();
    host::flush_stdout();
    host::write_stderr(vmx::format(vmx::art::text::kErrorLine, host::shown_name(failure).c_str()));
    if (host::owns_console()) wait_for_key(vmx::art::text::kClosePrompt);
    return 1;
}

}  // namespace

#ifdef _WIN32
#include "host/unicode_win32.hpp"

// The arguments come from the system as UTF-16 and are UTF-8 inside.
int wmain(int argc, wchar_t** argv) {
    return run_reporting_failures(argc, host::utf8_process(argc, argv).argv.data());
}
#else
int main(int argc, char** argv) {
    return run_reporting_failures(argc, argv);
}
#endif
