// The CPU's "cpu" saved-state section: version 10 is written, versions 3-10 are
// read. The two guest widths write different layouts under the same version.
// TARGET code only.
#pragma once

struct GuestCpuState;
struct StateStream;

enum { CPU_SECTION_VERSION = 10 };

// opaque is the GuestCpuState.
void save_cpu_section(StateStream *f, void *opaque);
// 0; -22 (nothing changed) for a version outside 3-10, an unknown x87 register
// format, or a section whose hidden flags, pending interrupt or machine-check
// bank count this CPU cannot take.
int load_cpu_section(StateStream *f, void *opaque, int version);
// Registers "cpu" with the CPU index as instance (the engine's attach hook).
void register_cpu_section(GuestCpuState *cpu);
