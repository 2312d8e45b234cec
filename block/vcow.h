// vcow images: version 1 of the copy-on-write format. A two-level table maps
// clusters that are only ever appended; compressed and AES-encrypted
// clusters; no reference counts and no snapshots. Big-endian on disk.
#pragma once
#include "block/block.h"


enum {
    VCOW_VERSION = 1,
    VCOW_HEADER_SIZE = 48,
    VCOW_L2_CACHE_SIZE = 16,
    VCOW_MIN_CLUSTER_BITS = 9,
    VCOW_MAX_CLUSTER_BITS = 16,
    VCOW_MAX_L2_BITS = 16,
};

struct VcowState {
    BlockDevice *image_file;          // growable protocol file, owned
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_bits;
    int l2_size;
    int l1_size;
    uint64_t compressed_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;               // host order
    uint64_t *l2_cache;               // 16 tables, file order
    uint64_t l2_cache_offsets[VCOW_L2_CACHE_SIZE];   // 0 = empty slot
    uint32_t l2_cache_hits[VCOW_L2_CACHE_SIZE];
    uint8_t *cluster_cache;           // last decompressed cluster
    uint8_t *compressed_buffer;
    uint64_t cluster_cache_offset;    // all ones = none
    int crypt_method;                 // in force: 0 until a key is set
    int header_crypt_method;
    uint8_t key[16];                  // AES-128 key: the password's first 16 bytes, zero-padded
};

int vcow_probe(const uint8_t *buf, int buf_size, const char *filename);
int vcow_open(BlockDevice *bs, const char *filename, int flags);
void vcow_close(BlockDevice *bs);
int vcow_create(const char *filename, CreationOption *options);
int vcow_set_key(BlockDevice *bs, const char *key);
// allocate: 0 look up, 1 a normal cluster for sectors [first, end), 2 compressed of size bytes.
uint64_t vcow_get_cluster_offset(BlockDevice *bs, uint64_t offset, int allocate, int size,
                                 int first, int end);
BlockRequest *vcow_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                               BlockCompletion *cb, void *opaque);
BlockRequest *vcow_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque);
int vcow_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run);
int vcow_empty_image(BlockDevice *bs);
// 0, -EPERM, or -EINVAL (not one cluster, or a cluster that already has an entry).
int vcow_write_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
int vcow_image_info(BlockDevice *bs, ImageInfo *info);
// AES-128 CBC of n sectors with the state's key, each sector on its own with
// its number (64-bit little-endian, then 8 zero bytes) as the IV; out may be
// in. 0, or -EIO when the cipher cannot be set up (out then unspecified).
int vcow_encrypt_sectors(VcowState *s, int64_t sector, uint8_t *out, const uint8_t *in, int n,
                         int encrypt);
int vcow_decompress_buffer(uint8_t *out, int out_size, const uint8_t *in, int in_size);
void vcow_register(void);
