// The GF1 register engine of the Gravis Ultrasound: ports, voices, timers and
// DMA transfers over a register area stored right behind the sample memory.
#pragma once
#include <cstdint>

#include "audio/audio.h"

struct IrqLine;

enum {
    GUS_RAM_BYTES = 1048576,
    GUS_SPARE_BYTES = 32,
    GUS_REG_BYTES = 4096,
    GUS_ONBOARD_BYTES = GUS_RAM_BYTES + GUS_SPARE_BYTES + GUS_REG_BYTES,
};

struct GusCard {
    uint8_t *sample_ram;   // onboard
    uint8_t *regs;         // onboard + GUS_RAM_BYTES + GUS_SPARE_BYTES
    int gus_irq;
    int gus_dma;
    uint32_t timer1_frac, timer2_frac;   // microseconds carried over
    GusCard *owner;
    AudioCard card;
    int mix_rate;
    int mix_pos;       // ring index of the next unsent frame
    int mix_left;      // frames mixed but not yet sent
    int frame_shift;   // bytes per frame = 1 << frame_shift
    int irq_count;     // requests minus clears
    int16_t *mix_buf;  // mix_cap stereo frames
    uint8_t onboard[GUS_ONBOARD_BYTES];
    int mix_len;       // as set up or loaded; mixing never exceeds mix_cap
    CardVoiceOut *voice;
    int64_t last_ticks;
    IrqLine **irq_lines;
    int mix_cap;       // frames mix_buf holds; not saved
    uint16_t step_frac[32];   // each voice's address step below 1/512 sample carried over; not saved
    // Sampling (registers 0x48, 0x49): the card has no input, so it records
    // silence at the programmed rate. Not saved.
    uint8_t rec_rate;         // register 0x48: 9878400 / 16 / (value + 2) Hz
    int64_t rec_start;        // virtual time sampling started
    int64_t rec_done;         // bytes recorded since
};

// Sets the register-area pointers of a zeroed card.
void gf1_card_init(GusCard *s);
uint32_t gf1_port_read(GusCard *s, uint32_t port, int width);
void gf1_port_write(GusCard *s, uint32_t port, int width, uint32_t value);
// Mixes n stereo frames into out.
void gf1_mix_voices(GusCard *s, int16_t *out, int n);
void gf1_timers_advance(GusCard *s, uint32_t us);
// Moves count bytes between chunk and sample memory at the DMA address.
void gf1_dma_transfer(GusCard *s, uint8_t *chunk, int count, int terminal);

// Provided by the card.
int gus_irq_request(GusCard *s, int n);
void gus_irq_clear(GusCard *s);
void gus_dma_request(GusCard *s);
// Sampling was started: silence from now on, through the DMA channel.
void gus_sampling_start(GusCard *s);
