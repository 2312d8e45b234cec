// Host CPU time to render one second of 44.1 kHz from the OPL2 model with
// all nine channels keyed, and with six channels and the five rhythm voices.
#include "hw/sound/fmopl.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

void reg(OplChip *c, int r, int v)
{
    OPLChipWrite(c, 0, r);
    OPLChipWrite(c, 1, v);
}

void key_all(OplChip *c, bool rhythm)
{
    for (int ch = 0; ch < 9; ch++) {
        int op = (ch % 3) + (ch / 3) * 8;
        for (int o : {op, op + 3}) {
            reg(c, 0x20 + o, 0x21 | (ch & 1) << 6);   // vibrato on every other channel
            reg(c, 0x40 + o, 0x10);
            reg(c, 0x60 + o, 0xf2);
            reg(c, 0x80 + o, 0x24);
        }
        reg(c, 0xc0 + ch, 0x06);
        reg(c, 0xa0 + ch, 0x44 + ch * 17);
        reg(c, 0xb0 + ch, 0x20 | 4 << 2 | 2);
    }
    reg(c, 0xbd, rhythm ? 0xff : 0xc0);
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double ms_per_second(bool rhythm)
{
    OplChip *c = OPLCreate(1, 3579545, 44100);
    key_all(c, rhythm);
    std::vector<int16_t> buf(441);
    const int seconds = 20;
    double t0 = cpu_seconds();
    for (int i = 0; i < seconds * 100; i++)
        OPLRender(c, buf.data(), (int)buf.size());
    double t = cpu_seconds() - t0;
    OPLFree(c);
    return t * 1000.0 / seconds;
}

} // namespace

int main()
{
    printf("opl2: %.3f ms CPU per second of 44.1 kHz, nine channels keyed\n", ms_per_second(false));
    printf("opl2: %.3f ms CPU per second of 44.1 kHz, rhythm mode\n", ms_per_second(true));
    return 0;
}
