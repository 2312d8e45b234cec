// The "vvfat" format: a host folder shown as a disk with one FAT12, FAT16 or
// FAT32 volume, built in memory at open; with ":rw:" the guest's writes land
// in a vcow overlay and go back into the folder once the volume is consistent.
#pragma once
#include "block/block.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The 32-byte directory entry of the FAT file system, little-endian.
struct FatDirEntry {
    uint8_t name[8];
    uint8_t extension[3];
    uint8_t attributes;
    uint8_t reserved[2];          // byte 13: checksum in long-name entries
    uint16_t ctime, cdate, adate;
    uint16_t begin_hi;
    uint16_t mtime, mdate;
    uint16_t begin;
    uint32_t size;
} __attribute__((packed));
static_assert(sizeof(FatDirEntry) == 32);

enum {
    FAT_ATTR_READ_ONLY = 0x01,
    FAT_ATTR_DIRECTORY = 0x10,
    FAT_ATTR_ARCHIVE = 0x20,
    FAT_ATTR_VOLUME = 0x28,       // as the view writes its label
    FAT_ATTR_LONG_NAME = 0x0f,
};

enum VvfatMode {
    MODE_UNDEFINED = 0,           // a file not yet placed
    MODE_NORMAL = 1,
    MODE_DIRECTORY = 4,
    MODE_DELETED = 0x10,          // not found again by the last check
};

// One run of clusters [begin, end) of a host file or folder.
struct VvfatMapping {
    uint32_t begin, end;
    int32_t dir_index;            // the short entry naming it, 0 for the root
    int32_t first_fragment;       // mapping of the file's first run, -1 for that run
    uint32_t file_offset;         // file: bytes before this run
    int32_t parent_index;         // folder: the parent's mapping, -1 for the root
    int32_t first_dir_index;      // folder: its first entry in `directory`
    std::string path;             // full host path
    uint32_t mode;                // VvfatMode bits
    int write_protected;
    dev_t dev;                    // folder: identity, to skip links into the walk's own path
    ino_t ino;
};

// Marks in used_clusters.
enum { CLUSTER_USED_DIR = 1, CLUSTER_USED_FILE = 2, CLUSTER_WRITTEN = 4 };

enum VvfatAction { ACTION_RENAME_PATH = 0, ACTION_WRITEOUT = 1, ACTION_CREATE_FILE = 2,
                   ACTION_MAKE_DIR = 3 };

// A host operation found by the last check.
struct VvfatCommit {
    std::string path;             // the new host path
    uint32_t cluster;             // first cluster of the file or folder
    uint32_t offset;              // WRITEOUT: byte offset of the first written cluster
    uint32_t size;                // WRITEOUT, CREATE_FILE: the entry's size
    int action;                   // VvfatAction
};

// The format state. Built in place in the device's zeroed format_state by
// open and torn down by close (or by open when it fails).
struct VvfatState {
    BlockDevice *bdev;
    uint32_t first_sectors_count;          // 64 partitioned, 1 floppy
    uint8_t first_sectors[64 * SECTOR_SIZE];
    int fat_bits;                          // 12, 16, 32
    std::vector<uint8_t> fat;              // the FAT as the view shows it
    std::vector<FatDirEntry> directory;    // every folder's entries, whole clusters each
    std::vector<VvfatMapping> mapping;     // sorted by begin
    uint32_t cluster_size;                 // bytes
    uint32_t cluster_sectors;
    uint32_t fat_sectors;                  // of one copy
    uint32_t root_dir_sectors;
    uint32_t root_dir_end_cluster;         // first cluster number after the root
    uint32_t root_start_sector;            // first sector of the root directory
    int64_t data_start_sector;             // sector of cluster 0 (may lie before the root)
    uint32_t total_sectors;                // of the volume's disk as served
    uint32_t cluster_total;                // clusters numbered below this exist
    uint32_t fat_eoc_value;
    int current_fd;                        // host file of the cache, -1 none
    int current_mapping;                   // mapping index of the cache, -1 none
    uint8_t *cluster;                      // the cached cluster's bytes
    std::vector<uint8_t> cluster_buf;
    uint32_t current_cluster_num;          // all ones: none
    // Write support, empty without ":rw:".
    char overlay_file_name[BLOCK_FILE_NAME_SIZE];
    BlockDevice *overlay;
    std::vector<uint8_t> written_fat;
    std::vector<uint8_t> used_clusters;    // CLUSTER_* per cluster
    std::vector<VvfatCommit> commits;
    std::string root_path;
    int lowercase_short_names;
};

void vvfat_register(void);

// Shared by the view and the write-back.
int vvfat_find_mapping(VvfatState *s, uint32_t cluster);   // index, -1 none
uint32_t vvfat_fat_get(const VvfatState *s, const std::vector<uint8_t> &fat, uint32_t c);
void vvfat_fat_set(VvfatState *s, std::vector<uint8_t> &fat, uint32_t c, uint32_t v);
uint8_t vvfat_name_checksum(const FatDirEntry *e);
uint32_t vvfat_entry_begin(const VvfatState *s, const FatDirEntry *e);
void vvfat_close_current_file(VvfatState *s);
int vvfat_read_view(VvfatState *s, int64_t sector, uint8_t *buf, int n);   // 0 or -EIO
int vvfat_write_sectors(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
int vvfat_enable_writes(VvfatState *s);
void vvfat_disable_writes(VvfatState *s);
