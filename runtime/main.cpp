// Process entry: SDL's start-up wrapper is not used on this host, so output
// stays on the terminal.
#include "runtime/vl.h"

int main(int argc, char **argv)
{
    return emulator_main(argc, argv, nullptr);
}
