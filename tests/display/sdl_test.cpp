// SDL front-end pieces that need no window: the zoom blit over SDL
// surfaces and the host key-code translation.
#include "display/sdl.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

namespace {

// The zoom test draws into small software surfaces with put, runs sdl_scale_blit and reads the
// result back with get. The rectangle passed to the blit works both ways: it names the changed
// source area on entry and the drawn destination area on return, so it must be set again before
// each call. The key test is separate and checks a table of X key codes, with and without the
// evdev numbering.
SDL_Surface *surface(int w, int h, int bpp)
{
    if (bpp == 16)
        return SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xf800, 0x07e0, 0x001f, 0);
    // The masks are zero because 8-bit surfaces use a palette. This depth is needed only for the
    // refusal check.
    if (bpp == 8)
        return SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 8, 0, 0, 0, 0);
    return SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0xff0000, 0xff00, 0xff, 0);
}

// The row is found through pitch, in bytes, since SDL may pad rows. Any depth but 16 is read as 32
// bits, so an 8-bit surface must not be passed.
uint32_t get(SDL_Surface *s, int x, int y)
{
    uint8_t *p = (uint8_t *)s->pixels + y * s->pitch;
    return s->format->BitsPerPixel == 16 ? ((uint16_t *)p)[x] : ((uint32_t *)p)[x];
}

void put(SDL_Surface *s, int x, int y, uint32_t v)
{
    uint8_t *p = (uint8_t *)s->pixels + y * s->pitch;
    if (s->format->BitsPerPixel == 16)
        ((uint16_t *)p)[x] = (uint16_t)v;
    else
        ((uint32_t *)p)[x] = v;
}

TEST(SdlZoom, ScalesUpAndDownAndRefusesOtherDepths)
{
    struct {
        int sw, sh, dw, dh, bpp, smooth;
    } cases[] = {
        {4, 4, 8, 8, 32, 0}, {8, 8, 4, 4, 32, 0}, {4, 4, 12, 12, 16, 0}, {4, 4, 8, 8, 32, 1}, {4, 2, 9, 3, 16, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " bpp " << c.bpp
                                        << " smooth " << c.smooth);
        SDL_Surface *src = surface(c.sw, c.sh, c.bpp), *dst = surface(c.dw, c.dh, c.bpp);
        // Left half white, right half black.
        uint32_t white = c.bpp == 16 ? 0xffff : 0xffffff;
        for (int y = 0; y < c.sh; y++)
            for (int x = 0; x < c.sw; x++)
                put(src, x, y, x < c.sw / 2 ? white : 0);
        SDL_Rect r = {0, 0, (Uint16)c.sw, (Uint16)c.sh};
        ASSERT_EQ(sdl_scale_blit(src, dst, c.smooth, &r), 0);
        EXPECT_EQ(r.x, 0);
        // The rectangle covered the whole source, so it comes back covering the whole destination.
        EXPECT_EQ(r.w, c.dw) << "the whole window is drawn";
        EXPECT_EQ(r.h, c.dh);
        EXPECT_EQ(get(dst, 0, 0), white);
        EXPECT_EQ(get(dst, c.dw - 1, c.dh - 1), 0u);
        if (c.smooth && c.dw > c.sw) {
            // Between the halves the picture blends.
            bool blend = false;
            for (int x = 0; x < c.dw; x++) {
                uint32_t v = get(dst, x, 0);
                // A value that is neither white nor black can only come from mixing source pixels,
                // since the source holds just those two.
                blend |= v != 0 && v != white;
            }
            EXPECT_TRUE(blend);
        } else if (!c.smooth) {
            // Fixed-point steps may move the edge by one destination pixel.
            for (int x = 0; x < c.dw; x++)
                if (std::abs(x - c.dw / 2) > 1)
                    EXPECT_EQ(get(dst, x, 0), x < c.dw / 2 ? white : 0u) << x;
        }
        SDL_FreeSurface(src);
        SDL_FreeSurface(dst);
    }
    // A changed rectangle in the middle: grown by one source pixel, scaled.
    SDL_Surface *src = surface(10, 10, 32), *dst = surface(20, 20, 32);
    SDL_Rect r = {4, 4, 2, 2};
    ASSERT_EQ(sdl_scale_blit(src, dst, 0, &r), 0);
    // Source column 4 grown by one is 3, and doubling gives 6.
    EXPECT_EQ(r.x, 6);
    EXPECT_EQ(r.y, 6);
    // Growing the rectangle must not carry it past the right edge of the destination.
    EXPECT_LE(r.x + r.w, 20);
    SDL_FreeSurface(src);
    SDL_FreeSurface(dst);

    src = surface(4, 4, 8);
    dst = surface(8, 8, 32);
    // The previous blit rewrote r, so it is filled again, and its width then shows that a refusal
    // leaves it alone.
    r = {0, 0, 4, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdl_scale_blit(src, dst, 0, &r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pixel format not supported\n");
    EXPECT_EQ(r.w, 4) << "the rectangle is left as it was";
    SDL_FreeSurface(src);
    SDL_FreeSurface(dst);
}

TEST(SdlKeys, XKeycodesBecomeSetOneScancodes)
{
    struct {
        int keycode, evdev, scancode;
    } cases[] = {
        {9, 1, 0x01},   {38, 1, 0x1e},  {50, 0, 0x2a},  {96, 1, 0x58},  {110, 1, 0xc7}, {111, 1, 0xc8},
        {104, 1, 0x9c}, {105, 1, 0x9d}, {97, 0, 0xc7},  {98, 0, 0xc8},  {108, 0, 0x9c}, {8, 1, 0},
        {200, 1, 0},    {127, 1, 0},
    };
    // Below 97 the scancode is the key code minus 8 in either mode: 38 gives 0x1e. From 97 on the
    // two numberings part, so 0xc8 is key 111 with evdev and 98 without. Codes with no scancode,
    // such as 8 and 200, give 0.
    for (auto &c : cases)
        EXPECT_EQ(sdl_x_keycode_to_scancode(c.keycode, c.evdev), c.scancode) << c.keycode << " evdev " << c.evdev;
}

} // namespace
