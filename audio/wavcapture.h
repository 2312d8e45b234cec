// Recording the mixed playback into a WAV file ("wavcapture" on the monitor).
#pragma once

struct CaptureTap;
struct StateStream;

// What the monitor keeps of a running capture: its record, a line for the
// capture listing and the way to stop it.
struct MonitorCaptureEntry {
    void *opaque;
    void (*info)(void *opaque);
    void (*destroy)(void *opaque);
};

struct WavCaptureFile {
    StateStream *f;          // nullptr once finished
    char *path;
    int freq;
    int bits;
    int nchannels;
    int bytes;               // sample bytes written
    CaptureTap *cap;
};

// 0 with the entry filled in, or -1 with the reason printed on the monitor.
int wavcap_open(MonitorCaptureEntry *entry, const char *path, int freq, int bits, int nchannels);
void wavcap_describe(void *opaque);
void wavcap_release(void *opaque);
