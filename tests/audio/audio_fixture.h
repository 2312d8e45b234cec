// Shared by the audio tests: a stopped virtual clock, a clean environment and
// audio core per test, and a fake card that records its callbacks.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio_int.h"
#include "tests/hw/isa_timer_fixture.h"

extern char **environ;

struct FakeCard {
    AudioCard card = {};
    CardVoiceOut *out = nullptr;
    CardVoiceIn *in = nullptr;
    int calls = 0;
    int last = 0;
    bool keep_full = false;   // answer each playback callback with a full push
    long long pushed = 0;     // bytes taken by those pushes
    std::vector<uint8_t> data = std::vector<uint8_t>(1 << 16, 0);

    static void out_cb(void *opaque, int free_bytes)
    {
        FakeCard *c = static_cast<FakeCard *>(opaque);
        c->calls++;
        c->last = free_bytes;
        if (c->keep_full) {
            int n = free_bytes < (int)c->data.size() ? free_bytes : (int)c->data.size();
            c->pushed += AUD_push_out(c->out, c->data.data(), n);
        }
    }
    static void in_cb(void *opaque, int avail)
    {
        FakeCard *c = static_cast<FakeCard *>(opaque);
        c->calls++;
        c->last = avail;
    }
    CardVoiceOut *open_out(int freq, int ch, SampleFormat fmt, const char *name = "fake")
    {
        VoiceSettings as = {freq, ch, fmt, 0};
        out = AUD_open_out(&card, out, name, this, out_cb, &as);
        return out;
    }
    CardVoiceIn *open_in(int freq, int ch, SampleFormat fmt, const char *name = "fake-in")
    {
        VoiceSettings as = {freq, ch, fmt, 0};
        in = AUD_open_in(&card, in, name, this, in_cb, &as);
        return in;
    }
    void close()
    {
        AUD_close_out(&card, out);
        AUD_close_in(&card, in);
        out = nullptr;
        in = nullptr;
    }
};

class AudioTest : public VirtualTimeTest {
protected:
    std::vector<FakeCard *> cards;

    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        clear_audio_env();
    }
    void TearDown() override
    {
        for (FakeCard *c : cards) {
            c->close();
            if (c->card.name)
                AUD_detach_card(&c->card);
            delete c;
        }
        cards.clear();
        audio_reset_for_test();
        clear_audio_env();
    }
    static void clear_audio_env()
    {
        std::vector<std::string> names;
        for (char **e = environ; *e; e++) {
            std::string kv = *e;
            if (kv.rfind("VEXA_", 0) == 0)
                names.push_back(kv.substr(0, kv.find('=')));
        }
        for (const std::string &n : names)
            unsetenv(n.c_str());
    }
    // A card attached to the core; the first one starts it.
    FakeCard *card(const char *name = "fake")
    {
        FakeCard *c = new FakeCard;
        cards.push_back(c);
        AUD_attach_card(name, &c->card);
        return c;
    }
    static void tick() { audio_tick(&glob_audio_state); }
};
