// DES against libcrypto as the oracle: the VNC key order equals standard DES
// with every key byte's bits mirrored.
#include "display/des.h"

#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <cstring>

namespace {

uint8_t mirror(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r |= (uint8_t)(0x80 >> i);
    return r;
}

void oracle(const uint8_t key[8], const uint8_t in[8], uint8_t out[8])
{
    DES_cblock k;
    for (int i = 0; i < 8; i++)
        k[i] = mirror(key[i]);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt((const_DES_cblock *)in, (DES_cblock *)out, &ks, DES_ENCRYPT);
}

} // namespace

TEST(Des, MatchesLibcryptoWithMirroredKeys)
{
    struct Case {
        const char *key;
        uint8_t block[8];
    } cases[] = {
        {"\0\0\0\0\0\0\0\0", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"secret\0\0", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"password", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"\xff\xfe\x80\x01\x7f\x55\xaa\x10", {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74}},
    };
    for (const Case &c : cases) {
        uint8_t key[8], want[8], got[8];
        memcpy(key, c.key, 8);
        oracle(key, c.block, want);
        des_key_setup(key, DES_KEY_ENCRYPT);
        des_block(c.block, got);
        EXPECT_EQ(memcmp(got, want, 8), 0) << c.key;
    }
    // Many keys and blocks from a fixed sequence, and in-place use.
    uint32_t seed = 12345;
    auto next = [&] { return (uint8_t)((seed = seed * 1103515245 + 12345) >> 16); };
    for (int n = 0; n < 200; n++) {
        uint8_t key[8], block[8], want[8];
        for (int i = 0; i < 8; i++) {
            key[i] = next();
            block[i] = next();
        }
        oracle(key, block, want);
        des_key_setup(key, DES_KEY_ENCRYPT);
        des_block(block, block);
        ASSERT_EQ(memcmp(block, want, 8), 0) << n;
    }
}

TEST(Des, DecryptUndoesEncryptAndParityBitsDoNotCount)
{
    const uint8_t key[8] = {'v', 'n', 'c', 'p', 'a', 's', 's', 0};
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, orig[8];
    memcpy(orig, block, 8);
    des_key_setup(key, DES_KEY_ENCRYPT);
    des_block(block, block);
    uint8_t cipher[8];
    memcpy(cipher, block, 8);
    EXPECT_NE(memcmp(block, orig, 8), 0);
    uint32_t saved[32];
    des_save_schedule(saved);
    des_key_setup(key, DES_KEY_DECRYPT);
    des_block(block, block);
    EXPECT_EQ(memcmp(block, orig, 8), 0);

    // The top bit of each key byte is a parity bit in this order.
    uint8_t high[8];
    for (int i = 0; i < 8; i++)
        high[i] = key[i] ^ 0x80;
    des_key_setup(high, DES_KEY_ENCRYPT);
    des_block(orig, block);
    EXPECT_EQ(memcmp(block, cipher, 8), 0);

    // A saved schedule brings the first key back.
    des_load_schedule(saved);
    des_block(orig, block);
    EXPECT_EQ(memcmp(block, cipher, 8), 0);
}
