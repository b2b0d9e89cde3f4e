// Runs a fuzz target once over each file given, or each file in each folder given, so that the
// committed corpus and the cases of past findings are replayed by every build, with or without
// libFuzzer. Prints how many inputs it ran; a broken rule aborts with the input's name shown.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // Names an input that aborts; as text on every system (a path is wide on Windows).
    static_cast<void>(std::fprintf(stderr, "%s\n", file.string().c_str()));
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char* argv[]) {
    int runs = 0;
    for (int index = 1; index < argc; ++index) {
        const std::filesystem::path given(argv[index]);
        if (!std::filesystem::is_directory(given)) {
            replay(given);
            ++runs;
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(given)) {
            if (entry.is_regular_file()) {
                replay(entry.path());
                ++runs;
            }
        }
    }
    std::printf("%d inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
