#include "preload.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

#include <umockdev.h>

namespace kald12_umockdev {
namespace {

constexpr const char* PRELOAD_NAME = "libumockdev-preload.so.0";
constexpr const char* OVERRIDE_VARIABLE = "KALD12_EMU_PRELOAD";
constexpr const char* MARKER_VARIABLE = "KALD12_EMU_UNDER_PRELOAD";

} // namespace

std::string preload_library() {
    if (const char* chosen = std::getenv(OVERRIDE_VARIABLE); chosen != nullptr && *chosen) {
        return chosen;
    }
    // Both libraries come from the same umockdev build, in the same folder.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&umockdev_testbed_new), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            return path.substr(0, slash + 1) + PRELOAD_NAME;
        }
    }
    return PRELOAD_NAME;
}

bool preload_loaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool take_reexec_marker() {
    const bool marked = std::getenv(MARKER_VARIABLE) != nullptr;
    ::unsetenv(MARKER_VARIABLE);
    return marked;
}

void reexec_under(const std::string& library, char* argv[]) {
    std::string preload = library;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing) {
        preload += ":";
        preload += existing;
    }
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(MARKER_VARIABLE, "1", 1);
    ::execv("/proc/self/exe", argv);
}

} // namespace kald12_umockdev
