// Self-announce after an incoming migration: each NIC in use broadcasts a
// 64-byte frame with its MAC as source, six times 100 ms apart, so that
// switches learn where it now lives.
#include "vmstate/migration.h"

#include "net/net.h"
#include "net/net_config.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cstring>

enum { ANNOUNCE_FRAME_SIZE = 64, ANNOUNCE_ROUNDS_AFTER_FIRST = 5, ANNOUNCE_INTERVAL_MS = 100 };

struct AnnounceTimer {
    ClockTimer *timer;
    int rounds_left;        // 5..0, tested before each re-arm
};

static void announce_frame(uint8_t *frame, const uint8_t mac[6])
{
    static const uint8_t tail[6] = { 0x01, 0xf1, 0x4f, 0x3f, 0xf2, 0xf1 };   // type, then magic
    memset(frame, 0, ANNOUNCE_FRAME_SIZE);
    memset(frame, 0xff, 6);
    memcpy(frame + 6, mac, 6);
    memcpy(frame + 12, tail, sizeof(tail));
}

static void announce_round(void *opaque)
{
    AnnounceTimer *a = (AnnounceTimer *)opaque;
    uint8_t frame[ANNOUNCE_FRAME_SIZE];
    for (int i = 0; i < MAX_NICS; i++) {
        NicConfig *nd = &nic_table[i];
        if (!nd->used || !nd->vlan)
            continue;
        announce_frame(frame, nd->macaddr);
        for (NetClient *nc = nd->vlan->first_client, *next; nc; nc = next) {
            next = nc->next;
            if (nc->receive)
                nc->receive(nc, frame, ANNOUNCE_FRAME_SIZE);
        }
    }
    if (a->rounds_left-- > 0) {
        vexa_arm_timer(a->timer, vexa_read_clock(realtime_clock) + ANNOUNCE_INTERVAL_MS);
    } else {
        vexa_cancel_timer(a->timer);
        vexa_release_timer(a->timer);
        mem_free(a);
    }
}

void announce_self(void)
{
    AnnounceTimer *a = mem_new_zeroed<AnnounceTimer>();
    a->timer = vexa_new_timer(realtime_clock, announce_round, a);
    a->rounds_left = ANNOUNCE_ROUNDS_AFTER_FIRST;
    announce_round(a);
}
