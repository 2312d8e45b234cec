// CPU models, the "-cpu" model string and CPUID. TARGET code only.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

// One row of the model table.
struct X86CpuModel {
    const char *name;
    uint32_t max_leaf;
    uint32_t vendor1, vendor2, vendor3;   // vendor1 0: "GenuineIntel"
    int32_t family, model, stepping;
    uint32_t features_1_edx, features_1_ecx;
    uint32_t features_ext_edx, features_ext_ecx;
    uint32_t max_ext_leaf;
    const char *model_id;
};

// Fills the CPUID identity of cpu from "name[,+feat|-feat|key=value]...".
// Returns 0, or -1 with the reason on standard error (an unknown model name
// fails silently; an unknown +/- feature name is only reported).
int parse_cpu_model(GuestCpuState *cpu, const char *model_string);
// ORs the bit of every feature table that names `name` into its word; reports
// "CPU feature %s not found" when none does.
void add_feature_name(const char *name, uint32_t *edx_1, uint32_t *ecx_1, uint32_t *ext_edx,
                      uint32_t *ext_ecx);
void cpuid_query(GuestCpuState *cpu, uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx,
                 uint32_t *ecx, uint32_t *edx);
// Helper of generated code: CPUID on executing_cpu.
void cpuid(void);
