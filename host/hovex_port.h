// The hovex accelerator device as the host offers it: open, one request,
// cancel, close. The driver does not exist on this host, so the built-in port
// only reports the open failure; the tests install a fake driver in its place.
//
// cancel may be called from any thread (the alarm thread) while a request
// runs on the main thread; everything else runs on the main thread.
#pragma once
#include <cstdint>

inline constexpr int HOVEX_INVALID_HANDLE = -1;

struct HovexPortOps {
    // A handle (>= 0), or HOVEX_INVALID_HANDLE with the host's error code in *error.
    int (*open)(const char *path, uint32_t *error);
    // One request with its input and output buffers (either may be null with
    // size 0); true when the driver carried it out, with the bytes it wrote
    // in *returned.
    bool (*ioctl)(int handle, uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                  uint32_t *returned);
    // Makes a request running on the handle return.
    void (*cancel)(int handle);
    void (*close)(int handle);
};

// Installs another port (null: the host's own). Not while a request runs.
void hovex_port_set(const HovexPortOps *ops);

int hovex_port_open(const char *path, uint32_t *error);
bool hovex_port_ioctl(int handle, uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                      uint32_t *returned);
void hovex_port_cancel(int handle);
void hovex_port_close(int handle);
