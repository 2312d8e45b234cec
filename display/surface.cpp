// Pixel surfaces: the default allocator, wrapped video memory, pixel layouts.
#include "display/console.h"

#include "runtime/cutils.h"

#include <cstring>

// Describes and allocates the memory that holds a display picture. Two functions build pixel
// layouts by depth, and three form the default allocator, gathered in default_surface_allocator.
// The flags record who owns the pixels, and resizing, freeing and surface_is_shared go by them:
// SURFACE_OWNS_PIXELS alone lets the memory be freed, and a surface with neither flag uses memory
// that belongs to someone else, as one from surface_wrap_pixels does.
PixelLayout pixel_layout_for_depth(int bpp)
{
    PixelLayout pf;
    memset(&pf, 0, sizeof(pf));
    pf.bits_per_pixel = (uint8_t)bpp;
    pf.bytes_per_pixel = (uint8_t)(bpp / 8);
    pf.depth = bpp == 32 ? 24 : (uint8_t)bpp;
    switch (bpp) {
    case 24:
    case 32:
        pf.red_mask = 0xFF0000;
        pf.green_mask = 0xFF00;
        pf.blue_mask = 0xFF;
        pf.red_shift = 16;
        pf.green_shift = 8;
        pf.blue_shift = 0;
        // Alpha gets a shift and a width, but its mask stays 0 from the memset, so code that goes
        // by the masks sees no alpha channel.
        pf.alpha_shift = 24;
        pf.red_max = pf.green_max = pf.blue_max = pf.alpha_max = 255;
        pf.red_bits = pf.green_bits = pf.blue_bits = pf.alpha_bits = 8;
        break;
    case 16:
        pf.red_mask = 0xF800;
        pf.green_mask = 0x7E0;
        pf.blue_mask = 0x1F;
        pf.red_shift = 11;
        pf.green_shift = 5;
        pf.red_max = 31;
        pf.green_max = 63;
        pf.blue_max = 31;
        pf.red_bits = 5;
        pf.green_bits = 6;
        pf.blue_bits = 5;
        break;
    default:
        // 8 and 15 bits have no direct-colour description here.
        break;
    }
    return pf;
}

PixelLayout pixel_layout_for_depth_swapped(int bpp)
{
    PixelLayout pf;
    memset(&pf, 0, sizeof(pf));
    pf.bits_per_pixel = (uint8_t)bpp;
    pf.bytes_per_pixel = (uint8_t)(bpp / 8);
    pf.depth = bpp == 32 ? 24 : (uint8_t)bpp;
    switch (bpp) {
    case 24:
        pf.red_mask = 0xFF;
        pf.green_mask = 0xFF00;
        pf.blue_mask = 0xFF0000;
        pf.red_shift = 0;
        pf.green_shift = 8;
        pf.blue_shift = 16;
        pf.red_max = pf.green_max = pf.blue_max = 255;
        pf.red_bits = pf.green_bits = pf.blue_bits = 8;
        break;
    // Here the colours fill the upper three bytes and the lowest one is unused, the reverse byte
    // order of the plain 32-bit layout.
    case 32:
        pf.red_mask = 0xFF00;
        pf.green_mask = 0xFF0000;
        pf.blue_mask = 0xFF000000;
        pf.red_shift = 8;
        pf.green_shift = 16;
        pf.blue_shift = 24;
        pf.red_max = pf.green_max = pf.blue_max = pf.alpha_max = 255;
        pf.red_bits = pf.green_bits = pf.blue_bits = pf.alpha_bits = 8;
        break;
    default:
        break;
    }
    return pf;
}

// An empty surface still gets one byte: the allocation wrappers treat a
// request for none as fatal, and a guest may ask for a 0x0 mode.
static size_t pixel_bytes(const PixelSurface *s)
{
    // Negative sizes count as 0, as converting them to size_t would make them huge.
    size_t size = (size_t)(s->height > 0 ? s->height : 0) * (size_t)(s->line_bytes > 0 ? s->line_bytes : 0);
    return size ? size : 1;
}

PixelSurface *surface_alloc_default(int width, int height)
{
    PixelSurface *s = mem_new_zeroed<PixelSurface>();
    s->width = width;
    s->height = height;
    s->line_bytes = 4 * width;
    s->layout = pixel_layout_for_depth(32);
    s->flags = SURFACE_OWNS_PIXELS;
    s->pixels = static_cast<uint8_t *>(mem_alloc_zeroed(pixel_bytes(s)));
    return s;
}

// The PixelSurface itself stays, so pointers to it remain valid, but its pixels may move. Added
// memory is not cleared, and old lines no longer line up once the width changes, so the picture
// has to be redrawn.
PixelSurface *surface_realloc_default(PixelSurface *s, int width, int height)
{
    s->width = width;
    s->height = height;
    s->line_bytes = 4 * width;
    s->layout = pixel_layout_for_depth(32);
    size_t size = pixel_bytes(s);
    if (s->flags & SURFACE_OWNS_PIXELS)
        s->pixels = static_cast<uint8_t *>(mem_realloc(s->pixels, size));
    else
        s->pixels = static_cast<uint8_t *>(mem_alloc(size));   // the shared memory stays its owner's
    // From here on the surface owns its memory, even if it was wrapped before.
    s->flags = SURFACE_OWNS_PIXELS;
    return s;
}

void surface_free_default(PixelSurface *s)
{
    if (!s)
        return;
    if (s->flags & SURFACE_OWNS_PIXELS)
        mem_free(s->pixels);
    mem_free(s);
}

SurfaceAllocator default_surface_allocator = {
    .create = surface_alloc_default,
    .resize = surface_realloc_default,
    .free = surface_free_default,
};

// Nothing is copied: the pixels must outlive the surface, and with flags 0 surface_free_default
// releases the structure alone.
PixelSurface *surface_wrap_pixels(int width, int height, int bpp, int line_bytes, uint8_t *pixels)
{
    PixelSurface *s = mem_new_zeroed<PixelSurface>();
    s->width = width;
    s->height = height;
    s->line_bytes = line_bytes;
    s->layout = pixel_layout_for_depth(bpp);
    s->pixels = pixels;
    s->flags = 0;
    return s;
}

// Tells callers whether the surface may be reallocated or must keep using the memory it was given.
int surface_is_shared(PixelSurface *s)
{
    return !(s->flags & (SURFACE_OWNS_PIXELS | SURFACE_HOST_PIXELS));
}
