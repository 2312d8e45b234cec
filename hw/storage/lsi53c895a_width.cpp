// The guest word size of the LSI adapter: only 64-bit guests have DMA
// addresses above 4 GiB.
#include "engine/target_types.h"
#include "hw/storage/lsi53c895a.h"

extern const int lsi_guest_addr_bits = VEXA_TARGET_BITS;
