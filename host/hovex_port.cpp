// The host's hovex port: there is no such driver here, so opening fails with
// "no such file" and nothing else is ever asked of it. The device path is
// never looked up in the file system (on this host it would be a relative
// file name, not a device).
#include "host/hovex_port.h"
#include <atomic>
#include <cerrno>

static int host_open(const char *, uint32_t *error)
{
    *error = ENOENT;
    return HOVEX_INVALID_HANDLE;
}
static bool host_ioctl(int, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *returned)
{
    *returned = 0;
    return false;
}
static void host_cancel(int) {}
static void host_close(int) {}

static const HovexPortOps host_port = {
    .open = host_open, .ioctl = host_ioctl, .cancel = host_cancel, .close = host_close,
};
static std::atomic<const HovexPortOps *> port{&host_port};

void hovex_port_set(const HovexPortOps *ops) { port.store(ops ? ops : &host_port); }

int hovex_port_open(const char *path, uint32_t *error)
{
    *error = 0;
    return port.load()->open(path, error);
}

bool hovex_port_ioctl(int handle, uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                      uint32_t *returned)
{
    *returned = 0;
    if (handle == HOVEX_INVALID_HANDLE)
        return false;
    return port.load()->ioctl(handle, code, in, in_size, out, out_size, returned);
}

void hovex_port_cancel(int handle)
{
    if (handle != HOVEX_INVALID_HANDLE)
        port.load()->cancel(handle);
}

void hovex_port_close(int handle)
{
    if (handle != HOVEX_INVALID_HANDLE)
        port.load()->close(handle);
}
