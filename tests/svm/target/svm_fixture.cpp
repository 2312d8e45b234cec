// The x86 CPU tests' fixture and stand-ins, compiled into the SVM test program.
// SVM has a program of its own: its real vmexit and intercept checks replace
// the stand-ins that the other x86 CPU tests observe.
#include "../../x86/target/x86_stubs.cpp"
#include "../../x86/target/sys_stubs.cpp"
