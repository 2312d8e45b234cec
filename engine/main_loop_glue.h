// The execution engine as the main loop drives it: the ExecEngineOps record
// over the CPU list, cpu_exec and the CPU requests. TARGET code only.
#pragma once

// Installs the engine's slots into the main loop (exec_engine_install).
void exec_engine_ops_install(void);
