// Virtio PCI transport: a virtio device as a PCI function of vendor 0x1af4,
// with the legacy register block and the device configuration on I/O BAR 0
// and, when the device wants vectors and the machine has an APIC, an MSI-X
// page on memory BAR 1.
#pragma once
#include <cstdint>

#include "hw/bus/pci.h"

struct VirtioDeviceState;

enum {
    VIRTIO_PCI_VENDOR_ID = 0x1af4,
    // Register block of BAR 0.
    VIRTIO_PCI_HOST_FEATURES = 0,
    VIRTIO_PCI_GUEST_FEATURES = 4,
    VIRTIO_PCI_QUEUE_PFN = 8,
    VIRTIO_PCI_QUEUE_NUM = 12,
    VIRTIO_PCI_QUEUE_SEL = 14,
    VIRTIO_PCI_QUEUE_NOTIFY = 16,
    VIRTIO_PCI_STATUS = 18,
    VIRTIO_PCI_ISR = 19,
    VIRTIO_MSI_CONFIG_VECTOR = 20,   // while MSI-X is enabled
    VIRTIO_MSI_QUEUE_VECTOR = 22,
    VIRTIO_PCI_CONFIG_NOMSI = 20,    // where the device configuration starts
    VIRTIO_PCI_CONFIG_MSI = 24,
};

struct VirtioPciFunction {
    PciFunction pci_dev;             // must stay first
    VirtioDeviceState *vdev;
    uint32_t addr;                   // I/O base of BAR 0 once mapped
    uint32_t class_code;             // property "class"
    int32_t nvectors;                // property "vectors" (network kind)
};

// The part the four PCI kinds share: configuration header, MSI-X, BARs, the
// reset handler and the transport binding.
void virtio_pci_setup(VirtioPciFunction *proxy, VirtioDeviceState *vdev, uint16_t device_id,
                      uint16_t class_code);
void virtio_pci_reset(void *opaque);

// Port callbacks of BAR 0 (opaque = the function).
uint32_t virtio_pci_read8(void *opaque, uint32_t port);
uint32_t virtio_pci_read16(void *opaque, uint32_t port);
uint32_t virtio_pci_read32(void *opaque, uint32_t port);
void virtio_pci_write8(void *opaque, uint32_t port, uint32_t value);
void virtio_pci_write16(void *opaque, uint32_t port, uint32_t value);
void virtio_pci_write32(void *opaque, uint32_t port, uint32_t value);

// Device-model stage of start-up: registers the virtio PCI kinds that exist
// ("virtio-blk-pci", "virtio-console-pci", "virtio-balloon-pci").
void virtio_pci_register(void);
