// The raise operations of the CPU helpers and the memory slow paths: record the
// event in the executing CPU and long-jump back into its execution loop.
#include "engine/exec.h"
#include "x86/excp_helper.h"

void raise_exception_with_code(int vector, int32_t error_code)
{
    record_raised_exception(executing_cpu, vector, error_code);
    leave_execution_loop();
}

void raise_exception_plain(int vector) { raise_exception_with_code(vector, 0); }
