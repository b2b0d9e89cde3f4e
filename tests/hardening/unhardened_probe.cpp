// Built with every hardening flag turned off, as the negative case of the hardening check. It
// has what the flags act on: a local buffer (stack protector) and a fortifiable library call.
#include <array>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    std::array<char, 64> name{};
    std::strncpy(name.data(), argc > 0 ? argv[0] : "", name.size() - 1);
    std::printf("%s\n", name.data());
    return 0;
}
