// A PCI bus over 1 MiB of guest RAM, one NIC of a chosen model on it with its
// I/O BAR mapped, and a peer on the NIC's hub that records what it sends.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/pci.h"
#include "net/net.h"
#include "net/net_config.h"

struct NicRig {
    PciFunction *pci = nullptr;
    NicConfig *nd = nullptr;
    NetClient *peer = nullptr;
    uint32_t io = 0;                 // I/O BAR base
    uint32_t mmio = 0;               // memory BAR base, once map_mem_bar ran
    bool peer_refuses = false;       // the peer answers 0 (no room now)
    std::vector<std::vector<uint8_t>> sent;   // frames the NIC sent, as the peer saw them
    int irq_level = 0;

    // model e.g. "ne2k_pci"; bar_io the region number of the I/O BAR.
    void create(const char *model, int bar_io = 0);
    void destroy();
    // Maps a memory BAR at addr (above guest RAM) with memory decoding on.
    void map_mem_bar(int bar, uint32_t addr);
    uint32_t rd32(uint32_t off) { return phys_load_u32(mmio + off); }
    uint32_t rd16(uint32_t off) { return phys_load_u16(mmio + off); }
    uint32_t rd8(uint32_t off) { return phys_load_u8(mmio + off); }
    void wr32(uint32_t off, uint32_t v) { phys_store_u32(mmio + off, v); }
    void wr16(uint32_t off, uint32_t v) { phys_store_u16(mmio + off, v); }
    void wr8(uint32_t off, uint32_t v) { phys_store_u8(mmio + off, v); }
    // Hands a frame to the NIC through the hub; the NIC's receive result.
    int inject(const std::vector<uint8_t> &frame);
    int inject(const uint8_t *p, int n);

    uint8_t *ram(uint32_t addr);     // host view of guest RAM
    uint8_t inb(uint32_t off) { return (uint8_t)port_read_byte(nullptr, io + off); }
    uint16_t inw(uint32_t off) { return (uint16_t)port_read_word(nullptr, io + off); }
    uint32_t inl(uint32_t off) { return port_read_long(nullptr, io + off); }
    void outb(uint32_t off, uint32_t v) { port_write_byte(nullptr, io + off, v); }
    void outw(uint32_t off, uint32_t v) { port_write_word(nullptr, io + off, v); }
    void outl(uint32_t off, uint32_t v) { port_write_long(nullptr, io + off, v); }
};

NicRig *current_rig();
// A frame to dst from 02:00:00:00:00:01 with type 0x0800 and n bytes in all,
// the payload counting up from 0.
std::vector<uint8_t> test_frame(const uint8_t dst[6], int n);
// Saves the NIC's section (the one registered under name) and returns the bytes.
std::vector<uint8_t> save_section(const char *name);
// Loads bytes into a section with the given version; the load result.
int load_section(const char *name, const std::vector<uint8_t> &bytes, int version);
