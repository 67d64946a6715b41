// Shared test fixtures: scratch directories, files, running the real program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system temporary directory, removed with its contents on
// destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_dirs(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// A minimal disc directory: velmor5.inf for the given disc, velmor1/ and velmor3/.
void make_disc(const std::string& root, char disc_digit = '2');

struct RunResult {
    int status = -1;          // exit status, or 128 + signal number
    std::string out;          // standard output bytes
    std::string err;          // standard error bytes
};

struct RunSpec {
    std::vector<std::string> args;     // after the program name
    std::vector<std::string> env;      // NAME=VALUE; the locale defaults to LANG=C
    std::string cwd;                   // empty: the test's own
    std::string program;               // empty: the vmxbmp under test
};

RunResult run(const RunSpec& spec);
// Shorthand: vmxbmp with these arguments, LANG=C and TEMP pointing at temp_dir when given.
RunResult run_vmxbmp(const std::vector<std::string>& args, const std::string& temp_dir = "");

// The bytes of a UTF-8 text in Shift_JIS (code page 932), through iconv, so expectations are
// written readably and checked independently of the program's own table.
std::string sjis(const std::string& utf8);

// Empty when equal; otherwise a short hex dump around the first difference.
std::string hex_diff(const Bytes& expected, const Bytes& actual);

// Little- and big-endian helpers for building fixtures and reading outputs.
void put_be32(Bytes& out, std::uint32_t value);
void put_be16(Bytes& out, std::uint16_t value);
std::uint32_t get_le32(const Bytes& in, std::size_t at);
std::uint16_t get_le16(const Bytes& in, std::size_t at);

}  // namespace testing_support
