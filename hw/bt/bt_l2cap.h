// L2CAP devices: PSM registry, reassembly of ACL fragments, the signalling
// channel and the channels an owner (SDP server, HID keyboard) opens on a PSM.
#pragma once
#include <cstdint>

#include "hw/bt/bt.h"

struct L2capDevice;
struct L2capLink;

struct L2capChannel {
    uint8_t *(*frame_begin)(L2capChannel *ch, int len);
    void (*frame_send)(L2capChannel *ch);
    int remote_mtu;
    void *opaque;
    void (*sdu_in)(void *opaque, const uint8_t *data, int len);
    void (*on_close)(void *opaque);
    void (*frame_in)(L2capChannel *ch, uint16_t cid, const uint8_t *frame, int len);
    int mps;
    int min_mtu;
    L2capLink *link_state;
    uint16_t remote_cid;
    int config_req_id;
    int config_state;
    int mode;
    uint8_t sdu[65536];
    int sdu_len;
    int sdu_total;
    int monitor_timeout;
};

struct L2capPsmEntry {
    int psm;
    int min_mtu;
    int (*new_channel)(L2capDevice *dev, L2capChannel *ch);
    L2capPsmEntry *next;
};

struct L2capDevice {
    BtDevice device;
    L2capPsmEntry *psms;
};

void bt_l2cap_device_setup(L2capDevice *dev, BtScatternet *net);
void bt_l2cap_device_release(L2capDevice *dev);
void bt_l2cap_psm_register(L2capDevice *dev, int psm, int min_mtu,
                           int (*new_channel)(L2capDevice *dev, L2capChannel *ch));

// The SDP server on PSM 1 (hw/bt/bt_sdp.cpp).
void bt_sdp_setup(L2capDevice *dev);
