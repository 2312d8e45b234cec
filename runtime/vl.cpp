// Start-up sequence (being filled in).
#include "runtime/vl.h"
#include <cstdio>

int emulator_main(int argc, char **argv, char **envp)
{
    printf("VEXA PC emulator version 0.11.0\n");
    return 0;
}
