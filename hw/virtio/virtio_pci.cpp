// Virtio PCI transport: register block, configuration window, MSI-X vectors,
// transport callbacks and the block, network, console and balloon PCI kinds.
#include "hw/virtio/virtio_pci.h"

#include <cstdio>

#include "hw/bus/irq.h"
#include "hw/bus/msix.h"
#include "hw/bus/vdev_props.h"
#include "hw/virtio/virtio.h"
#include "vmstate/state_stream.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Presents a virtio device as a PCI function. Each kind's init creates its device and hands it to
// virtio_pci_setup, which fills the configuration header, tries MSI-X, declares the BARs and binds
// the callback table. Once BAR 0 is mapped, guest port accesses are split between the register
// block and the device configuration. In the other direction the virtio core calls back through
// the table to raise interrupts and to save or load transport state. Queue registers act on the
// queue chosen by queue_sel, so the guest has to select a queue before it reads or writes them.
static PciFunction *pci_of(VirtioPciFunction *proxy) { return &proxy->pci_dev; }

// Where the device configuration starts in the register block.
static uint32_t config_start(VirtioPciFunction *proxy)
{
    // Depends on enabled, not present: the two vector registers at 20 and 22 exist only while
    // MSI-X is on, and otherwise the configuration begins at 20. The boundary therefore moves when
    // the guest toggles MSI-X, and is computed anew on each access.
    return msix_enabled(pci_of(proxy)) ? VIRTIO_PCI_CONFIG_MSI : VIRTIO_PCI_CONFIG_NOMSI;
}

// Bytes of BAR 0 that decode: registers and configuration.
static uint32_t block_length(VirtioPciFunction *proxy)
{
    // Uses present, not enabled, so the range is large enough for both layouts. A balloon with 8
    // configuration bytes needs 20 + 8 = 28 without MSI-X and would need 32 with it.
    uint32_t regs = msix_present(pci_of(proxy)) ? VIRTIO_PCI_CONFIG_MSI : VIRTIO_PCI_CONFIG_NOMSI;
    return proxy->vdev->config_len + regs;
}

// ---- Transport callbacks ----------------------------------------------------------

static void virtio_pci_notify(void *opaque, uint16_t vector)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    PciFunction *d = pci_of(proxy);
    if (msix_enabled(d))
        msix_signal_vector(d, vector);   // VIRTIO_NO_VECTOR signals nothing
    else
        irq_line_set(d->irq[0], proxy->vdev->isr & 1);
}

// The order written here is the stream format: PCI configuration, MSI-X state, then the
// configuration vector if the function has MSI-X. virtio_pci_load_config must read in the same
// order.
static void virtio_pci_save_config(void *opaque, StateStream *f)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    PciFunction *d = pci_of(proxy);
    pci_config_save(f, d);
    msix_state_save(d, f);
    if (msix_present(d))
        stream_put_be16(f, proxy->vdev->config_vector);
}

static void virtio_pci_save_queue(void *opaque, int n, StateStream *f)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    if (msix_present(pci_of(proxy)))
        stream_put_be16(f, virtio_queue_vector(proxy->vdev, n));
}

// A failed PCI configuration load returns at once, before anything more is read from the stream.
// Later, a vector that msix_vector_use refuses makes the whole load fail, while VIRTIO_NO_VECTOR
// is a valid saved value and claims nothing.
static int virtio_pci_load_config(void *opaque, StateStream *f)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    PciFunction *d = pci_of(proxy);
    int ret = pci_config_load(f, d);
    if (ret)
        return ret;
    msix_state_load(d, f);
    uint16_t vector = msix_present(d) ? (uint16_t)stream_get_be16(f) : (uint16_t)VIRTIO_NO_VECTOR;
    proxy->vdev->config_vector = vector;
    return vector != VIRTIO_NO_VECTOR ? msix_vector_use(d, vector) : 0;
}

static int virtio_pci_load_queue(void *opaque, int n, StateStream *f)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    PciFunction *d = pci_of(proxy);
    // Without MSI-X the save side wrote nothing for the queue, so nothing may be read here;
    // reading two bytes would shift all that follows in the stream.
    if (!msix_present(d)) {
        virtio_queue_set_vector(proxy->vdev, n, VIRTIO_NO_VECTOR);
        return 0;
    }
    uint16_t vector = (uint16_t)stream_get_be16(f);
    virtio_queue_set_vector(proxy->vdev, n, vector);
    return vector != VIRTIO_NO_VECTOR ? msix_vector_use(d, vector) : 0;
}

static const VirtioTransportOps virtio_pci_ops = {
    .notify = virtio_pci_notify,
    .save_config = virtio_pci_save_config,
    .save_queue = virtio_pci_save_queue,
    .load_config = virtio_pci_load_config,
    .load_queue = virtio_pci_load_queue,
};

// ---- Register block -------------------------------------------------------------------

void virtio_pci_reset(void *opaque)
{
    // Runs as the registered reset handler and also from guest writes to the status and queue
    // address registers, so opaque must be the proxy in both cases.
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    virtio_device_reset(proxy->vdev);
    msix_reset(pci_of(proxy));
}

static uint32_t virtio_ioport_read(VirtioPciFunction *proxy, uint32_t offset)
{
    VirtioDeviceState *vdev = proxy->vdev;
    switch (offset) {
    case VIRTIO_PCI_HOST_FEATURES: {
        uint32_t features = vdev->cb.get_features ? vdev->cb.get_features(vdev) : 0;
        // The transport adds these bits to whatever the device offers. A driver that blindly
        // acknowledges every offered bit also sends back VIRTIO_F_BAD_FEATURE, which is how the
        // write side recognises it.
        return features | 1u << VIRTIO_F_NOTIFY_ON_EMPTY | 1u << VIRTIO_F_RING_INDIRECT_DESC |
               1u << VIRTIO_F_BAD_FEATURE;
    }
    case VIRTIO_PCI_GUEST_FEATURES:
        return vdev->guest_features;
    case VIRTIO_PCI_QUEUE_PFN:
        // The register holds a page number: a queue at 0x12345000 reads as 0x12345.
        return (uint32_t)(virtio_queue_address(vdev, vdev->queue_sel) >> 12);
    case VIRTIO_PCI_QUEUE_NUM:
        return virtio_queue_size(vdev, vdev->queue_sel);
    case VIRTIO_PCI_QUEUE_SEL:
        return vdev->queue_sel;
    case VIRTIO_PCI_STATUS:
        return vdev->status;
    case VIRTIO_PCI_ISR: {
        // Reading acknowledges the interrupt: the value is copied first, then isr is cleared and
        // the line lowered. A second read returns 0 unless a new interrupt came in between.
        uint32_t isr = vdev->isr;
        vdev->isr = 0;
        irq_line_set(pci_of(proxy)->irq[0], 0);
        return isr;
    }
    case VIRTIO_MSI_CONFIG_VECTOR:
        return vdev->config_vector;
    case VIRTIO_MSI_QUEUE_VECTOR:
        return virtio_queue_vector(vdev, vdev->queue_sel);
    default:
        return 0xffffffffu;
    }
}

// A vector register: the old vector's use ends, the new one is kept only
// when the function has it.
static uint16_t vector_write(PciFunction *d, uint16_t old, uint32_t value)
{
    // The old use ends before the new one begins, so rewriting the vector already held leaves its
    // use balanced. A refused vector is stored as VIRTIO_NO_VECTOR, which the driver sees when it
    // reads the register back.
    msix_vector_unuse(d, old);
    return msix_vector_use(d, value) < 0 ? (uint16_t)VIRTIO_NO_VECTOR : (uint16_t)value;
}

static void virtio_ioport_write(VirtioPciFunction *proxy, uint32_t offset, uint32_t value)
{
    VirtioDeviceState *vdev = proxy->vdev;
    PciFunction *d = pci_of(proxy);
    switch (offset) {
    case VIRTIO_PCI_GUEST_FEATURES:
        // A driver that acknowledged the bad-feature bit has its whole value replaced by the
        // device's fallback set, or by 0 if the device has none. The device callback and
        // guest_features both get the replaced value.
        if (value & (1u << VIRTIO_F_BAD_FEATURE))
            value = vdev->cb.bad_features ? vdev->cb.bad_features(vdev) : 0;
        if (vdev->cb.set_features)
            vdev->cb.set_features(vdev, value);
        vdev->guest_features = value;
        break;
    case VIRTIO_PCI_QUEUE_PFN: {
        // Widened before the shift, since page number 0x100000 gives 0x100000000, which does not
        // fit in 32 bits. A zero address does not place a queue but resets the entire device.
        uint64_t pa = virtio_guest_phys((uint64_t)value << 12);
        if (pa)
            virtio_queue_place(vdev, vdev->queue_sel, pa);
        else
            virtio_pci_reset(proxy);
        break;
    }
    case VIRTIO_PCI_QUEUE_SEL:
        // An out-of-range number is ignored and the earlier selection stays, which keeps queue_sel
        // usable as an index by the other queue registers.
        if (value < VIRTIO_MAX_QUEUES)
            vdev->queue_sel = (uint16_t)value;
        break;
    case VIRTIO_PCI_QUEUE_NOTIFY:
        if (value < VIRTIO_MAX_QUEUES)
            virtio_queue_kick(vdev, (int)value);
        break;
    case VIRTIO_PCI_STATUS:
        // Only the low byte counts, so a write of 0x100 also stores 0 and resets the device.
        vdev->status = (uint8_t)value;
        if (!vdev->status)
            virtio_pci_reset(proxy);
        break;
    case VIRTIO_MSI_CONFIG_VECTOR:
        vdev->config_vector = vector_write(d, vdev->config_vector, value);
        break;
    case VIRTIO_MSI_QUEUE_VECTOR:
        virtio_queue_set_vector(vdev, vdev->queue_sel,
                                vector_write(d, virtio_queue_vector(vdev, vdev->queue_sel), value));
        break;
    default:
        fprintf(stderr, "%s: unexpected address 0x%x value 0x%x\n", "virtio_ioport_write", offset, value);
        break;
    }
}

static uint32_t pci_read(void *opaque, uint32_t port, uint32_t width)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    uint32_t offset = port - proxy->addr, s = config_start(proxy);
    // With MSI-X off, offset 22 is configuration byte 2; with it on, offset 22 is the queue vector
    // register and byte 2 sits at 26.
    if (offset >= s) {
        offset -= s;
        return width == 1 ? virtio_config_read8(proxy->vdev, offset)
             : width == 2 ? virtio_config_read16(proxy->vdev, offset)
                          : virtio_config_read32(proxy->vdev, offset);
    }
    uint32_t v = virtio_ioport_read(proxy, offset);
    // Narrow reads keep the low bits, for example mask 0xffff for width 2. Width 4 is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

static void pci_write(void *opaque, uint32_t port, uint32_t value, uint32_t width)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)opaque;
    uint32_t offset = port - proxy->addr, s = config_start(proxy);
    if (offset < s) {
        // The width is not passed on: a register write is handled the same for 1, 2 or 4 bytes.
        virtio_ioport_write(proxy, offset, value);
        return;
    }
    offset -= s;
    if (width == 1)
        virtio_config_write8(proxy->vdev, offset, value);
    else if (width == 2)
        virtio_config_write16(proxy->vdev, offset, value);
    else
        virtio_config_write32(proxy->vdev, offset, value);
}

uint32_t virtio_pci_read8(void *opaque, uint32_t port) { return pci_read(opaque, port, 1); }
uint32_t virtio_pci_read16(void *opaque, uint32_t port) { return pci_read(opaque, port, 2); }
uint32_t virtio_pci_read32(void *opaque, uint32_t port) { return pci_read(opaque, port, 4); }
void virtio_pci_write8(void *opaque, uint32_t port, uint32_t value) { pci_write(opaque, port, value, 1); }
void virtio_pci_write16(void *opaque, uint32_t port, uint32_t value) { pci_write(opaque, port, value, 2); }
void virtio_pci_write32(void *opaque, uint32_t port, uint32_t value) { pci_write(opaque, port, value, 4); }

static void virtio_pci_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)d;
    VirtioDeviceState *vdev = proxy->vdev;
    // The port handlers subtract this base, so it must follow the BAR whenever the guest maps it.
    proxy->addr = addr;
    uint32_t len = block_length(proxy);
    IoPortReadFn *reads[3] = {virtio_pci_read8, virtio_pci_read16, virtio_pci_read32};
    IoPortWriteFn *writes[3] = {virtio_pci_write8, virtio_pci_write16, virtio_pci_write32};
    // Installs one handler pair per access width, 1 << i giving 1, 2 and 4. Only the decoded
    // length is covered, not the rounded size of the BAR.
    for (int i = 0; i < 3; i++) {
        pci_bar_ioport_read(d, region, addr, len, 1 << i, reads[i], proxy);
        pci_bar_ioport_write(d, region, addr, len, 1 << i, writes[i], proxy);
    }
    // Fills the device's configuration copy from its current fields. A device without
    // configuration space, such as the console, is skipped.
    if (vdev->config_len && vdev->cb.get_config)
        vdev->cb.get_config(vdev, vdev->config);
}

static void virtio_pci_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    pci_config_write_default(d, addr, val, len);
    msix_config_write(d, addr, val, len);
}

void virtio_pci_setup(VirtioPciFunction *proxy, VirtioDeviceState *vdev, uint16_t device_id,
                      uint16_t class_code)
{
    PciFunction *d = pci_of(proxy);
    proxy->vdev = vdev;
    pci_config_set_u16(d, PCI_VENDOR_ID, VIRTIO_PCI_VENDOR_ID);
    pci_config_set_u16(d, PCI_DEVICE_ID, device_id);
    d->config[PCI_REVISION_ID] = 0;
    d->config[PCI_CLASS_PROG] = 0;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, class_code);
    d->config[PCI_HEADER_TYPE] = 0;
    pci_config_set_u16(d, PCI_SUBSYSTEM_VENDOR_ID, VIRTIO_PCI_VENDOR_ID);
    // Legacy virtio drivers pick the device type from the subsystem ID, so it carries the virtio
    // ID while the PCI device ID comes from the caller.
    pci_config_set_u16(d, PCI_SUBSYSTEM_ID, vdev->device_id);
    // Pin 1 is INTA, matching irq[0], which the notify and ISR code drive.
    d->config[PCI_INTERRUPT_PIN] = 1;

    // A device that wants no vectors does not try MSI-X. If setup fails, nvectors becomes 0, BAR 1
    // stays undeclared and interrupts use the line.
    if (vdev->nvectors && msix_setup(d, vdev->nvectors, 1, 0) == 0) {
        pci_declare_bar(d, 1, msix_bar_size(d), 0, msix_bar_map);
        d->config_write = virtio_pci_config_write;
        d->unregister = msix_teardown;
    } else {
        vdev->nvectors = 0;
    }

    // Must follow the MSI-X attempt, because the length depends on whether the capability is
    // present. PCI BAR sizes are powers of two: 28 & 27 is 24, not zero, so 28 has to be rounded,
    // while 32 passes unchanged.
    uint32_t size = block_length(proxy);
    if (size & (size - 1))
        size = 1u << find_last_set_bit(size);
    pci_declare_bar(d, 0, size, PCI_BAR_SPACE_IO, virtio_pci_map);

    reset_handler_add(virtio_pci_reset, proxy);
    virtio_bind_transport(vdev, &virtio_pci_ops, proxy);
}

// ---- PCI kinds -------------------------------------------------------------------------

// An ejected function: nothing may point at it afterwards.
static int virtio_blk_pci_unregister(PciFunction *d)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)d;
    // Removed before the device is released, since the reset handler dereferences proxy->vdev.
    reset_handler_remove(virtio_pci_reset, proxy);
    virtio_blk_release(proxy->vdev);
    proxy->vdev = nullptr;
    return 0;
}

static int virtio_blk_pci_init(PciFunction *d)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)d;
    // Only these two classes are accepted from the property; anything else, including 0, becomes
    // 0x0100.
    if (proxy->class_code != 0x0100 && proxy->class_code != 0x0180)
        proxy->class_code = 0x0100;
    virtio_pci_setup(proxy, virtio_blk_create(&d->qdev), 0x1001, (uint16_t)proxy->class_code);
    d->unregister = virtio_blk_pci_unregister;
    return 0;
}

static int virtio_console_pci_init(PciFunction *d)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)d;
    if (proxy->class_code != 0x0380 && proxy->class_code != 0x0780 && proxy->class_code != 0x00ff)
        proxy->class_code = 0x0780;
    virtio_pci_setup(proxy, virtio_console_create(&d->qdev), 0x1003, (uint16_t)proxy->class_code);
    return 0;
}

static int virtio_net_pci_init(PciFunction *d)
{
    VirtioPciFunction *proxy = (VirtioPciFunction *)d;
    // The machine's "vectors" first, then the -net option's.
    int nvectors = proxy->nvectors;
    // -1 means the property was not given. An explicit 0 is therefore kept, while -1 with a NIC
    // asking for 3 becomes 3; without a NIC, -1 is passed on.
    if (nvectors == -1 && d->qdev.nic)
        nvectors = d->qdev.nic->nvectors;
    virtio_pci_setup(proxy, virtio_netdev_create(&d->qdev, nvectors), 0x1000, 0x0200);
    return 0;
}

static int virtio_balloon_pci_init(PciFunction *d)
{
    virtio_pci_setup((VirtioPciFunction *)d, virtio_balloon_create(), 0x1002, 0x0500);
    return 0;
}

static DeviceProperty virtio_blk_props[] = {
    VDEV_PROP("class", prop_kind_hex32, VirtioPciFunction, class_code, nullptr),
    VDEV_PROP_END,
};

static DeviceProperty virtio_console_props[] = {
    VDEV_PROP("class", prop_kind_hex32, VirtioPciFunction, class_code, nullptr),
    VDEV_PROP_END,
};

// Has to stay equal to the value virtio_net_pci_init tests for.
static const int32_t vectors_unset = -1;
static DeviceProperty virtio_net_props[] = {
    VDEV_PROP("vectors", prop_kind_uint32, VirtioPciFunction, nvectors, &vectors_unset),
    VDEV_PROP_END,
};

// The empty last entry marks the end, as the registration call receives no count.
static PciDeviceDescriptor virtio_pci_kinds[] = {
    {.vdev = {.name = "virtio-blk-pci", .size = sizeof(VirtioPciFunction), .props = virtio_blk_props},
     .init = virtio_blk_pci_init},
    {.vdev = {.name = "virtio-console-pci", .size = sizeof(VirtioPciFunction), .props = virtio_console_props},
     .init = virtio_console_pci_init},
    {.vdev = {.name = "virtio-balloon-pci", .size = sizeof(VirtioPciFunction)},
     .init = virtio_balloon_pci_init},
    {.vdev = {.name = "virtio-net-pci", .size = sizeof(VirtioPciFunction), .props = virtio_net_props},
     .init = virtio_net_pci_init},
    {},
};

void virtio_pci_register(void)
{
    static bool done;
    // Repeated calls do nothing, so the kinds are registered once.
    if (done)
        return;
    done = true;
    pci_register_descriptors(virtio_pci_kinds);
}
