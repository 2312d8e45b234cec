// Zoom blit of the SDL front-end: scales the changed rectangle of the guest
// picture into the resized window, optionally with bilinear smoothing.
#include "display/sdl.h"

#include <SDL.h>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace {

// Stretches a changed rectangle of the guest picture into the window. sdl_scale_blit turns the
// source rectangle into a destination one, builds a table of 16.16 fixed-point steps for each axis
// and calls scale for 16- or 32-bit pixels. The high halves of the entries advance through the
// source and the low halves weight the blend. Source and destination must have pixels of the same
// width, since one type P serves both.
template <typename P> inline P px_at(const SDL_Surface *s, int x, int y)
{
    return *(const P *)((const uint8_t *)s->pixels + y * s->pitch + x * (int)sizeof(P));
}

template <typename P>
void scale(SDL_Surface *src, SDL_Surface *dst, bool smooth, int x, int y, int w, int h, const std::vector<int> &ax,
           const std::vector<int> &ay)
{
    const SDL_PixelFormat *sf = src->format, *df = dst->format;
    const uint32_t smask[4] = {sf->Rmask, sf->Gmask, sf->Bmask, sf->Amask};
    const uint8_t sshift[4] = {sf->Rshift, sf->Gshift, sf->Bshift, sf->Ashift};
    const uint32_t dmask[4] = {df->Rmask, df->Gmask, df->Bmask, df->Amask};
    const uint8_t dshift[4] = {df->Rshift, df->Gshift, df->Bshift, df->Ashift};
    // The tables hold steps, not positions, so the starting source pixel is found by adding up the
    // whole steps before x and y.
    int sy = 0;
    for (int i = 1; i <= y; i++)
        sy += ay[i] >> 16;
    int sx0 = 0;
    for (int i = 1; i <= x; i++)
        sx0 += ax[i] >> 16;
    for (int k = 0; k < h; k++) {
        P *d = (P *)((uint8_t *)dst->pixels + (y + k) * dst->pitch) + x;
        int sx = sx0;
        int sy1 = std::min(sy + 1, src->h - 1);
        for (int j = 0; j < w; j++) {
            int cx = std::min(sx, src->w - 1), cy = std::min(sy, src->h - 1);
            uint32_t c00 = px_at<P>(src, cx, cy);
            if (!smooth) {
                d[j] = (P)c00;
            } else {
                int cx1 = std::min(cx + 1, src->w - 1);
                uint32_t c01 = px_at<P>(src, cx1, cy), c10 = px_at<P>(src, cx, sy1), c11 = px_at<P>(src, cx1, sy1);
                uint32_t ex = ax[x + j] & 0xffff, ey = ay[y + k] & 0xffff;
                uint32_t out = 0;
                for (int c = 0; c < 4; c++) {
                    if (!smask[c] || !dmask[c])
                        continue;
                    uint32_t m = dmask[c] >> dshift[c];
                    uint32_t a = (c00 & smask[c]) >> sshift[c], b = (c01 & smask[c]) >> sshift[c];
                    uint32_t e = (c10 & smask[c]) >> sshift[c], f = (c11 & smask[c]) >> sshift[c];
                    // b - a may wrap below 0, yet the mask recovers the value: a 200, b 100 and ex
                    // 0x8000 give 65486 + 200 = 65686, and & 0xff leaves 150.
                    uint32_t t1 = ((((b - a) * ex) >> 16) + a) & m;
                    uint32_t t2 = ((((f - e) * ex) >> 16) + e) & m;
                    int32_t v = (int32_t)(((((int32_t)(t2 - t1) * (int32_t)ey) >> 16) + (int32_t)t1) & (int32_t)m);
                    out |= (uint32_t)v << dshift[c];
                }
                d[j] = (P)out;
            }
            sx += ax[x + j + 1] >> 16;
        }
        sy += ay[y + k + 1] >> 16;
    }
}

} // namespace

int sdl_scale_blit(SDL_Surface *src, SDL_Surface *dst, int smooth, SDL_Rect *rect)
{
    int sw = src->w, sh = src->h, dw = dst->w, dh = dst->h;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return 0;
    // The rectangle comes in as source pixels and starts one early, because blending also uses the
    // right and lower neighbours. From 640 to 1024 wide, x 100 and w 50 give sx0 99, sw1 51, x 158
    // and w 82 + 2 = 84.
    int sx0 = rect->x <= 0 ? 0 : rect->x - 1, sy0 = rect->y <= 0 ? 0 : rect->y - 1;
    int sw1 = std::min(rect->w + 1, sw - sx0), sh1 = std::min(rect->h + 1, sh - sy0);
    int x = (int)((int64_t)sx0 * dw / sw), y = (int)((int64_t)sy0 * dh / sh);
    // The size of one source pixel in the output, rounded up. It makes up for rounding x and y
    // down and for the slightly smaller step used when smoothing.
    int extra_x = (dw - 1) / sw + 1, extra_y = (dh - 1) / sh + 1;
    int w = std::min((int)(((int64_t)sw1 * dw + sw - 1) / sw) + extra_x, dw - x);
    int h = std::min((int)(((int64_t)sh1 * dh + sh - 1) / sh) + extra_y, dh - y);
    int bpp = src->format->BitsPerPixel;
    if (bpp != 32 && bpp != 16) {
        fprintf(stderr, "pixel format not supported\n");
        return -1;
    }
    int stx = smooth ? (int)((int64_t)(sw - 1) * 65536 / dw) : (int)((int64_t)sw * 65536 / dw);
    int sty = smooth ? (int)((int64_t)(sh - 1) * 65536 / dh) : (int)((int64_t)sh * 65536 / dh);
    std::vector<int> ax(dw + 2), ay(dh + 2);
    ax[0] = ay[0] = 0;
    // Only the fraction carries over, so each high half is the whole pixels to advance: with step
    // 40960 the entries run 0, 40960, 81920, 57344, 98304, which advance by 0, 0, 1, 0, 1.
    for (int i = 0; i <= dw; i++)
        ax[i + 1] = (ax[i] & 0xffff) + stx;
    for (int i = 0; i <= dh; i++)
        ay[i + 1] = (ay[i] & 0xffff) + sty;
    if (w > 0 && h > 0) {
        if (bpp == 32)
            scale<uint32_t>(src, dst, smooth, x, y, w, h, ax, ay);
        else
            scale<uint16_t>(src, dst, smooth, x, y, w, h, ax, ay);
    }
    rect->x = (Sint16)x;
    rect->y = (Sint16)y;
    rect->w = (Uint16)std::max(w, 0);
    rect->h = (Uint16)std::max(h, 0);
    return 0;
}
