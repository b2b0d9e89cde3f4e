#include "main/driver.h"

int main(int argc, char* argv[]) {
    return run_updater(argc, argv);
}
