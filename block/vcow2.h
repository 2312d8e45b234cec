// vcow2 images: copy-on-write clusters behind a two-level table, 16-bit
// reference counts per cluster, compressed and AES-encrypted clusters.
// Every field of the file is big-endian.
#pragma once
#include "block/block.h"

#include <openssl/aes.h>
#include <utility>
#include <vector>

enum {
    VCOW2_VERSION = 2,
    VCOW2_HEADER_SIZE = 72,
    VCOW2_L2_CACHE_SIZE = 16,
    VCOW2_MIN_CLUSTER_BITS = 9,
    VCOW2_MAX_CLUSTER_BITS = 16,
    VCOW2_CRYPT_NONE = 0,
    VCOW2_CRYPT_AES = 1,
};
static const uint8_t VCOW2_MAGIC[4] = {'V', 'F', 'I', 0xFB};
static const uint32_t VCOW2_EXT_BACKING_FORMAT = 0xE2792ACA;

static const uint64_t OFLAG_COPIED = 1ull << 63;       // target's count is exactly 1
static const uint64_t OFLAG_COMPRESSED = 1ull << 62;
// A lookup whose L2 table could not be read (no mapping has bit 63 set).
static const uint64_t VCOW2_MAPPING_ERROR = ~0ull;

// The header as stored at offset 0 (host order once read).
struct Vcow2Header {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;    // 0: no backing image
    uint32_t backing_file_size;      // bytes, no terminator
    uint32_t cluster_bits;           // 9..16
    uint64_t size;                   // virtual disk bytes
    uint32_t crypt_method;           // VCOW2_CRYPT_*
    uint32_t l1_size;                // entries
    uint64_t l1_table_offset;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_clusters;
    uint32_t snapshot_count;
    uint64_t snapshot_table_offset;
};

struct Vcow2Request;

// The clusters one write step allocated and must still link into its L2 table.
struct Vcow2Allocation {
    uint64_t guest_offset;           // where the step's data starts (not cluster-rounded)
    int first_sector;                // in the first cluster, where the data starts
    int sectors_covered;             // from the first cluster's start to the data's end
    int cluster_count;               // 0: nothing to link
    Vcow2Allocation *waits_for;      // the allocation in flight this one waits for
    Vcow2Request *waiting_requests;  // requests waiting for this allocation
    Vcow2Allocation *in_flight_next;
    Vcow2Allocation *in_flight_prev;
};

// One snapshot of the table, in memory.
struct Vcow2Snapshot {
    uint64_t l1_table_offset;
    int l1_size;
    char *id;                          // owned
    char *tag;                         // owned
    uint32_t vm_state_size;
    uint32_t date_seconds;
    uint32_t date_nanoseconds;
    uint64_t vm_clock_ns;
};

struct Vcow2State {
    BlockDevice *image_file;          // growable protocol file, owned
    int cluster_bits;
    int cluster_size;                 // bytes
    int cluster_sectors;
    int l2_bits;                      // cluster_bits - 3
    int l2_size;                      // entries per L2 table
    int l1_size;                      // entries of the current L1 table
    int l1_vmstate_index;             // first L1 index past the virtual disk
    int compressed_count_shift;       // 70 - cluster_bits
    int compressed_count_mask;
    uint64_t compressed_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;               // host order; zero past l1_size up to a 512 multiple
    uint64_t *l2_cache;               // 16 tables, file order
    uint64_t l2_cache_offsets[VCOW2_L2_CACHE_SIZE];   // 0 = empty slot
    uint32_t l2_cache_hits[VCOW2_L2_CACHE_SIZE];
    uint8_t *cluster_cache;           // last decompressed cluster
    uint8_t *cluster_scratch;         // 32 clusters + 512 bytes
    uint64_t cluster_cache_offset;    // all ones = none
    Vcow2Allocation *allocations_in_flight;
    uint64_t *refcount_table;         // host order
    uint64_t refcount_table_offset;
    int refcount_table_size;          // entries
    uint64_t refcount_block_cache_offset;   // 0 = none
    uint8_t *refcount_block_cache;    // one block, file order
    uint64_t next_free_cluster;       // where the free-cluster search starts
    uint64_t next_free_byte;          // where the next compressed piece goes; 0 = none
    int crypt_method;                 // in force: 0 until a key is set
    int header_crypt_method;
    AES_KEY encrypt_key;
    AES_KEY decrypt_key;
    uint64_t snapshot_table_offset;
    int snapshot_table_size;          // bytes
    int snapshot_count;
    Vcow2Snapshot *snapshots;
    int defer_refcount_writes;        // during a snapshot walk: write whole blocks later
    uint64_t header_end;              // end of the header, extensions and backing name
    int64_t file_length_seen;         // the image file's length when last asked, bytes
};

int vcow2_probe(const uint8_t *buf, int buf_size, const char *filename);
int vcow2_open(BlockDevice *bs, const char *filename, int flags);
void vcow2_close(BlockDevice *bs);
int vcow2_create(const char *filename, CreationOption *options);
int vcow2_set_key(BlockDevice *bs, const char *key);
int vcow2_image_info(BlockDevice *bs, ImageInfo *info);
// Transforms n sectors one by one, each CBC-chained within itself from the
// sector number; in and out may be the same buffer.
void vcow2_encrypt_sectors(Vcow2State *s, int64_t sector, uint8_t *out, const uint8_t *in,
                           int n, int encrypt, const AES_KEY *key);
void vcow2_register(void);

// Reference counts.
int vcow2_refcount_init(BlockDevice *bs);
void vcow2_refcount_close(BlockDevice *bs);
int vcow2_get_refcount(BlockDevice *bs, int64_t cluster);
// 0, -EIO or -EINVAL (a length of 0 or less, a count leaving 0..65535).
int vcow2_update_refcount(BlockDevice *bs, uint64_t offset, int64_t length, int addend);
int vcow2_update_cluster_refcount(BlockDevice *bs, int64_t cluster, int addend);
int64_t vcow2_find_free_clusters(BlockDevice *bs, int64_t size);
// Byte offset of the new clusters (count 1 each), or -EIO when their counts
// could not be set: such clusters are never handed out.
int64_t vcow2_alloc_clusters(BlockDevice *bs, int64_t size);
int64_t vcow2_alloc_bytes(BlockDevice *bs, int size);
void vcow2_free_clusters(BlockDevice *bs, uint64_t offset, int64_t length);
void vcow2_free_any_clusters(BlockDevice *bs, uint64_t l2_entry, int count);
int64_t vcow2_refcount_block_for(BlockDevice *bs, int64_t cluster);
int vcow2_grow_refcount_table(BlockDevice *bs, int min_size);
int vcow2_update_snapshot_refcount(BlockDevice *bs, uint64_t l1_offset, int l1_size, int addend);
int vcow2_check(BlockDevice *bs);
int check_refcounts_l1(BlockDevice *bs, uint16_t *counts, int64_t nb_clusters,
                       uint64_t l1_offset, int l1_size, int check_copied);

// Checks of offsets read from the file.
// The image file's length in bytes, or -EIO.
int64_t vcow2_file_length(Vcow2State *s);
// A length of the file past offset when the file reaches past it (the file
// only grows while open, so a length seen before may answer), else the
// current length.
int64_t vcow2_file_length_past(Vcow2State *s, uint64_t offset);
// A normal cluster (flags cleared) that may be used: cluster-aligned, past
// the header cluster, starting inside a file of file_length bytes.
bool vcow2_cluster_in_file(Vcow2State *s, uint64_t offset, int64_t file_length);
// A compressed entry whose data starts past the header cluster, inside the file.
bool vcow2_compressed_in_file(Vcow2State *s, uint64_t entry, int64_t file_length);
// The clusters holding the image's own tables, as sorted disjoint byte ranges.
struct Vcow2Metadata {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;   // [start, end), cluster-aligned
    bool hits(uint64_t offset, uint64_t len) const;
};
// The header area, the current and snapshot L1 tables, the refcount table
// and its blocks, the snapshot table, and with l2_tables the current L2 tables.
void vcow2_collect_metadata(Vcow2State *s, bool l2_tables, Vcow2Metadata *out);
// Bytes at the start of the file that the header, its extensions and the backing name use.
uint64_t vcow2_header_area(Vcow2State *s);

// Cluster mapping.
// The mapping of offset (0, a compressed entry, or a cluster's offset), or
// VCOW2_MAPPING_ERROR; *num becomes the sectors that share that state.
uint64_t vcow2_get_cluster_offset(BlockDevice *bs, uint64_t offset, int *num);
int vcow2_get_cluster_table(BlockDevice *bs, uint64_t offset, uint64_t **l2_table,
                            uint64_t *l2_offset, int *index);
int vcow2_grow_l1_table(BlockDevice *bs, int min_size);
int vcow2_write_l1_entry(Vcow2State *s, int index);
uint64_t vcow2_alloc_cluster_offset(BlockDevice *bs, uint64_t offset, int first, int end,
                                    int *num, Vcow2Allocation *m);
int vcow2_link_l2(BlockDevice *bs, uint64_t host_offset, Vcow2Allocation *m);
int vcow2_read_sync(BlockDevice *bs, int64_t sector, uint8_t *buf, int n);
int vcow2_decompress_cluster(Vcow2State *s, uint64_t entry);
int vcow2_decompress_buffer(uint8_t *out, int out_size, const uint8_t *in, int in_size);
uint64_t vcow2_alloc_compressed_cluster_offset(BlockDevice *bs, uint64_t offset, int size);
int vcow2_count_contiguous_clusters(int count, int cluster_size, const uint64_t *l2, int start,
                                    uint64_t mask);
void vcow2_l2_cache_reset(Vcow2State *s);
int vcow2_clip_to_backing(BlockDevice *backing, int64_t sector, uint8_t *buf, int n);

// Asynchronous requests.
BlockRequest *vcow2_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque);
BlockRequest *vcow2_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                 BlockCompletion *cb, void *opaque);
int vcow2_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run);
// 0, -EPERM, or -EINVAL (not one cluster, or a cluster this image owns alone).
int vcow2_write_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);

// Snapshots and the VM state area.
int vcow2_read_snapshots(BlockDevice *bs);
int vcow2_write_snapshots(BlockDevice *bs);
void vcow2_free_snapshots(BlockDevice *bs);
int vcow2_snapshot_take(BlockDevice *bs, SnapshotEntry *sn);
int vcow2_snapshot_revert(BlockDevice *bs, const char *id);
int vcow2_snapshot_remove(BlockDevice *bs, const char *id);
int vcow2_snapshot_list(BlockDevice *bs, SnapshotEntry **list);
int vcow2_vmstate_write(BlockDevice *bs, const uint8_t *buf, int64_t pos, int size);
int vcow2_vmstate_read(BlockDevice *bs, uint8_t *buf, int64_t pos, int size);

// Big-endian helpers.
static inline uint64_t vcow2_be64(uint64_t v) { return __builtin_bswap64(v); }
static inline uint32_t vcow2_be32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint16_t vcow2_be16(uint16_t v) { return __builtin_bswap16(v); }
