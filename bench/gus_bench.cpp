// Host CPU time to mix one second of 44.1 kHz stereo on the GF1 with 14 and
// with 32 active voices, each a looping 16-bit voice with a running ramp.
#include "hw/sound/gusemu.h"
#include "runtime/cutils.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Programs a fresh GF1 card through its I/O ports, then times repeated mixing calls on the process
// CPU clock. reg selects a register number at port 0x343, then sends the value to 0x344 as 16 bits
// or 0x345 as 8 bits. ms_per_second averages over 20 emulated seconds, and main prints the result
// for both voice counts.
void reg(GusCard *s, int r, int v, int width)
{
    gf1_port_write(s, 0x343, 1, (uint32_t)r);
    if (width == 2)
        gf1_port_write(s, 0x344, 2, (uint32_t)v);
    else
        gf1_port_write(s, 0x345, 1, (uint32_t)v);
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double ms_per_second(int voices)
{
    GusCard *s = mem_new_zeroed<GusCard>();
    gf1_card_init(s);
    s->mix_rate = 44100;
    for (int i = 0; i < GUS_RAM_BYTES; i++)
        s->sample_ram[i] = (uint8_t)(i * 37);
    reg(s, 0x4c, 1, 1);
    reg(s, 0x0e, voices - 1, 1);
    for (int v = 0; v < voices; v++) {
        // Port 0x342 picks the voice that the register writes below apply to, so it comes first in
        // each pass.
        gf1_port_write(s, 0x342, 1, (uint32_t)v);
        reg(s, 0x02, v, 2);
        reg(s, 0x03, 0, 2);
        reg(s, 0x04, v + 4, 2);
        reg(s, 0x05, 0, 2);
        reg(s, 0x0a, v, 2);
        reg(s, 0x0b, 0, 2);
        reg(s, 0x01, 0x400 + 16 * v, 2);
        reg(s, 0x09, 0xc000, 2);
        reg(s, 0x06, 0x01, 1);
        reg(s, 0x07, 0x40, 1);
        reg(s, 0x08, 0xf0, 1);
        reg(s, 0x0c, v & 15, 1);
        reg(s, 0x0d, 0x18, 1);   // bidirectional ramp loop
        reg(s, 0x00, 0x0c, 1);   // 16-bit, looping
    }
    // 441 stereo frames are 10 ms at 44.1 kHz, so 100 calls make one second.
    std::vector<int16_t> buf(2 * 441);
    const int seconds = 20;
    double t0 = cpu_seconds();
    for (int i = 0; i < seconds * 100; i++)
        gf1_mix_voices(s, buf.data(), 441);
    double t = cpu_seconds() - t0;
    mem_free(s);
    return t * 1000 / seconds;
}

}   // namespace

int main()
{
    for (int voices : {14, 32})
        printf("gf1 %2d voices: %.2f ms host CPU per second of 44.1 kHz stereo\n", voices,
               ms_per_second(voices));
    return 0;
}
