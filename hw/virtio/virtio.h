// Virtio core: the transport-independent half of a paravirtual device. A
// device record with its status, features and configuration bytes, up to 16
// virtqueues in guest memory (the legacy ring layout, little-endian), chains
// of guest buffers mapped into host memory, used-ring updates, interrupt
// decisions and the common saved state.
//
// A ring the guest gets wrong never ends the program: the device prints what
// was wrong, is marked broken and hands out no more requests until it is
// reset (the guest writes status 0, or the machine resets).
#pragma once
#include <cstdint>
#include <sys/uio.h>

struct StateStream;
struct DeviceState;
struct VirtioDeviceState;
struct VirtqueueState;

enum {
    VIRTIO_MAX_QUEUES = 16,
    VIRTQUEUE_MAX_SIZE = 1024,
    VIRTQUEUE_MAX_BUFFERS = 1024,   // per direction in one request
    VIRTIO_NO_VECTOR = 0xffff,
};

// Device ids.
enum { VIRTIO_ID_NET = 1, VIRTIO_ID_BLOCK = 2, VIRTIO_ID_CONSOLE = 3, VIRTIO_ID_BALLOON = 5 };

enum {
    VIRTIO_STATUS_DRIVER_OK = 0x04,
    VIRTIO_ISR_QUEUE = 0x01,
    VIRTIO_ISR_CONFIG = 0x02,
    // Feature bits offered by every device.
    VIRTIO_F_NOTIFY_ON_EMPTY = 24,
    VIRTIO_F_RING_INDIRECT_DESC = 28,
    VIRTIO_F_BAD_FEATURE = 30,
};

// Ring layout.
enum {
    VRING_DESC_SIZE = 16,           // u64 address, u32 length, u16 flags, u16 next
    VRING_DESC_F_NEXT = 1,
    VRING_DESC_F_WRITE = 2,
    VRING_DESC_F_INDIRECT = 4,
    VRING_AVAIL_F_NO_INTERRUPT = 1,
    VRING_USED_F_NO_NOTIFY = 1,
    VRING_ALIGN = 4096,
};

// One chain taken off a queue. "In" buffers are written by the device, "out"
// buffers read by it. The address array is 8-byte aligned so that the record
// has the same layout as the 64-bit guest's saved-state image.
struct VirtqueueRequest {
    uint32_t head;
    uint32_t out_count;
    uint32_t in_count;
    alignas(8) uint64_t in_addr[VIRTQUEUE_MAX_BUFFERS];
    struct iovec in_buf[VIRTQUEUE_MAX_BUFFERS];
    struct iovec out_buf[VIRTQUEUE_MAX_BUFFERS];
};

typedef void VirtqueueHandler(VirtioDeviceState *dev, VirtqueueState *vq);

struct VirtqueueState {
    uint32_t size;                  // entries; 0 = no queue
    uint64_t desc;                  // descriptor table
    uint64_t avail;                 // available ring
    uint64_t used;                  // used ring
    uint64_t ring_addr;             // 0 = not placed
    uint16_t last_avail_idx;
    int inuse;                      // requests taken and not yet published
    uint16_t vector;                // MSI-X vector, VIRTIO_NO_VECTOR for none
    VirtqueueHandler *handle_output;
    VirtioDeviceState *dev;         // owner, for fault reports
};

// Each may be null.
struct VirtioDeviceCallbacks {
    uint32_t (*get_features)(VirtioDeviceState *dev);
    uint32_t (*bad_features)(VirtioDeviceState *dev);
    void (*set_features)(VirtioDeviceState *dev, uint32_t features);
    void (*get_config)(VirtioDeviceState *dev, uint8_t *config);
    void (*set_config)(VirtioDeviceState *dev, const uint8_t *config);
    void (*reset)(VirtioDeviceState *dev);
};

// Bound by the transport; each may be null. Load results are 0 or negative.
struct VirtioTransportOps {
    void (*notify)(void *opaque, uint16_t vector);
    void (*save_config)(void *opaque, StateStream *f);
    void (*save_queue)(void *opaque, int n, StateStream *f);
    int (*load_config)(void *opaque, StateStream *f);
    int (*load_queue)(void *opaque, int n, StateStream *f);
};

// Head of every virtio device record.
struct VirtioDeviceState {
    const char *name;               // e.g. "virtio-balloon"
    uint8_t status;                 // written by the guest
    uint8_t isr;                    // VIRTIO_ISR_*
    uint16_t queue_sel;
    uint32_t guest_features;
    uint32_t config_len;
    uint8_t *config;                // config_len bytes, null for 0
    uint16_t config_vector;
    unsigned nvectors;              // MSI-X vectors wanted (0 none)
    VirtioDeviceCallbacks cb;
    VirtqueueState *vq;             // VIRTIO_MAX_QUEUES entries
    VirtioTransportOps transport;
    void *transport_opaque;
    uint16_t device_id;             // VIRTIO_ID_*
    int broken;                     // a malformed ring was met; cleared by reset
};

// ---- Devices --------------------------------------------------------------------
// A zeroed record of record_size bytes (>= sizeof(VirtioDeviceState)).
VirtioDeviceState *virtio_device_alloc(const char *name, uint16_t device_id, uint32_t config_len,
                                       unsigned record_size);
void virtio_device_release(VirtioDeviceState *dev);
void virtio_bind_transport(VirtioDeviceState *dev, const VirtioTransportOps *ops, void *opaque);
void virtio_device_reset(VirtioDeviceState *dev);
// Configuration changed: with the driver ready, isr |= 3 and a notify on the config vector.
void virtio_config_changed(VirtioDeviceState *dev);
// The transport's notify with no vector (pin-based interrupt level refresh).
void virtio_irq_update(VirtioDeviceState *dev);

// ---- Queues ---------------------------------------------------------------------
// The first unused queue; aborts when all 16 are used or size exceeds 1024.
VirtqueueState *virtio_queue_create(VirtioDeviceState *dev, uint32_t size, VirtqueueHandler *handler);
void virtio_queue_place(VirtioDeviceState *dev, int n, uint64_t ring_addr);
uint64_t virtio_queue_address(VirtioDeviceState *dev, int n);
uint32_t virtio_queue_size(VirtioDeviceState *dev, int n);
uint16_t virtio_queue_vector(VirtioDeviceState *dev, int n);   // VIRTIO_NO_VECTOR for n > 15
void virtio_queue_set_vector(VirtioDeviceState *dev, int n, uint16_t vector);
// The guest's notification: runs the queue's handler once its ring is placed.
void virtio_queue_kick(VirtioDeviceState *dev, int n);
int virtio_queue_has_ring(VirtqueueState *vq);
int virtio_queue_drained(VirtqueueState *vq);

// Maps the next available chain into req: the number of buffers (in + out),
// 0 when nothing is available, the device is broken or the chain is malformed
// (which breaks the device).
int virtio_queue_take(VirtqueueState *vq, VirtqueueRequest *req);
// Unmaps the request (in buffers as written, up to len bytes in all) and
// writes its used entry at slot used index + slot_offset.
void virtio_queue_fill_used(VirtqueueState *vq, VirtqueueRequest *req, uint32_t len, unsigned slot_offset);
void virtio_queue_publish(VirtqueueState *vq, unsigned count);
void virtio_queue_return(VirtqueueState *vq, VirtqueueRequest *req, uint32_t len);
void virtio_queue_notify_control(VirtqueueState *vq, int enable);
// 1 when the available chains hold at least in_bytes of writable (or out_bytes
// of readable) space; a zero count asks nothing of that direction.
int virtio_queue_has_space(VirtqueueState *vq, uint32_t in_bytes, uint32_t out_bytes);
// Queue interrupt unless the guest suppressed it.
void virtio_queue_interrupt(VirtioDeviceState *dev, VirtqueueState *vq);

// ---- Configuration space, for the transport ------------------------------------
// All ones of the width when the access does not fit in config_len.
uint32_t virtio_config_read8(VirtioDeviceState *dev, uint32_t offset);
uint32_t virtio_config_read16(VirtioDeviceState *dev, uint32_t offset);
uint32_t virtio_config_read32(VirtioDeviceState *dev, uint32_t offset);
void virtio_config_write8(VirtioDeviceState *dev, uint32_t offset, uint32_t value);
void virtio_config_write16(VirtioDeviceState *dev, uint32_t offset, uint32_t value);
void virtio_config_write32(VirtioDeviceState *dev, uint32_t offset, uint32_t value);

// ---- Saved state ----------------------------------------------------------------
// The common block of every virtio device section.
void virtio_state_save(VirtioDeviceState *dev, StateStream *f);
// 0, a transport's error, or -EINVAL for a config length other than the
// device's, a queue selection above 15, more queues than the device has or a
// queue size of 0 or above 1024.
int virtio_state_load(VirtioDeviceState *dev, StateStream *f);

// ---- Guest word size --------------------------------------------------------------
// 64 or 32: the one build difference of the virtio core. The 32-bit guest has
// 32-bit physical addresses: ring and buffer addresses are cut to 32 bits and
// the saved image of a request is smaller. Defined by the per-width part.
extern const int virtio_guest_addr_bits;

static inline uint64_t virtio_guest_phys(uint64_t addr)
{
    return virtio_guest_addr_bits == 64 ? addr : (uint64_t)(uint32_t)addr;
}

// The request image devices keep in their saved state (as the record is laid
// out for this build's guest word size): 24592 bytes for 64-bit guests, 20492
// for 32-bit ones. Host pointers mean nothing in another process: a loaded
// request gets its counts and addresses, and null buffer pointers.
int virtio_request_image_size(void);
void virtio_request_save(StateStream *f, const VirtqueueRequest *req);
int virtio_request_load(StateStream *f, VirtqueueRequest *req);   // 0 or -EINVAL

// ---- Device models -----------------------------------------------------------------
// "virtio-balloon" (id 5): installs the monitor's balloon hook.
VirtioDeviceState *virtio_balloon_create(void);
// "virtio-blk" (id 2) on the next virtio drive of the drive table.
VirtioDeviceState *virtio_blk_create(DeviceState *dev);
// Its pending requests done, everything it registered goes; then freed.
void virtio_blk_release(VirtioDeviceState *dev);
// "virtio-console" (id 3) on the next virtio console character device of dev.
VirtioDeviceState *virtio_console_create(DeviceState *dev);
// "virtio-net" (id 1) on the hub of dev's NIC configuration; nvectors MSI-X
// vectors, 3 for -1.
VirtioDeviceState *virtio_netdev_create(DeviceState *dev, int nvectors);
