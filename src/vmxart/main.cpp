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
#include "vmxart/report/gallery.hpp"
#include "vmxart/run.hpp"
#include "vmxart/set/expand_discs.hpp"
#include "vmxart/texts.hpp"

namespace {

using vmx::art::ArtOptions;

// The discs the arguments stand for, then the command over them.
int run_command(ArtOptions options) {
    if (options.action == ArtOptions::Action::kExit) return options.exit_status;
    const bool extract = options.action == ArtOptions::Action::kExtract;
    const vmx::art::ExpandedDiscs expanded = vmx::art::expand_disc_arguments(
        options.discs, {extract ? options.output_dir : "", extract && !options.output_given});
    for (const std::string& problem : expanded.problems)
        host::write_stderr("vmxart: " + host::shown_name(problem) + "\n");
    if (expanded.discs.empty()) return 1;
    options.discs = expanded.discs;
    const int status = options.action == ArtOptions::Action::kList ? vmx::art::run_list(options)
                                                                   : vmx::art::run_extract(options);
    return expanded.problems.empty() ? status : 1;
}

// Everything dropped in one run into one folder, which the user may open at the end.
int run_drop(const vmx::art::DropPlan& plan) {
    ArtOptions options = plan.options;
    if (!plan.has_place || !vmx::art::can_create_files_in(plan.place)) {
        const std::string pictures = host::pictures_directory();
        if (pictures.empty()) {
            host::write_stderr(vmx::art::text::drop_nowhere());
            host::wait_for_key(vmx::art::text::kClosePrompt);
            return 1;
        }
        options.output_dir = host::join_path(pictures, plan.folder);
        host::write_stdout(
            plan.has_place ? vmx::art::text::drop_fallback(
                                 host::shown_name(plan.place.empty() ? "." : plan.place),
                                 host::shown_name(options.output_dir))
                           : vmx::art::text::drop_no_place(host::shown_name(options.output_dir)));
    }
    const int status = run_command(options);
    if (!host::is_directory(options.output_dir)) {
        host::flush_stdout();
        host::wait_for_key(vmx::art::text::kClosePrompt);
        return status;
    }
    host::write_stdout(vmx::art::text::drop_folder(host::shown_name(options.output_dir)));
    host::flush_stdout();
    const int key = host::wait_for_key(vmx::art::text::kDropOpenPrompt);
    if (key == 'o' || key == 'O') {
        // The gallery page where one was written, else the folder.
        const std::string gallery = host::join_path(options.output_dir, vmx::art::kGalleryName);
        host::open_with_default_program(host::is_regular_file(gallery) ? gallery
                                                                       : options.output_dir);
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
        host::write_stdout(vmx::art::text::kDropExplanation);
        host::flush_stdout();
        host::wait_for_key(vmx::art::text::kClosePrompt);
        return 0;
    }
    if (const std::optional<vmx::art::DropPlan> plan = vmx::art::drop_plan(args, own_console))
        return run_drop(*plan);
    const int status = run_command(vmx::art::parse_command_line(argc, argv));
    if (own_console) host::wait_for_key(vmx::art::text::kClosePrompt);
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
    if (host::owns_console()) host::wait_for_key(vmx::art::text::kClosePrompt);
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
