// MSI-X: a capability with up to 32 vectors and a 4 KiB page (vector table at
// 0, pending bits at 0x800) in one of the function's memory BARs.
#pragma once
#include <cstdint>

struct PciFunction;
struct StateStream;

enum { MSIX_MAX_ENTRIES = 32, MSIX_PAGE_SIZE = 4096, MSIX_PAGE_PENDING = 0x800, PCI_CAP_ID_MSIX = 0x11 };

// Set by the local APIC model: MSI-X messages have somewhere to go.
extern int msix_supported;

// 0; -4096 without an APIC; -EINVAL for 0 or more than 32 vectors; -EBUSY
// without a free I/O slot; -ENOSPC for a BAR above 2 GiB or no room for the
// capability. On failure nothing is kept.
int msix_setup(PciFunction *d, unsigned nentries, unsigned bar_nr, unsigned bar_size);
// The BAR's map callback (or called from the device's own).
void msix_bar_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type);
void msix_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len);
int msix_present(PciFunction *d);
int msix_enabled(PciFunction *d);
uint32_t msix_bar_size(PciFunction *d);
int msix_vector_use(PciFunction *d, unsigned vector);   // 0 or -EINVAL
void msix_vector_unuse(PciFunction *d, unsigned vector);
void msix_signal_vector(PciFunction *d, unsigned vector);
void msix_reset(PciFunction *d);
void msix_state_save(PciFunction *d, StateStream *f);
void msix_state_load(PciFunction *d, StateStream *f);
int msix_teardown(PciFunction *d);   // 0
