// The Windows side of the test support: scratch directories, the process runner (CreateProcessW
// with standard handles on files, an environment block of the RunSpec's, a guard against hangs)
// and Shift_JIS through the system's code page 932.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A run still going after this long is taken for hung and killed.
constexpr DWORD kHangMilliseconds = 60'000;
// The status of a killed hung run: what SIGALRM gives on Linux.
constexpr DWORD kHungStatus = 128 + 14;

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string fresh_dir(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 gen(seed() ^ GetCurrentProcessId() ^ GetTickCount64());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "%s-%08llx", prefix.c_str(),
                      static_cast<unsigned long long>(gen() & 0xFFFFFFFFu));
        const fs::path dir = base / name;
        std::error_code ec;
        if (fs::create_directory(dir, ec)) return utf8_of(dir);
    }
    throw std::runtime_error("cannot make a scratch directory in " + utf8_of(base));
}

// One argument as CommandLineToArgvW and the C runtime split it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

std::string variable_name(const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// The RunSpec's variables, LANG=C unless a locale is given, and the few the system itself needs
// from the test's own environment, in the order given: the program takes the first TEMP or TMP.
std::wstring environment_block(const std::vector<std::string>& given) {
    std::vector<std::string> env = given;
    auto has = [&env](const std::string& name) {
        return std::any_of(env.begin(), env.end(),
                           [&](const std::string& e) { return variable_name(e) == name; });
    };
    if (!has("LANG") && !has("LC_ALL") && !has("LC_CTYPE")) env.push_back("LANG=C");
    for (const char* name : {"SystemRoot", "windir", "PATH"}) {
        std::string upper = variable_name(name);
        if (has(upper)) continue;
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::wstring block;
    for (const std::string& e : env) {
        block += widen(e);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Where the test program is: the programs under test are built beside it.
std::string program_path(const std::string& program) {
    if (program.find_first_of("\\/:") != std::string::npos) return program;
    wchar_t self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    return utf8_of(fs::path(std::wstring(self, n)).parent_path() / fs_path(program));
}

HANDLE open_for_child(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    return h;
}

// Standard output as a text-mode reader sees it, after checking that every line ends in CR LF.
std::string text_mode(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            ADD_FAILURE() << "a line of standard output ends in a bare LF at byte " << i;
        }
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

struct Captured {
    DWORD status = 0;
    std::string out;
    std::string err;
};

Captured run_process(const RunSpec& spec, bool merged) {
    ScratchDir capture;
    const std::string out_path = capture / "out";
    const std::string err_path = capture / "err";
    HANDLE in = open_for_child("NUL", false);
    HANDLE out = open_for_child(out_path, true);
    HANDLE err = merged ? out : open_for_child(err_path, true);

    const std::string program =
        program_path(spec.program.empty() ? std::string(VMXBMP_EXE) : spec.program);
    std::wstring line;
    append_quoted(line, widen(program));
    for (const std::string& arg : spec.args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }
    std::wstring env = environment_block(spec.env);
    std::wstring cwd = widen(spec.cwd);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION child{};
    // No console unless asked for: the standard handles are the files, as under the Linux runner.
    // wine's process start fails now and then with ERROR_INTERNAL_ERROR when the machine is
    // busy; a program that cannot start at all fails every attempt.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) Sleep(200);
        const DWORD console = spec.own_console ? CREATE_NEW_CONSOLE : DETACHED_PROCESS;
        started = CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | console, env.data(),
                                 cwd.empty() ? nullptr : cwd.c_str(), &startup, &child);
        start_error = GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR) break;
    }
    CloseHandle(in);
    CloseHandle(out);
    if (!merged) CloseHandle(err);
    if (!started) {
        throw std::runtime_error("cannot start " + program + " (error " +
                                 std::to_string(start_error) + ")");
    }
    CloseHandle(child.hThread);
    Captured result;
    if (WaitForSingleObject(child.hProcess, kHangMilliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, kHungStatus);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    GetExitCodeProcess(child.hProcess, &result.status);
    CloseHandle(child.hProcess);
    Bytes o = read_file(out_path);
    Bytes e = read_file(err_path);
    result.out.assign(o.begin(), o.end());
    result.err.assign(e.begin(), e.end());
    return result;
}

}  // namespace

ScratchDir::ScratchDir() : path_(fresh_dir("vmxtest")) {}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(fs_path(path), ec).type() != fs::file_type::not_found && !ec;
}

RunResult run(const RunSpec& spec) {
    Captured c = run_process(spec, false);
    return {static_cast<int>(c.status), text_mode(c.out), c.err};
}

RunResult run_merged(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    RunSpec spec;
    spec.args = args;
    spec.env = env;
    Captured c = run_process(spec, true);
    return {static_cast<int>(c.status), c.out, ""};
}

std::string host_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string sjis(const std::string& utf8) {
    // iconv's CP932 also takes the JIS forms of these, which the system's table lacks.
    static const std::pair<wchar_t, const char*> kJisForms[] = {
        {L'\u00A5', "\x5C"},     {L'\u203E', "\x7E"},     {L'\u2014', "\x81\x5C"},
        {L'\u301C', "\x81\x60"}, {L'\u2016', "\x81\x61"}, {L'\u2212', "\x81\x7C"},
        {L'\u00A2', "\x81\x91"}, {L'\u00A3', "\x81\x92"}, {L'\u00AC', "\x81\xCA"}};
    std::string out;
    for (wchar_t c : widen(utf8)) {
        auto jis = std::find_if(std::begin(kJisForms), std::end(kJisForms),
                                [c](const auto& form) { return form.first == c; });
        if (jis != std::end(kJisForms)) {
            out += jis->second;
            continue;
        }
        char bytes[4];
        BOOL lossy = FALSE;
        int n = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes, nullptr,
                                    &lossy);
        if (n <= 0 || lossy) throw std::runtime_error("no code page 932 form of " + utf8);
        out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace testing_support
