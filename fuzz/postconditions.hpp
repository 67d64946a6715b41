// What every conversion must leave behind, however damaged its archive: no staging or partial
// file, and only output files that are exactly what their headers say. The fuzz targets and the
// in-process tests check the same conditions; only what a finding does differs (the fuzzer
// aborts, a test records a failure and goes on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert.hpp"
#include "host/stream.hpp"

namespace postconditions {

// Receives one broken post-condition, in words. It may return; the checks then go on with what
// is still safe to check.
using Report = std::function<void(const std::string& finding)>;

struct Setup {
    vmx::ConvertMode mode = vmx::ConvertMode::kEyecatch;
    bool aspect = false;
    std::int16_t range_low = 0;
    std::int16_t range_high = 1000;
    int disc = 2;
    // A sector of the archive that cannot be read, or -1.
    int unreadable_sector = -1;
    // The walk goes past damage, as vmxart's writers have it.
    bool past_damage = false;
};

// A private directory with a temporary and an output directory, removed with everything in it.
class Workspace {
  public:
    // Made under base; a failure to make it is reported.
    Workspace(const std::string& base, const Report& report);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Both end in the separator, as the program keeps them.
    const std::string& temp() const { return temp_; }
    const std::string& out() const { return out_; }

  private:
    std::string root_;
    std::string temp_;
    std::string out_;
};

// Empty when the file is a BMP whose header describes it exactly (size, geometry, offsets);
// otherwise what is wrong.
std::string output_fault(const std::string& path);

// Output name to content, in picture order (a longer number sorts after a shorter one).
using Outputs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// One conversion in the workspace, as a run of the program makes it: fresh options, staging
// file, BMP writer and a quiet observer; damage that ends the conversion is caught. Then every
// post-condition is checked, and every file of the run removed. The outputs' contents are kept
// when keep says so.
Outputs run_once(Workspace& workspace, vmx::Converter converter, const Setup& setup,
                 std::unique_ptr<host::Source> archive, bool keep, const Report& report);

// run_once on the archive bytes. With an unreadable sector the archive is converted three
// times, whole, with the bad sector, and cut where that sector begins: the damaged run must
// write every picture in front of the sector, and the first pictures of the clean run, all but
// its last one byte for byte the same. Each of the whole and the damaged archive is walked past
// damage too, which must write every picture of the walk that ends at it, and may write more.
void convert(Workspace& workspace, vmx::Converter converter, const Setup& setup,
             const std::uint8_t* archive, std::size_t size, const Report& report);

}  // namespace postconditions
