#include "preload.h"

#include <cstdlib>
#include <dlfcn.h>

#include <umockdev.h>

namespace kald12_umockdev {

std::string preload_library() {
    constexpr const char* PRELOAD_NAME = "libumockdev-preload.so.0";
    if (const char* chosen = std::getenv("KALD12_EMU_PRELOAD"); chosen != nullptr && *chosen) {
        return chosen;
    }
    // Both libraries come from the same umockdev build, in the same folder.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&umockdev_testbed_new), &info) != 0 &&
        info.dli_fname != nullptr) {
        const std::string path = info.dli_fname;
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            return path.substr(0, slash + 1) + PRELOAD_NAME;
        }
    }
    return PRELOAD_NAME;
}

} // namespace kald12_umockdev
