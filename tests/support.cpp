#include "support.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "vmxtest-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests make directories read-only on purpose; give the owner access back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all,
                                                  fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void make_disc(const std::string& root, char disc_digit) {
    make_dirs(root + "/velmor1");
    make_dirs(root + "/velmor3");
    write_file(root + "/velmor5.inf", std::string("VELMOR2") + disc_digit + "\r\n");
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
            continue;
        } else {
            break;
        }
    }
    return data;
}

}  // namespace

RunResult run(const RunSpec& spec) {
    std::string program = spec.program.empty() ? std::string(VMXBMP_EXE) : spec.program;
    // Files rather than pipes: no deadlock whatever the program prints.
    ScratchDir capture;
    std::string out_path = capture / "out";
    std::string err_path = capture / "err";

    std::vector<std::string> env = spec.env;
    bool has_locale = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("LANG=", 0) == 0 || e.rfind("LC_ALL=", 0) == 0 ||
               e.rfind("LC_CTYPE=", 0) == 0;
    });
    if (!has_locale) env.push_back("LANG=C");
    bool has_path = std::any_of(env.begin(), env.end(),
                                [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    if (!has_path) env.push_back("PATH=/usr/bin:/bin");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(program.data());
        std::vector<std::string> args = spec.args;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    int fd = ::open(out_path.c_str(), O_RDONLY);
    if (fd >= 0) {
        result.out = drain(fd);
        ::close(fd);
    }
    fd = ::open(err_path.c_str(), O_RDONLY);
    if (fd >= 0) {
        result.err = drain(fd);
        ::close(fd);
    }
    return result;
}

RunResult run_vmxbmp(const std::vector<std::string>& args, const std::string& temp_dir) {
    RunSpec spec;
    spec.args = args;
    if (!temp_dir.empty()) spec.env.push_back("TEMP=" + temp_dir);
    return run(spec);
}

std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP932");
    std::string in = utf8;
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

std::string hex_diff(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return "";
    std::size_t n = std::min(expected.size(), actual.size());
    std::size_t at = 0;
    while (at < n && expected[at] == actual[at]) ++at;
    char line[160];
    std::string text;
    std::snprintf(line, sizeof line, "sizes %zu expected, %zu actual; first difference at %zu\n",
                  expected.size(), actual.size(), at);
    text += line;
    std::size_t from = at >= 8 ? at - 8 : 0;
    auto dump = [&](const char* label, const Bytes& b) {
        text += label;
        for (std::size_t i = from; i < from + 24 && i < b.size(); ++i) {
            std::snprintf(line, sizeof line, "%s%02X", i == at ? " [" : " ", b[i]);
            text += line;
        }
        text += "\n";
    };
    dump("expected:", expected);
    dump("actual:  ", actual);
    return text;
}

void put_be32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_be16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t get_le32(const Bytes& in, std::size_t at) {
    return static_cast<std::uint32_t>(in.at(at)) | static_cast<std::uint32_t>(in.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(in.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(in.at(at + 3)) << 24;
}

std::uint16_t get_le16(const Bytes& in, std::size_t at) {
    return static_cast<std::uint16_t>(in.at(at) | in.at(at + 1) << 8);
}

}  // namespace testing_support
