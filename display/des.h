// DES block cipher for the VNC challenge answer. Key bytes are taken with
// their bits mirrored (the lowest bit of byte 0 is key bit 1), which is how
// VNC viewers build the key from the password.
#pragma once
#include <cstdint>

enum { DES_KEY_ENCRYPT = 0, DES_KEY_DECRYPT = 1 };

// Builds the program's one key schedule for key in that direction.
void des_key_setup(const uint8_t key[8], int direction);
// One block with the current schedule; in and out may be the same bytes.
void des_block(const uint8_t in[8], uint8_t out[8]);
void des_save_schedule(uint32_t out[32]);
void des_load_schedule(const uint32_t in[32]);
