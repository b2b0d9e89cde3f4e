/*
 * Clears the two globals that an earlier run may have left set, then calls run_updater with an
 * argument vector built from the given strings.
 */
#include "program_run.h"

#include "loader/loader.h"
#include "main/driver.h"
#include "update/program_device.h"

namespace testing_support {

int run_whole_program(const std::vector<std::string>& args) {
    hw_revision = 0;
    device_handle = nullptr;
    std::vector<const char*> argv{"kald12-update"};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return run_updater(static_cast<int>(argv.size() - 1), argv.data());
}

} // namespace testing_support
