// The negative case of the import and hardening checks, built without -static or without the
// hardening. It has what they act on: the C++ runtime (a DLL unless linked in) and a local
// buffer that the stack protector would guard.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
    std::array<char, 64> name{};
    std::strncpy(name.data(), argc > 0 ? argv[0] : "", name.size() - 1);
    const std::string shown(name.data());
    std::printf("%s\n", shown.c_str());
    return 0;
}
