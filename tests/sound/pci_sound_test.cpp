// The ES1370 and AC97 cards on a PCI bus of their own, through their I/O
// windows, on the "none" back-end with a stopped virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hw/sound/ac97.h"
#include "audio/audio_int.h"
#include "hw/sound/es1370.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/bh.h"
#include "runtime/main_loop.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

using ::testing::HasSubstr;

// Builds one machine for the whole suite, with guest RAM at address 0 and both cards behind fixed
// port windows, then checks the cards through register accesses, voice lookups and counts of
// interrupt edges. SetUp runs the reset handlers before each test, because the tests share the
// bus, the RAM and the audio state. Samples move when run_for or run_until advances the virtual
// clock, or when a test calls a voice's callback itself. The save and load helpers call a card's
// state handlers directly, so a test can alter single bytes of a record.
enum : uint32_t { ES = 0xc000, MIX = 0xc400, BM = 0xc800 };
enum { ES_DEVFN = 0, AC_DEVFN = 8 };

PciBusState *bus;
uint8_t *ram;
int line_level[4];
int line_rises[4];

void set_irq(void *, int irq, int level)
{
    // Counts only a change from low to high. Raising a line that is already high adds nothing, so
    // a second rise needs the line to have dropped in between.
    if (level && !line_level[irq])
        line_rises[irq]++;
    line_level[irq] = level;
}
int map_irq(PciFunction *d, int pin) { return ((d->devfn >> 3) + pin) & 3; }

void outb(uint32_t p, uint32_t v) { port_write_byte(nullptr, p, v); }
void outw(uint32_t p, uint32_t v) { port_write_word(nullptr, p, v); }
void outl(uint32_t p, uint32_t v) { port_write_long(nullptr, p, v); }
uint32_t inb(uint32_t p) { return port_read_byte(nullptr, p); }
uint32_t inw(uint32_t p) { return port_read_word(nullptr, p); }
uint32_t inl(uint32_t p) { return port_read_long(nullptr, p); }

// The address holds devfn above an 8-bit register number: register 0x14 of devfn 8 is 0x814.
void cfg_write(int devfn, int reg, uint32_t v, int len) { pci_bus_config_write(bus, (uint32_t)devfn << 8 | (uint32_t)reg, v, len); }
uint32_t cfg_read(int devfn, int reg, int len) { return pci_bus_config_read(bus, (uint32_t)devfn << 8 | (uint32_t)reg, len); }

// Searches the software voices under each host output voice and returns the first with this name,
// or null if there is none. Tests read null as "voice closed", and look the name up again after a
// rate change instead of keeping the pointer.
CardVoiceOut *find_out(const char *name)
{
    for (HostVoiceOut *hw = glob_audio_state.hw_head_out; hw; hw = hw->entries.next)
        for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next)
            if (!strcmp(sw->name, name))
                return sw;
    return nullptr;
}
CardVoiceIn *find_in(const char *name)
{
    for (HostVoiceIn *hw = glob_audio_state.hw_head_in; hw; hw = hw->entries.next)
        for (CardVoiceIn *sw = hw->sw_head; sw; sw = sw->entries.next)
            if (!strcmp(sw->name, name))
                return sw;
    return nullptr;
}

struct Captured {
    std::vector<int16_t> samples;
    static void notify(void *, int) {}
    static void capture(void *o, const void *buf, int size)
    {
        auto *c = (Captured *)o;
        const int16_t *p = (const int16_t *)buf;
        // size is in bytes, hence size / 2 samples. A stereo tap delivers them interleaved, so one
        // frame adds two entries.
        c->samples.insert(c->samples.end(), p, p + size / 2);
    }
    // Nothing to free: the object is a local of the test, which drops the tap itself.
    static void destroy(void *) {}
};

class PciSoundTest : public VirtualTimeTest {
protected:
    static void SetUpTestSuite()
    {
        stop_virtual_clock();
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x100000);
        ram = host_ptr_of_ram_offset(off);
        map_physical_range(0, 0x100000, off | PAGE_CODE_RAM, 0);
        // The audio settings are in place before either card is registered or set up. The fixed
        // 48000 Hz equals the AC97's default rate, which lets the capture test compare exact
        // sample values.
        setenv("VEXA_AUDIO_DRV", "none", 1);
        setenv("VEXA_AUDIO_DAC_FIXED_FREQ", "48000", 1);
        es1370_register();
        ac97_register();
        bus = pci_bus_create(nullptr, "pci", set_irq, map_irq, nullptr, 0, 4);
        ASSERT_EQ(es1370_audio_init(bus), 0);
        ASSERT_EQ(ac97_audio_init(bus), 0);
        ASSERT_NE(bus->devices[ES_DEVFN], nullptr);
        ASSERT_NE(bus->devices[AC_DEVFN], nullptr);
        // The base address goes in first; then bit 0 of the command register at 0x04 turns on I/O
        // decoding. The AC97 needs two base addresses, one for the mixer and one for the bus
        // master registers.
        cfg_write(ES_DEVFN, 0x10, ES, 4);
        cfg_write(ES_DEVFN, 0x04, 1, 2);
        cfg_write(AC_DEVFN, 0x10, MIX, 4);
        cfg_write(AC_DEVFN, 0x14, BM, 4);
        cfg_write(AC_DEVFN, 0x04, 1, 2);
    }
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        run_reset_handlers();
        // Cleared after the reset handlers, so line changes made by the reset do not count towards
        // the test.
        memset(line_level, 0, sizeof line_level);
        memset(line_rises, 0, sizeof line_rises);
    }
    static void run_for(int64_t ns)
    {
        // Moves in steps of 1 ms and drains the bottom halves after each, so work queued by one
        // step runs before the next. The time is rounded up to whole steps: 1500000 ns advances
        // the clock by 2 ms.
        int64_t end = now() + ns;
        while (now() < end) {
            run_until(now() + 1000000);
            while (bottom_halves_run()) {
            }
        }
    }
    static void wait_status(uint32_t bit)
    {
        // Gives up after 100 steps of 1 ms without failing, so the caller has to check the status
        // itself.
        for (int ticks = 0; !(inl(ES + 0x04) & bit) && ticks < 100; ticks++)
            run_for(1000000);
    }
    static std::string save(const char *name)
    {
        StateSection *sec = state_section_find(name, 0);
        EXPECT_NE(sec, nullptr);
        StateStream *f = stream_open_memory();
        sec->handlers.save(f, sec->opaque);
        stream_flush(f);
        int len = 0;
        const uint8_t *d = stream_memory_data(f, &len);
        // Copies the bytes while the stream that holds them is still open.
        std::string s((const char *)d, (size_t)len);
        stream_close(f);
        return s;
    }
    static int load(const char *name, const std::string &bytes, int version)
    {
        StateSection *sec = state_section_find(name, 0);
        StateStream *r = stream_open_memory_read(bytes.data(), (int)bytes.size());
        // The version is passed on as given, which lets a test offer the handler one that it must
        // refuse.
        int rc = sec->handlers.load(r, sec->opaque, version);
        stream_close(r);
        return rc;
    }
};

// ---- ES1370 ---------------------------------------------------------------------------

TEST_F(PciSoundTest, Es1370IdentityAndPlainRegisters)
{
    EXPECT_EQ(cfg_read(ES_DEVFN, 0x00, 4), 0x50001274u);
    EXPECT_EQ(cfg_read(ES_DEVFN, 0x0a, 2), 0x0401u);
    EXPECT_EQ(cfg_read(ES_DEVFN, 0x2c, 4), 0x4c4c4942u);
    EXPECT_EQ(cfg_read(ES_DEVFN, 0x3d, 1), 1u);
    EXPECT_EQ(inb(ES + 0x1b), 5u);
    EXPECT_EQ(inl(ES + 0x08), 0xffffffffu);
    EXPECT_EQ(inl(ES + 0x00), 1u);
    EXPECT_EQ(inl(ES + 0x04), 0x60u);
    outb(ES + 0x01, 0x30);   // one byte of control
    // The byte lands in bits 8 to 15, 0x30 << 8 = 0x3000, and the reset value 1 in the lowest byte
    // survives.
    EXPECT_EQ(inl(ES + 0x00), 0x3001u);
    outw(ES + 0x10, 0x1234);
    EXPECT_EQ(inl(ES + 0x10), 0x1234u);
    outl(ES + 0x0c, 0x1f);
    // The page register keeps four bits: 0x1f reads back as 0x0f.
    EXPECT_EQ(inb(ES + 0x0c), 0xfu);
}

TEST_F(PciSoundTest, Es1370PageSelectsTheChannelBufferRegisters)
{
    outl(ES + 0x0c, 0x0c);
    outl(ES + 0x34, 0x00050003);   // DAC1 frame count
    outl(ES + 0x38, 0x2000);       // DAC2 frame address
    outl(ES + 0x0c, 0x0d);
    outl(ES + 0x34, 0x00070009);   // ADC frame count
    outl(ES + 0x38, 0x1234);       // no register there
    EXPECT_EQ(inl(ES + 0x38), 0xffffffffu);
    // The low half of a frame count register is the buffer size in words less one, the high half
    // the current index, so word reads split 0x00070009 into 9 and 7.
    EXPECT_EQ(inw(ES + 0x34), 0x9u);
    EXPECT_EQ(inw(ES + 0x36), 0x7u);
    // Back on the first page, the DAC values must have survived the writes made to the same
    // offsets under page 0x0d.
    outl(ES + 0x0c, 0x0c);
    EXPECT_EQ(inl(ES + 0x34), 0x00050003u);
    EXPECT_EQ(inl(ES + 0x38), 0x2000u);
}

struct EsVoiceCase {
    const char *what;
    uint32_t control, serial;
    const char *voice;
    int freq, channels, bits;
};

TEST_F(PciSoundTest, Es1370OpensVoicesFromRateAndFormat)
{
    // Each voice has two format bits in serial, stereo then 16-bit: DAC1 at bits 0-1, DAC2 at 2-3,
    // ADC at 4-5. Both divider rates fit 1411200 / (divider + 2): 1411200 / 32 = 44100 and 1411200
    // / 8193 = 172. No row sets a channel enable bit, so rate and format alone open the voice.
    const EsVoiceCase cases[] = {
        {"DAC1 select 3, S16 stereo", 3u << 12, 0x3, "es1370.dac1", 44100, 2, 16},
        {"DAC1 select 1, U8 mono", 1u << 12, 0x0, "es1370.dac1", 11025, 1, 8},
        {"DAC2 divider 0x1fff, U8 stereo", 0x1fffu << 16, 0x4, "es1370.dac2", 172, 2, 8},
        {"ADC divider 30, S16 mono", 30u << 16, 0x20, "es1370.adc", 44100, 1, 16},
    };
    for (const EsVoiceCase &c : cases) {
        // Resets between rows, so the registers of one case do not carry over into the next.
        run_reset_handlers();
        outl(ES + 0x20, c.serial);
        outl(ES + 0x00, c.control);
        const SampleLayout *info = nullptr;
        if (CardVoiceOut *o = find_out(c.voice))
            info = &o->info;
        else if (CardVoiceIn *i = find_in(c.voice))
            info = &i->info;
        ASSERT_NE(info, nullptr) << c.what;
        EXPECT_EQ(info->freq, c.freq) << c.what;
        EXPECT_EQ(info->nchannels, c.channels) << c.what;
        EXPECT_EQ(info->bits, c.bits) << c.what;
        EXPECT_EQ(info->sign, c.bits == 16) << c.what;
    }
}

// DAC2 at 44100 Hz S16 stereo over an 8 KiB buffer, interrupt enabled.
static void es_start_dac2(uint32_t count, uint32_t extra_serial)
{
    outl(ES + 0x0c, 0x0c);
    outl(ES + 0x38, 0x10000);
    outl(ES + 0x3c, 2048 - 1);
    // The low half is the reload value, frames less one. The count already running stays in the
    // high half, which is why the first completion after a reset comes early.
    outl(ES + 0x28, count);
    outl(ES + 0x20, 0x0c | 0x200 | extra_serial);
    // Written last: 0x20 enables DAC2, so address, size, count and format must be set by now.
    // Divider 30 gives 44100 Hz.
    outl(ES + 0x00, (30u << 16) | 0x20);
}

TEST_F(PciSoundTest, Es1370CountCompletesInterruptsAndReloads)
{
    // The first run completes the count left from reset: one frame.
    es_start_dac2(1023, 0);
    wait_status(2);
    // Bit 1 is DAC2's interrupt and bit 31 the summary; 0x60 is the idle value seen after reset.
    ASSERT_EQ(inl(ES + 0x04), 0x80000062u);
    EXPECT_EQ(line_level[0], 1);
    EXPECT_EQ(inw(ES + 0x3e), 1u);
    EXPECT_EQ(inl(ES + 0x28), 0x03ff03ffu);
    // Clearing DAC2's interrupt enable drops the line and bit 31.
    outl(ES + 0x20, 0x0c);
    EXPECT_EQ(inl(ES + 0x04), 0x60u);
    EXPECT_EQ(line_level[0], 0);
    // The reloaded count of 1024 frames completes after 4096 more bytes.
    outl(ES + 0x20, 0x0c | 0x200);
    wait_status(2);
    ASSERT_EQ(inl(ES + 0x04), 0x80000062u);
    // One S16 stereo frame is 4 bytes, one buffer word, so the index goes from 1 to 1 + 1024 =
    // 1025.
    EXPECT_EQ(inw(ES + 0x3e), 1025u);
    EXPECT_EQ(inl(ES + 0x28), 0x03ff03ffu);
    // The index wraps to the start past the end of the buffer.
    outl(ES + 0x20, 0x0c);
    outl(ES + 0x20, 0x0c | 0x200);
    // 100 ms is time for 4410 frames at 44100 Hz, more than two passes over the 2048-word buffer.
    run_for(100000000);
    EXPECT_LT(inw(ES + 0x3e), 2048u);
    EXPECT_GE(line_rises[0], 3);
}

TEST_F(PciSoundTest, Es1370LoopSelectHoldsTheIndexAndLogs)
{
    testing::internal::CaptureStderr();
    // 0x4000 is DAC2's loop select bit. In 20 ms at most about 882 words could move, fewer than
    // the 2048 in the buffer, so an index of 0 cannot come from wrapping round.
    es_start_dac2(0xffff, 0x4000);
    run_for(20000000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("es1370: warning: non looping mode\n"));
    EXPECT_EQ(inw(ES + 0x3e), 0u);
    EXPECT_LT(inw(ES + 0x2a), 0xffffu);   // samples still moved
}

// U8 stereo moves half words: a transfer that starts two bytes into the last
// word may take only those two bytes before the buffer wraps.
TEST_F(PciSoundTest, Es1370AHalfWordTailEndsAtTheBufferEnd)
{
    outl(ES + 0x0c, 0x0c);
    outl(ES + 0x30, 0x30000);
    outl(ES + 0x34, 1);   // two words
    outl(ES + 0x24, 0xffff);
    outl(ES + 0x20, 0x1);   // DAC1 U8 stereo
    outl(ES + 0x00, (2u << 12) | 0x40);
    CardVoiceOut *v = find_out("es1370.dac1");
    ASSERT_NE(v, nullptr);
    // The callbacks are called by hand with exact byte counts while the clock stands still. A U8
    // stereo frame is 2 bytes, so this call moves one frame, reloads the count and leaves the
    // position at byte 2 of 8.
    v->callback_fn(v->callback_opaque, 2);   // completes the count left from reset
    ASSERT_EQ(inl(ES + 0x24), 0xffffffffu);
    v->callback_fn(v->callback_opaque, 4);   // to byte 6
    v->callback_fn(v->callback_opaque, 4);   // only 2 bytes are left
    // Two frames from the second call and one from the third make 3. The third call was offered 4
    // bytes but took the last 2, and the index is back at 0.
    EXPECT_EQ(inw(ES + 0x26), 0xffffu - 3);
    EXPECT_EQ(inw(ES + 0x36), 0u);
    v->callback_fn(v->callback_opaque, 8);   // a whole buffer from its start
    // Four more frames in one call, 3 + 4 = 7, again end exactly at the wrap.
    EXPECT_EQ(inw(ES + 0x26), 0xffffu - 7);
    EXPECT_EQ(inw(ES + 0x36), 0u);
}

TEST_F(PciSoundTest, Es1370LoadsRefuseShiftCountsTheCardCannotUse)
{
    outl(ES + 0x20, 0x0c);
    outl(ES + 0x00, (30u << 16) | 0x20);
    std::string good = save("es1370");
    ASSERT_GE(good.size(), 80u);
    // The last 80 bytes start with three channel records of 20 bytes, in the order DAC1, DAC2,
    // ADC. Offset 24 is thus the second field of DAC2. The size check above keeps this subtraction
    // from wrapping.
    size_t streams = good.size() - 80;   // after the configuration record
    EXPECT_EQ(load("es1370", good, 2), 0);
    EXPECT_EQ(load("es1370", good, 1), -EINVAL);
    struct { const char *what; size_t at; uint32_t v; } bad[] = {
        {"DAC1 frame_shift 3", 0, 3}, {"ADC frame_shift 0xffffffff", 40, 0xffffffff},
        {"DAC2 tail_bytes 4", 24, 4},
    };
    for (auto &b : bad) {
        std::string s = good;
        // Fields are stored high byte first, so 3 is written as 00 00 00 03.
        for (int i = 0; i < 4; i++)
            s[streams + b.at + (size_t)i] = (char)(b.v >> (24 - 8 * i));
        EXPECT_EQ(load("es1370", s, 2), -EINVAL) << b.what;
    }
    // The good load reopened DAC2 from the loaded control.
    ASSERT_NE(find_out("es1370.dac2"), nullptr);
    EXPECT_EQ(find_out("es1370.dac2")->info.freq, 44100);
}

// ---- AC97 ---------------------------------------------------------------------------------

TEST_F(PciSoundTest, Ac97SemaphoreAndMixerReads)
{
    EXPECT_EQ(cfg_read(AC_DEVFN, 0x00, 4), 0x24158086u);
    EXPECT_EQ(cfg_read(AC_DEVFN, 0x06, 2), 0x0280u);
    // Reading the semaphore also takes it: the first read returns 0 and the next returns 1, until
    // a mixer access releases it.
    EXPECT_EQ(inb(BM + 0x34), 0u);
    EXPECT_EQ(inb(BM + 0x34), 1u);
    EXPECT_EQ(inw(MIX + 0x7c), 0x8384u);
    EXPECT_EQ(inb(BM + 0x34), 0u);   // the mixer access freed it
    EXPECT_EQ(inw(MIX + 0x2a), 0x0009u);
    EXPECT_EQ(inw(MIX + 0x100), 0xffffu);
    // The mixer answers word reads; a byte read gets all ones even at a valid register.
    EXPECT_EQ(inb(MIX + 0x02), 0xffu);
    outw(MIX + 0x7c, 0);
    EXPECT_EQ(inw(MIX + 0x7c), 0x8384u);
    outw(MIX + 0x26, 0xff00);
    // The low byte is read-only status, so writing 0xff00 changes just the high byte.
    EXPECT_EQ(inw(MIX + 0x26), 0xff0fu);
    EXPECT_EQ(inl(BM + 0x30), 0x100u);
    outl(BM + 0x2c, 0x2);   // a reset request is not stored
    EXPECT_EQ(inl(BM + 0x2c), 0u);
    outl(BM + 0x2c, 0x39);
    EXPECT_EQ(inl(BM + 0x2c), 0x39u);
}

TEST_F(PciSoundTest, Ac97RateRegistersFollowTheVraGate)
{
    ASSERT_NE(find_out("ac97.po"), nullptr);
    EXPECT_EQ(find_out("ac97.po")->info.freq, 48000);
    // With VRA clear a rate write has no effect and the register reads 0xbb80, which is 48000.
    outw(MIX + 0x2a, 0);
    outw(MIX + 0x2c, 22050);
    EXPECT_EQ(inw(MIX + 0x2c), 0xbb80u);
    outw(MIX + 0x2a, 1);
    outw(MIX + 0x2c, 22050);
    EXPECT_EQ(inw(MIX + 0x2c), 22050u);
    EXPECT_EQ(find_out("ac97.po")->info.freq, 22050);
    outw(MIX + 0x34, 8000);   // VRM clear
    EXPECT_EQ(inw(MIX + 0x34), 0xbb80u);
    // A rate of 0 closes the voice, so the lookup finds nothing until clearing VRA brings back
    // 48000.
    outw(MIX + 0x2c, 0);
    EXPECT_EQ(find_out("ac97.po"), nullptr);
    outw(MIX + 0x2a, 0);   // VRA off: back to 48000
    ASSERT_NE(find_out("ac97.po"), nullptr);
    EXPECT_EQ(find_out("ac97.po")->info.freq, 48000);
}

// Fills one 8-byte entry of the descriptor ring at guest address 0x8000, which is also the offset
// into ram. In ctl the low 16 bits count samples, not frames; bit 31 asks for an interrupt on
// completion and bit 30 is BUP.
static void put_desc(int idx, uint32_t addr, uint32_t ctl)
{
    uint8_t *d = ram + 0x8000 + idx * 8;
    memcpy(d, &addr, 4);
    memcpy(d + 4, &ctl, 4);
}

TEST_F(PciSoundTest, Ac97PcmOutCompletesItsLastDescriptor)
{
    put_desc(0, 0x20000, 0x80000000u | 0x100);
    outl(BM + 0x10, 0x8000);
    // Last valid index 0 makes the first descriptor the last one too. Its 0x100 samples are 128
    // stereo frames, under 3 ms at 48000 Hz.
    outb(BM + 0x15, 0);
    outb(BM + 0x1b, 0x11);   // RPBM | IOCE
    EXPECT_EQ(inw(BM + 0x16), 0u);
    int ticks = 0;
    while (!(inw(BM + 0x16) & 0x08) && ticks++ < 100)
        run_for(1000000);
    EXPECT_EQ(inw(BM + 0x16), 0x0fu);   // BCIS LVBCI CELV DCH
    EXPECT_EQ(inw(BM + 0x18), 0u);
    EXPECT_EQ(inl(BM + 0x30), 0x140u);
    EXPECT_EQ(line_level[1], 1);
    // Writing ones clears the interrupt bits: 0x0f without 0x1c leaves 0x03, the halted state, and
    // the line drops.
    outb(BM + 0x16, 0x1c);
    EXPECT_EQ(inw(BM + 0x16), 0x03u);
    EXPECT_EQ(inl(BM + 0x30), 0x100u);
    EXPECT_EQ(line_level[1], 0);
}

// From its start PCM out takes its 48 kHz worth and no more, read between
// the audio ticks as well as at them.
TEST_F(PciSoundTest, Ac97PcmOutPositionFollowsTheRateFromTheStart)
{
    // 0xfffe samples are 32767 frames, about 683 ms, so the descriptor outlasts the last check at
    // 123 ms.
    put_desc(0, 0x20000, 0xfffe);
    outl(BM + 0x10, 0x8000);
    outb(BM + 0x15, 0);
    int64_t start = now();
    outb(BM + 0x1b, 0x01);
    for (int64_t at : {1500000, 4000000, 10250000, 50000000, 123456789}) {
        // Uses run_until because run_for would round 10250000 ns up to a whole millisecond. At
        // 1500000 ns, 72 frames are due.
        run_until(start + at);
        while (bottom_halves_run()) {
        }
        int64_t frames = (0xfffe - (int64_t)inw(BM + 0x18)) / 2;
        EXPECT_NEAR((double)frames, (double)(at * 48000 / 1000000000), 1.0) << at;
    }
    outb(BM + 0x1b, 0);
}

TEST_F(PciSoundTest, Ac97HaltedPcmOutRepeatsTheLastFrameWithBup)
{
    const int16_t frames[4] = {100, -100, 1234, -4321};   // the last frame: 1234, -4321
    memcpy(ram + 0x20000, frames, sizeof frames);
    put_desc(0, 0x20000, 0x40000000u | 4);
    VoiceSettings as = {48000, 2, AUD_FMT_S16, 0};
    Captured cap;
    CaptureOps ops = {Captured::notify, Captured::capture, Captured::destroy};
    // The tap is added before the engine starts, so it sees the first frame. It has the voice's
    // rate and format.
    CaptureTap *tap = AUD_add_capture(&as, &ops, &cap);
    ASSERT_NE(tap, nullptr);
    outl(BM + 0x10, 0x8000);
    outb(BM + 0x15, 0);
    outb(BM + 0x1b, 0x01);
    run_for(30000000);
    AUD_drop_capture(tap, &cap);
    EXPECT_EQ(inw(BM + 0x16) & 0x07, 0x07);
    ASSERT_GT(cap.samples.size(), 200u);
    auto first = std::find(cap.samples.begin(), cap.samples.end(), (int16_t)100);
    ASSERT_NE(first, cap.samples.end());
    size_t at = (size_t)(first - cap.samples.begin());
    ASSERT_GT(cap.samples.size(), at + 200);
    // Skips the first frame, 100 and -100, then checks 99 frames that must all equal the second
    // one, long after the 2-frame descriptor has run out.
    for (size_t i = at + 2; i < at + 200; i += 2) {
        ASSERT_EQ(cap.samples[i], 1234) << i - at;
        ASSERT_EQ(cap.samples[i + 1], -4321) << i - at;
    }
}

TEST_F(PciSoundTest, Ac97BusMasterOffsetsPastTheEnginesReachNothing)
{
    // The engines lie 0x10 apart and MC is the last, so an offset of 0x30 or more wrongly folded
    // onto an engine could show up as a change to this ring address.
    outl(BM + 0x20, 0x9000);   // MC's ring
    for (uint32_t off = 0x30; off < 0x40; off++) {
        // The byte at 0x34 is the semaphore and the long at 0x30 the global status. Both are real
        // registers, so those two reads are left out.
        if (off != 0x34) {
            EXPECT_EQ(inb(BM + off), 0xffu) << off;
        }
        outb(BM + off, 0xff);
        if (!(off & 1)) {
            EXPECT_EQ(inw(BM + off), 0xffffu) << off;
            outw(BM + off, 0xffff);
        }
        if (!(off & 3) && off != 0x30) {
            EXPECT_EQ(inl(BM + off), 0xffffffffu) << off;
            outl(BM + off, 0xffffffff);
        }
    }
    EXPECT_EQ(inl(BM + 0x20), 0x9000u);
    EXPECT_EQ(inl(BM + 0x24), 0x00010000u);   // MC still halted, index 0
    EXPECT_EQ(inl(BM + 0x30), 0x100u);
}

TEST_F(PciSoundTest, Ac97LoadsRefuseIndexesPastTheRing)
{
    std::string good = save("ac97");
    ASSERT_GT(good.size(), 12u + 3 * 24 + 256 + 3);
    // Steps back over the fixed-size tail of 343 bytes, then past its first 12, to the three
    // engine records of 24 bytes each.
    size_t engines = good.size() - (12 + 3 * 24 + 256 + 3) + 12;
    EXPECT_EQ(load("ac97", good, 2), 0);
    EXPECT_EQ(load("ac97", good, 3), -EINVAL);
    struct { const char *what; size_t at; } bad[] = {
        {"PI cur_index", 4}, {"PO last_valid", 24 + 5}, {"MC next_index", 48 + 10},
    };
    for (auto &b : bad) {
        std::string s = good;
        // The ring has 32 descriptors, so 32 is the first index out of range.
        s[engines + b.at] = 32;
        EXPECT_EQ(load("ac97", s, 2), -EINVAL) << b.what;
    }
    EXPECT_EQ(inw(MIX + 0x7c), 0x8384u);
}

} // namespace
