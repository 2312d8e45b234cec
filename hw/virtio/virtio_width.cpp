// The guest word size of the virtio core, the one thing it takes from the
// build: everything else in the core is common code.
#include "engine/target_types.h"
#include "hw/virtio/virtio.h"

extern const int virtio_guest_addr_bits = VEXA_TARGET_BITS;
