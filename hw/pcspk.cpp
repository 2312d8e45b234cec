// PC speaker: port 0x61 over PIT channel 2.
#include "hw/pcspk.h"

#include "engine/ioport.h"
#include "hw/i8254.h"
#include "runtime/clock.h"

struct PcSpeaker {
    PitDevice *timer_chip;   // the board's PIT
    int speaker_data;        // port 0x61 bit 1
    int refresh_toggle;      // 0 or 0x10; flips on every read
};

static PcSpeaker pcspk;

// Firmware delay loops count flips of bit 4, so every read flips it.
static uint32_t pcspk_port_in(void *opaque, uint32_t port)
{
    PcSpeaker *s = static_cast<PcSpeaker *>(opaque);
    s->refresh_toggle ^= 0x10;
    int64_t now = vexa_read_clock(virtual_clock);
    return (uint32_t)(pit_gate_level(s->timer_chip, 2) | s->speaker_data << 1 | s->refresh_toggle |
                      pit_output_level(s->timer_chip, 2, now) << 5);
}

static void pcspk_port_out(void *opaque, uint32_t port, uint32_t value)
{
    PcSpeaker *s = static_cast<PcSpeaker *>(opaque);
    s->speaker_data = (value >> 1) & 1;
    pit_gate_change(s->timer_chip, 2, value & 1);
}

void pcspk_attach_pit(PitDevice *pit)
{
    pcspk.timer_chip = pit;
    register_ioport_read(0x61, 1, 1, pcspk_port_in, &pcspk);
    register_ioport_write(0x61, 1, 1, pcspk_port_out, &pcspk);
}
