// Board API of the PC's ISA devices: the i8237 DMA pair, the i8042 keyboard
// controller, the 16550A UARTs, the parallel ports and the IB700 watchdog.
#pragma once
#include <cstdint>

#include "engine/physmem.h"

struct IrqLine;
struct CharDevice;
struct KbdController;
struct Uart16550;
struct ParallelPort;

// ---- ISA DMA (channels 0-7: 0-3 on controller 0, 4-7 on controller 1) ----------
// (opaque, channel, position in bytes, whole length in bytes) -> new position.
typedef int DmaTransferHandler(void *opaque, int channel, int position, int length);

// Both controllers, their ports, sections and bottom half; once (later calls do
// nothing). high_page: also the high page registers at 0x480/0x488.
void dma_controllers_create(int high_page);
int dma_channel_mode(int channel);
void dma_set_channel_handler(int channel, DmaTransferHandler *handler, void *opaque);
void dma_raise_request(int channel);
void dma_drop_request(int channel);
// Copy between buf and the channel's guest block at position; return len.
int dma_copy_to_guest(int channel, const void *buf, int position, int len);
int dma_copy_from_guest(int channel, void *buf, int position, int len);
void dma_request_run(int channel);

// ---- i8042 ------------------------------------------------------------------------
// The A20 gate the output port drives, reached through the board. Until a
// board installs its hooks the controller keeps the level itself (on at start).
struct KbcBoardHooks {
    void (*set_a20)(int level);
    int (*a20_state)(void);    // 1 when A20 is enabled
};
void kbc_board_hooks_install(const KbcBoardHooks *hooks);   // null: back to the default

// Ports base (data) and base + 4 (status/command); also the PS/2 keyboard and
// mouse and the vmmouse. One controller per machine.
KbdController *kbd_controller_create(IrqLine *kbd_line, IrqLine *mouse_line, uint32_t io_base);
KbdController *kbc_mmio_create(IrqLine *kbd_line, IrqLine *mouse_line, phys_addr_t base,
                               uint32_t size, phys_addr_t addr_mask);

// ---- 16550A ------------------------------------------------------------------------
// A null character device is replaced by a "null" one.
Uart16550 *serial_create(uint32_t io_base, IrqLine *line, int baud_base, CharDevice *chr);
Uart16550 *uart_mmio_create(phys_addr_t base, int reg_shift, IrqLine *line, int baud_base,
                            CharDevice *chr, int map);

// ---- Parallel port -----------------------------------------------------------------
ParallelPort *parallel_create(uint32_t io_base, IrqLine *line, CharDevice *chr);
ParallelPort *parallel_mmio_create(phys_addr_t base, int reg_shift, IrqLine *line, CharDevice *chr);

// Control requests of the parallel port and the UART beyond the line settings
// (chardev_ioctl; back-ends without them answer CHARDEV_ENOTSUP).
enum {
    CHARDEV_IOCTL_SERIAL_SET_BREAK = 2,    // int 0/1
    CHARDEV_IOCTL_PP_READ_DATA = 3,        // uint8_t out
    CHARDEV_IOCTL_PP_WRITE_DATA = 4,       // uint8_t
    CHARDEV_IOCTL_PP_READ_CONTROL = 5,     // uint8_t out
    CHARDEV_IOCTL_PP_WRITE_CONTROL = 6,    // uint8_t
    CHARDEV_IOCTL_PP_READ_STATUS = 7,      // uint8_t out
    CHARDEV_IOCTL_PP_EPP_READ_ADDR = 8,    // ParallelTransfer
    CHARDEV_IOCTL_PP_EPP_READ = 9,
    CHARDEV_IOCTL_PP_EPP_WRITE_ADDR = 10,
    CHARDEV_IOCTL_PP_EPP_WRITE = 11,
    CHARDEV_IOCTL_PP_DATA_DIR = 12,        // int, 1 = input
};
struct ParallelTransfer {
    uint8_t *buffer;
    int count;
};
