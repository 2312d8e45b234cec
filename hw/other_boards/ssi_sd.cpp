// SD card in SPI mode on an SSI bus
#include "hw/other_boards/ssi_sd.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "block/drive_table.h"
#include "hw/other_boards/sd.h"
#include "hw/bus/ssi.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"

enum SsiSdMode { SSI_SD_CMD = 0, SSI_SD_CMDARG, SSI_SD_RESPONSE, SSI_SD_DATA_START, SSI_SD_DATA_READ };

struct SsiSdState {
    SSISlave ssidev;          // must stay first
    int32_t mode;             // SsiSdMode
    int32_t cmd;              // 0-63
    uint8_t cmdarg[4];
    uint8_t response[5];
    int32_t arglen;           // argument bytes collected (0-4), then the response length (1-5)
    int32_t response_pos;     // 0-5
    int32_t stopping;         // a CMD12 came in during a read
    SdCard *sd;               // not saved
};
static_assert(offsetof(SsiSdState, ssidev) == 0);

// Card status bits as SPI R1/R2 bits.
static uint16_t spi_status(uint32_t cs)
{
    uint16_t status = 0;
    if (((cs >> 9) & 0xF) < 4)
        status |= 0x0100; // idle
    if (cs & (1u << 13))
        status |= 0x0200; // erase reset
    if (cs & (1u << 22))
        status |= 0x0400; // illegal command
    if (cs & (1u << 23))
        status |= 0x0800; // command CRC error
    if (cs & (1u << 28))
        status |= 0x1000; // erase sequence error
    if (cs & (1u << 30))
        status |= 0x2000; // address error
    if (cs & (1u << 25))
        status |= 0x0001; // card locked
    if (cs & ((1u << 24) | (1u << 15)))
        status |= 0x0002; // write-protect erase skip, lock/unlock failed
    if (cs & (1u << 19))
        status |= 0x0004; // error
    if (cs & (1u << 20))
        status |= 0x0008; // card controller error
    if (cs & (1u << 21))
        status |= 0x0010; // ECC failed
    if (cs & (1u << 26))
        status |= 0x0020; // write-protect violation
    if (cs & (1u << 27))
        status |= 0x0040; // erase parameter
    if (cs & ((1u << 31) | (1u << 16)))
        status |= 0x0080; // out of range, CSD overwrite
    if (status & 0xFF)
        status |= 0x4000; // parameter error
    return status;
}

static uint32_t ssi_sd_transfer(SSISlave *dev, uint32_t val)
{
    SsiSdState *s = (SsiSdState *)dev;
    val &= 0xFF;
    // CMD12 may come in the middle of a read.
    if (s->mode == SSI_SD_DATA_READ && val == 0x4C) {
        s->mode = SSI_SD_CMD;
        s->stopping = 1;
    }
    switch (s->mode) {
    case SSI_SD_CMD:
        if (val == 0xFF)
            return 0xFF;
        s->cmd = val & 0x3F;
        s->mode = SSI_SD_CMDARG;
        s->arglen = 0;
        return 0xFF;
    case SSI_SD_CMDARG:
        if (s->arglen < 4) {
            s->cmdarg[s->arglen++] = (uint8_t)val;
            return 0xFF;
        }
        {
            // The fifth byte is the CRC, which SPI mode does not check.
            SdRequest req = {s->cmd, (uint32_t)s->cmdarg[0] << 24 | s->cmdarg[1] << 16 |
                                         s->cmdarg[2] << 8 | s->cmdarg[3]};
            uint8_t longresp[16];
            int n = sd_card_command(s->sd, &req, longresp);
            if (n <= 0) {
                s->arglen = 1;
                s->response[0] = 4;
            } else if (s->cmd == 58 && n == 4) {
                s->response[0] = 1; // R3: R1, then the OCR
                for (int i = 0; i < 4; i++)
                    s->response[1 + i] = longresp[i];
                s->arglen = 5;
            } else if (n != 4) {
                fprintf(stderr, "ssi_sd: error: Unexpected response to cmd %d\n", s->cmd);
                s->arglen = 1;
                s->response[0] = 4;
            } else {
                uint32_t cs = (uint32_t)longresp[0] << 24 | longresp[1] << 16 | longresp[2] << 8 |
                              longresp[3];
                uint16_t status = spi_status(cs);
                s->response[0] = (uint8_t)(status >> 8);
                s->response[1] = (uint8_t)status;
                s->arglen = s->cmd == 13 ? 2 : 1;
            }
        }
        s->mode = SSI_SD_RESPONSE;
        s->response_pos = 0;
        return 0xFF;
    case SSI_SD_RESPONSE:
        if (s->stopping) {
            s->stopping = 0;
            return 0xFF;
        }
        if (s->response_pos < s->arglen)
            return s->response[s->response_pos++];
        s->mode = sd_card_sending(s->sd) ? SSI_SD_DATA_START : SSI_SD_CMD;
        return 0xFF;
    case SSI_SD_DATA_START:
        s->mode = SSI_SD_DATA_READ;
        return 0xFE;
    case SSI_SD_DATA_READ: {
        uint8_t b = sd_read_data(s->sd);
        if (!sd_card_sending(s->sd))
            s->mode = SSI_SD_CMD;
        return b;
    }
    }
    return 0xFF;
}

static void ssi_sd_state_walk(StateStream *f, SsiSdState *s, StateDir dir)
{
    walk_i32(f, dir, &s->mode);
    walk_i32(f, dir, &s->cmd);
    for (int i = 0; i < 4; i++) {
        uint32_t v = s->cmdarg[i];
        walk_u32(f, dir, &v);
        s->cmdarg[i] = (uint8_t)v;
    }
    for (int i = 0; i < 5; i++) {
        uint32_t v = s->response[i];
        walk_u32(f, dir, &v);
        s->response[i] = (uint8_t)v;
    }
    walk_i32(f, dir, &s->arglen);
    walk_i32(f, dir, &s->response_pos);
    walk_i32(f, dir, &s->stopping);
}

static void ssi_sd_state_save(StateStream *f, void *opaque)
{
    ssi_sd_state_walk(f, (SsiSdState *)opaque, STATE_SAVE);
}

static int ssi_sd_state_load(StateStream *f, void *opaque, int version)
{
    SsiSdState *s = (SsiSdState *)opaque;
    if (version != 1)
        return -EINVAL;
    SsiSdState t = *s;
    ssi_sd_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    // arglen indexes the argument bytes while collecting them, the response after.
    int arg_limit = t.mode == SSI_SD_CMDARG ? 4 : 5;
    if (t.mode < SSI_SD_CMD || t.mode > SSI_SD_DATA_READ || t.arglen < 0 || t.arglen > arg_limit ||
        t.response_pos < 0 || t.response_pos > 5 || t.cmd < 0 || t.cmd > 63)
        return -EINVAL;
    *s = t;
    return 0;
}

static int ssi_sd_init(SSISlave *dev)
{
    SsiSdState *s = (SsiSdState *)dev;
    s->mode = SSI_SD_CMD;
    s->sd = sd_card_new(drive_take_next_of_kind(&dev->qdev, IF_SD), 1);
    register_state_section("ssi_sd", -1, 1, ssi_sd_state_save, ssi_sd_state_load, s);
    return 0;
}

static SsiSlaveDescriptor ssi_sd_descriptor = {
    .vdev = {.name = "ssi-sd", .size = sizeof(SsiSdState)},
    .init = ssi_sd_init,
    .transfer = ssi_sd_transfer,
};

void ssi_sd_register(void)
{
    ssi_slave_kind_register(&ssi_sd_descriptor);
}
