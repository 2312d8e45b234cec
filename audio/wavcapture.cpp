// WAV capture: a capture client that appends what it hears to a file and
// writes the RIFF lengths when it is dropped.
#include "audio/wavcapture.h"

#include "audio/audio_int.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_stream.h"

#include <cerrno>
#include <cstring>

void audio_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void le16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void audio_wav_header_fill(uint8_t hdr[44], int channels, int freq, int shift, int bits)
{
    memset(hdr, 0, 44);
    memcpy(hdr, "RIFF", 4);
    memcpy(hdr + 8, "WAVEfmt ", 8);
    audio_le32(hdr + 16, 16);
    le16(hdr + 20, 1);
    le16(hdr + 22, (unsigned)channels);
    audio_le32(hdr + 24, (uint32_t)freq);
    audio_le32(hdr + 28, (uint32_t)freq << shift);
    le16(hdr + 32, 1u << shift);
    le16(hdr + 34, (unsigned)bits);
    memcpy(hdr + 36, "data", 4);
}

static void wavcap_notify(void *opaque, int cmd)
{
}

static void wavcap_append(void *opaque, const void *buf, int size)
{
    WavCaptureFile *wav = static_cast<WavCaptureFile *>(opaque);
    stream_put_buffer(wav->f, buf, size);
    wav->bytes += size;
}

static void wavcap_finalize(void *opaque)
{
    WavCaptureFile *wav = static_cast<WavCaptureFile *>(opaque);
    if (wav->f) {
        uint8_t len[4];
        audio_le32(len, (uint32_t)wav->bytes + 36);
        stream_seek(wav->f, 4, 0);
        stream_put_buffer(wav->f, len, 4);
        audio_le32(len, (uint32_t)wav->bytes);
        stream_seek(wav->f, 32, 1);
        stream_put_buffer(wav->f, len, 4);
        stream_close(wav->f);
        wav->f = nullptr;
    }
    mem_free(wav->path);
    mem_free(wav);
}

void wavcap_describe(void *opaque)
{
    WavCaptureFile *wav = static_cast<WavCaptureFile *>(opaque);
    monitor_print(audio_monitor, "Capturing audio(%d,%d,%d) to %s: %d bytes\n", wav->freq,
                  wav->bits, wav->nchannels, wav->path ? wav->path : "<not available>", wav->bytes);
}

void wavcap_release(void *opaque)
{
    WavCaptureFile *wav = static_cast<WavCaptureFile *>(opaque);
    AUD_drop_capture(wav->cap, wav);
}

int wavcap_open(MonitorCaptureEntry *entry, const char *path, int freq, int bits, int nchannels)
{
    MonitorSink *mon = audio_monitor;
    if (bits != 8 && bits != 16) {
        monitor_print(mon, "incorrect bit count %d, must be 8 or 16\n", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        monitor_print(mon, "incorrect channel count %d, must be 1 or 2\n", nchannels);
        return -1;
    }
    int stereo = nchannels == 2;
    VoiceSettings as = {freq, stereo ? 2 : 1, bits == 16 ? AUD_FMT_S16 : AUD_FMT_U8, 0};
    int shift = (bits == 16) + stereo;
    static const CaptureOps ops = {
        .notify = wavcap_notify, .capture = wavcap_append, .destroy = wavcap_finalize};

    WavCaptureFile *wav = mem_new_zeroed<WavCaptureFile>();
    uint8_t hdr[44];
    audio_wav_header_fill(hdr, stereo ? 2 : 1, freq, shift, bits);
    wav->f = vexa_fopen(path, "wb");
    if (!wav->f) {
        monitor_print(mon, "Failed to open wave file `%s'\nReason: %s\n", path, strerror(errno));
        mem_free(wav);
        return -1;
    }
    wav->path = text_dup(path);
    wav->freq = freq;
    wav->bits = bits;
    wav->nchannels = stereo ? 2 : 1;
    stream_put_buffer(wav->f, hdr, sizeof hdr);

    CaptureTap *cap = AUD_add_capture(&as, &ops, wav);
    if (!cap) {
        monitor_print(mon, "Failed to add audio capture\n");
        mem_free(wav->path);
        stream_close(wav->f);
        mem_free(wav);
        return -1;
    }
    wav->cap = cap;
    entry->opaque = wav;
    entry->info = wavcap_describe;
    entry->destroy = wavcap_release;
    return 0;
}
