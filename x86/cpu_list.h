// The CPU model list printed by "-cpu ?".
#pragma once
#include <cstdio>

// "x86 %16s\n" per model name, in model-table order.
void list_cpu_models(FILE *out);
