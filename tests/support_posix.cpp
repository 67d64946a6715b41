// The POSIX side of the test support: scratch directories, the process runner (fork and exec,
// with resource limits and signals) and Shift_JIS through iconv.
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Starts programs for the tests and collects what they did. A run goes from run or run_merged
// through run_with_limits to start_with_limits, which forks a child whose output goes to files in
// a fresh temporary directory. The StartedRun it returns owns both the child and that directory:
// wait reaps the child and reads the files, and the destructor kills a child not yet reaped and
// deletes the directory. The separate run_quietly discards all output and is true only for a
// normal exit with status 0.
bool run_quietly(const std::vector<std::string>& argv) {
    // posix_spawn, not fork: copying the page tables of a sanitized test process costs more than
    // the tool's whole run.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return failed == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

ScratchDir::ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "vmxtest-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so templ holds the real name only after the call.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

namespace {

std::string drain(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            // A signal that interrupts the read loses no data, so the read is repeated; other
            // errors end the loop like end of file and keep what was read.
            continue;
        } else {
            break;
        }
    }
    return data;
}

}  // namespace

RunResult run(const RunSpec& spec) {
    // The same child set-up as the fault tests, with no limits beyond the guard against a hang.
    return run_with_limits(spec, Limits{});
}

std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP932");
    std::string in = utf8;
    // A character takes at most two bytes in CP932, so this cannot run short. For one three-byte
    // kana the buffer is 22 bytes, 20 are left over, and the result is cut to 2.
    std::string out(in.size() * 2 + 16, '\0');
    char* inp = in.data();
    size_t inleft = in.size();
    char* outp = out.data();
    size_t outleft = out.size();
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed on " + utf8);
    out.resize(out.size() - outleft);
    return out;
}

RunResult run_merged(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    RunSpec spec;
    spec.program = "/bin/sh";
    // The shell takes the first word after the script as $0 and the rest as $@, so arguments pass
    // through unsplit. Both streams share one open file, which keeps their writes in order, and
    // exec makes the exit status the program's own.
    spec.args = {"-c", "exec \"$0\" \"$@\" 2>&1", VMXBMP_EXE};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env;
    return run(spec);
}

std::string host_lines(const std::string& text) {
    return text;
}

}  // namespace testing_support

// ---- The program under resource limits (see support.hpp) ----
namespace testing_support {

namespace {

// A file that cannot be opened reads as empty. That is the normal case for standard output when it
// was a closed pipe, since no out file is created then.
std::string slurp(const std::string& path) {
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        data = drain(fd);
        ::close(fd);
    }
    return data;
}

}  // namespace

StartedRun::StartedRun(int pid, std::string capture_dir)
    : pid_(pid), capture_(std::move(capture_dir)) {}

// Reaping after the kill leaves no zombie and ensures the child has stopped writing before its
// directory goes. The error_code overload keeps a failed removal from throwing out of a
// destructor.
StartedRun::~StartedRun() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    fs::remove_all(capture_, ec);
}

void StartedRun::send(int signal_number) const {
    ::kill(pid_, signal_number);
}

bool StartedRun::finished() {
    // The status can be collected only once, so it is kept in wait_status_ for a later wait, and
    // reaped_ prevents a second waitpid on a pid the system may have reused.
    if (!reaped_ && waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

RunResult StartedRun::wait() {
    if (!reaped_) {
        while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    RunResult result;
    // An exit with 3 gives 3; death by SIGALRM, signal 14, gives 128 + 14 = 142, as a shell
    // reports it.
    result.status =
        WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
    result.out = slurp(capture_ + "/out");
    result.err = slurp(capture_ + "/err");
    return result;
}

std::unique_ptr<StartedRun> start_with_limits(const RunSpec& spec, const Limits& limits) {
    std::string program = spec.program.empty() ? std::string(VMXBMP_EXE) : spec.program;
    std::string capture = (fs::temp_directory_path() / "vmxrun-XXXXXX").string();
    if (mkdtemp(capture.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string out_path = capture + "/out";
    const std::string err_path = capture + "/err";

    std::vector<std::string> env = spec.env;
    bool has_locale = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("LANG=", 0) == 0 || e.rfind("LC_ALL=", 0) == 0 ||
               e.rfind("LC_CTYPE=", 0) == 0;
    });
    if (!has_locale) env.push_back("LANG=C");
    bool has_path = std::any_of(env.begin(), env.end(),
                                [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    if (!has_path) env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> args = spec.args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // These are pointers into the strings of env, so env must not grow from here on.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = -1;
        if (limits.stdout_closed_pipe) {
            int ends[2];
            if (pipe(ends) != 0) _exit(126);
            ::close(ends[0]);
            out = ends[1];
        } else {
            out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        // Status 126 means the set-up failed and 127 that execve did. _exit skips the exit
        // handlers and stdio buffers copied from the test process.
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
        // Start from the defaults, whatever the test runner inherited, then apply the limits.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the blocked mask survive execve, so the reset must come before the
        // test's own choices below.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM}) signal(sig, SIG_DFL);
        if (limits.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
        for (int sig : limits.ignored_signals) signal(sig, SIG_IGN);
        // Zero is a real limit; only a negative value means none. The limit also covers the
        // captured out and err files.
        if (limits.file_size >= 0) {
            rlimit lim{};
            lim.rlim_cur = static_cast<rlim_t>(limits.file_size);
            lim.rlim_max = static_cast<rlim_t>(limits.file_size);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        // A pending alarm survives execve, so it still ends a hung program.
        if (limits.alarm_seconds > 0) alarm(limits.alarm_seconds);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return std::make_unique<StartedRun>(pid, capture);
}

RunResult run_with_limits(const RunSpec& spec, const Limits& limits) {
    // The temporary StartedRun lives until the end of this statement, so wait has read the files
    // before the destructor deletes them.
    return start_with_limits(spec, limits)->wait();
}

}  // namespace testing_support
