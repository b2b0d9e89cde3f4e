// Built with every hardening flag turned off, as the negative case of the hardening check. It
// has what the flags act on: a local buffer (stack protector) and a fortifiable library call.
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    char name[64];
    std::strncpy(name, argc > 0 ? argv[0] : "", sizeof name - 1);
    name[sizeof name - 1] = '\0';
    std::printf("%s\n", name);
    return 0;
}
