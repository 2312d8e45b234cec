// Time of full redraws of a 1024x768 VBE frame: converted from 8 and 24 bits
// per pixel into a 32-bit surface, and shown in place at 32 bits.
#include "display/console.h"
#include "engine/physmem.h"
#include "hw/display/vga.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <chrono>
#include <cstdio>

// Sets a VBE mode for each depth through the index and data ports, then averages 200 forced full
// redraws on the wall clock. All three depths share one VGA core and one video memory pattern.
static void vbe(VgaCore *s, int index, uint32_t v)
{
    vbe_index_out(s, 0x1ce, index);
    vbe_data_out(s, 0x1cf, v);
}

int main()
{
    clocks_init();
    phys_memory_init();
    VgaCore *s = mem_new_zeroed<VgaCore>();
    vga_core_setup_8m(s);
    s->ds = console_new_graphic(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s);
    for (uint32_t i = 0; i < s->vram_size; i++)
        s->vram[i] = (uint8_t)(i * 7);
    for (int bpp : {8, 24, 32}) {
        // VBE is switched off while the size and depth change and is enabled last, so the mode
        // starts with all its values set.
        vbe(s, VBE_INDEX_ENABLE, 0);
        vbe(s, VBE_INDEX_XRES, 1024);
        vbe(s, VBE_INDEX_YRES, 768);
        vbe(s, VBE_INDEX_BPP, bpp);
        vbe(s, VBE_INDEX_ENABLE, VBE_ENABLED | VBE_NOCLEARMEM);
        s->attr_index = 0x20;
        // This refresh is outside the timing, which keeps the first draw of a new mode out of the
        // average.
        vga_refresh(s);
        const int rounds = 200;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) {
            vga_force_full_redraw(s);
            vga_refresh(s);
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        printf("1024x768x%d full redraw: %.3f ms\n", bpp, ms / rounds);
    }
    return 0;
}
