/*
 * Works out the paths of the two libraries for the program's preload list: one beside the loaded
 * libumockdev unless the environment names another, the other beside the running executable.
 * Neither function checks that the file exists.
 */
#include "preload.h"

#include <array>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

#include <umockdev.h>

namespace kald12_umockdev {

std::string preload_library() {
    constexpr const char* PRELOAD_NAME = "libumockdev-preload.so.0";
    if (const char* chosen = std::getenv("KALD12_EMU_PRELOAD");
        chosen != nullptr && *chosen != '\0') {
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
    // With no folder known, the bare name leaves the search to the dynamic loader.
    return PRELOAD_NAME;
}

std::string shim_library() {
    constexpr const char* SHIM_NAME = "libkald12_emu_shim.so";
    std::array<char, 4096> path{};
    // readlink adds no closing zero, so the length bounds the string; a failure gives an empty
    // path and then the bare name.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    const std::string program(path.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? SHIM_NAME : program.substr(0, slash + 1) + SHIM_NAME;
}

} // namespace kald12_umockdev
