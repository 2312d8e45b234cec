// Token helpers shared by the USB tests: SETUP/IN/OUT straight into a
// device's packet handler, and whole control transfers on endpoint 0.
#pragma once
#include <cstdint>
#include <vector>

#include "hw/usb/usb.h"

inline int usb_token(UsbDev *d, int pid, int ep, uint8_t *data, int len, int addr = 0)
{
    UsbTransaction t = {};
    t.pid = pid;
    t.address = (uint8_t)addr;
    t.endpoint = (uint8_t)ep;
    t.data = data;
    t.length = len;
    return d->handle_packet(d, &t);
}

inline int usb_setup(UsbDev *d, int type, int req, int value, int index, int length, int addr = 0)
{
    uint8_t s[8] = {(uint8_t)type, (uint8_t)req, (uint8_t)value, (uint8_t)(value >> 8),
                    (uint8_t)index, (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
    return usb_token(d, USB_TOKEN_SETUP, 0, s, 8, addr);
}

// A device-to-host request read in 64-byte INs and closed by an empty OUT;
// a negative SETUP or IN result is returned in *result.
inline std::vector<uint8_t> usb_control_read(UsbDev *d, int type, int req, int value, int index,
                                             int length, int *result = nullptr, int addr = 0)
{
    std::vector<uint8_t> out;
    int r = usb_setup(d, type, req, value, index, length, addr);
    if (result)
        *result = r;
    if (r < 0)
        return out;
    for (;;) {
        uint8_t buf[64];
        int n = usb_token(d, USB_TOKEN_IN, 0, buf, 64, addr);
        if (n < 0) {
            if (result)
                *result = n;
            return out;
        }
        out.insert(out.end(), buf, buf + n);
        if (n < 64 || (int)out.size() >= length)
            break;
    }
    usb_token(d, USB_TOKEN_OUT, 0, nullptr, 0, addr);
    return out;
}

// A request without data stage: SETUP, then the status IN's result.
inline int usb_control_write(UsbDev *d, int type, int req, int value, int index, int addr = 0)
{
    int r = usb_setup(d, type, req, value, index, 0, addr);
    if (r < 0)
        return r;
    uint8_t dummy[1];
    return usb_token(d, USB_TOKEN_IN, 0, dummy, 0, addr);
}

// Bus reset and SET_ADDRESS, as a host does at enumeration.
inline void usb_enumerate(UsbDev *d, int addr)
{
    usb_notify_device(d, USB_MSG_RESET);
    usb_control_write(d, 0x00, 0x05, addr, 0);
}
