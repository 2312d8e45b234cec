// The program's start-up and main function.
#pragma once

int emulator_main(int argc, char **argv, char **envp);
