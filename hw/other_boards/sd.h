// SD memory card (standard capacity, up to 1 GiB) on a block device: the
// registers, the card state machine, commands and byte-wise data transfer,
// driven by a host controller model. Not a device kind of its own.
#pragma once
#include <cstdint>

struct BlockDevice;
struct IrqLine;
struct SdCard;

struct SdRequest {
    int cmd;                  // 0-63
    uint32_t arg;
};

// bdrv may be null (a card without medium).
SdCard *sd_card_new(BlockDevice *bdrv, int is_spi);
// The response bytes in response (up to 16); their count: 0, 4 or 16.
int sd_card_command(SdCard *sd, const SdRequest *req, uint8_t *response);
uint8_t sd_read_data(SdCard *sd);
void sd_write_data(SdCard *sd, uint8_t value);
int sd_card_sending(SdCard *sd);
void sd_card_set_enable(SdCard *sd, int enable);
void sd_set_lines(SdCard *sd, IrqLine *readonly, IrqLine *inserted);
// The SD command CRC (x^7 + x^3 + 1, most significant bit first).
uint8_t sd_crc7(const uint8_t *message, int length);
