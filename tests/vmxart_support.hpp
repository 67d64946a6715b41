// What the vmxart tests share: running the program with a temporary directory of the test's
// own, and making sample discs.
#pragma once

#include <string>
#include <vector>

#include "support.hpp"

namespace testing_support::vmxart {

// The temporary directory as the host's program takes it: TMPDIR, or on Windows TMP and TEMP.
inline std::vector<std::string> temp_env(const std::string& temp) {
#ifdef _WIN32
    return {"TMP=" + temp, "TEMP=" + temp};
#else
    return {"TMPDIR=" + temp};
#endif
}

inline RunResult run_vmxart(const std::vector<std::string>& args,
                            std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.program = VMXART_EXE;
    spec.args = args;
    spec.env = std::move(env);
    return run(spec);
}

// Runs make_sample_disc; its error output when it fails, else "".
inline std::string make_sample(const std::vector<std::string>& args) {
    RunSpec spec;
    spec.program = MAKE_SAMPLE_DISC_EXE;
    spec.args = args;
    const RunResult r = run(spec);
    return r.status == 0 ? "" : r.err;
}

}  // namespace testing_support::vmxart
