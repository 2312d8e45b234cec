// Raw NAND flash chips (small-page and large-page) on their control pins and
// 8-bit I/O port, with contents in memory or in the first MTD drive; and the
// 3-byte Hamming ECC NAND controllers compute over 256-byte blocks.
#pragma once
#include <cstdint>

struct NandChip;
struct StateStream;

// An unknown chip ID is a hardware error.
NandChip *nand_init(int manf_id, int chip_id);
void nand_release(NandChip *s);
void nand_set_pins(NandChip *s, int cle, int ale, int ce, int wp, int gnd);
int nand_ready_busy(NandChip *s);
void nand_write_io(NandChip *s, uint8_t value);
uint8_t nand_read_io(NandChip *s);

struct EccState {
    uint8_t cp;               // column parities
    uint16_t lp[2];           // line parities
    uint16_t count;           // bytes digested
};
uint8_t ecc_digest(EccState *s, uint8_t sample);
void ecc_reset(EccState *s);
void ecc_state_save(StateStream *f, EccState *s);
void ecc_state_load(StateStream *f, EccState *s);
