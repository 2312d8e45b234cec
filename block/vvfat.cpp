// "vvfat": the read side of the virtual FAT disk. Open walks the host folder
// once, breadth first, and builds the first sectors, the FAT and every
// directory's entries; file clusters are read from the host files on demand
// through a one-cluster cache.
#include "block/vvfat.h"
#include "runtime/cutils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

static bool is_letter_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static VvfatState *state_of(BlockDevice *bs)
{
    return static_cast<VvfatState *>(bs->format_state);
}

static void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Reads entry c of the given table. An entry past the table's end reads as 0, the same value as a
// free cluster, so callers get no separate error.
uint32_t vvfat_fat_get(const VvfatState *s, const std::vector<uint8_t> &fat, uint32_t c)
{
    if (s->fat_bits == 12) {
        // FAT12 packs two entries into three bytes, so entry c starts at byte c * 3 / 2. Entry 2
        // is byte 3 plus the low half of byte 4; entry 3 is the high half of byte 4 plus byte 5.
        size_t off = (size_t)c * 3 / 2;
        if (off + 1 >= fat.size())
            return 0;
        uint32_t v = fat[off] | (fat[off + 1] << 8);
        return c & 1 ? v >> 4 : v & 0xfff;
    }
    size_t w = s->fat_bits / 8, off = (size_t)c * w;
    if (off + w > fat.size())
        return 0;
    if (w == 2)
        return fat[off] | (fat[off + 1] << 8);
    // Only the low 28 bits of a FAT32 entry are a cluster number; the top four are reserved and
    // masked off.
    return (fat[off] | (fat[off + 1] << 8) | (fat[off + 2] << 16) | ((uint32_t)fat[off + 3] << 24)) &
           0x0fffffff;
}

void vvfat_fat_set(VvfatState *s, std::vector<uint8_t> &fat, uint32_t c, uint32_t v)
{
    if (s->fat_bits == 12) {
        size_t off = (size_t)c * 3 / 2;
        if (off + 1 >= fat.size())
            return;
        // Neighbouring entries share a byte, so the other entry's four bits must survive. Storing
        // 0xabc in entry 3 puts 0xc in the high half of byte 4 and 0xab in byte 5.
        if (c & 1) {
            fat[off] = (uint8_t)((fat[off] & 0x0f) | ((v & 0xf) << 4));
            fat[off + 1] = (uint8_t)(v >> 4);
        } else {
            fat[off] = (uint8_t)v;
            fat[off + 1] = (uint8_t)((fat[off + 1] & 0xf0) | ((v >> 8) & 0xf));
        }
        return;
    }
    size_t w = s->fat_bits / 8, off = (size_t)c * w;
    if (off + w > fat.size())
        return;
    if (w == 2)
        put16(&fat[off], v);
    else
        put32(&fat[off], v);
}

// Rotates the sum right by one bit before adding each name byte. Long-name entries carry the
// result to tie them to their short entry, so it must be taken after make_short_name has settled
// the name.
uint8_t vvfat_name_checksum(const FatDirEntry *e)
{
    const uint8_t *b = e->name;   // name and extension are contiguous
    uint8_t c = 0;
    for (int i = 0; i < 11; i++)
        c = (uint8_t)(((c >> 1) | ((c & 1) << 7)) + b[i]);
    return c;
}

// The high half counts on FAT32 alone; FAT12 and FAT16 cluster numbers fit in the low 16 bits.
uint32_t vvfat_entry_begin(const VvfatState *s, const FatDirEntry *e)
{
    return e->begin | (s->fat_bits == 32 ? (uint32_t)e->begin_hi << 16 : 0);
}

static void set_entry_begin(FatDirEntry *e, uint32_t c)
{
    e->begin = (uint16_t)c;
    e->begin_hi = (uint16_t)(c >> 16);
}

// Binary search over half-open runs. It works only while `mapping` is sorted by begin without
// overlaps, which vvfat_build_volume ensures by handing out clusters in index order. -1 means that
// no file or folder owns the cluster.
int vvfat_find_mapping(VvfatState *s, uint32_t cluster)
{
    int lo = 0, hi = (int)s->mapping.size();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        const VvfatMapping &m = s->mapping[mid];
        if (cluster < m.begin)
            hi = mid;
        else if (cluster >= m.end)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

// Drops the cached cluster along with the host file. For a folder `cluster` points into the
// `directory` vector itself, so a cache kept across a resize of that vector would dangle.
void vvfat_close_current_file(VvfatState *s)
{
    if (s->current_fd >= 0)
        close(s->current_fd);
    s->current_fd = -1;
    s->current_mapping = -1;
    s->current_cluster_num = UINT32_MAX;
    s->cluster = nullptr;
}

static uint16_t fat_time(const struct tm &t)
{
    // Seconds are stored in units of two: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6daf.
    return (uint16_t)((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}
static uint16_t fat_date(const struct tm &t)
{
    // FAT years count from 1980 and cannot be negative, so earlier dates get year 0. 5 March 2024
    // gives 44 << 9 | 3 << 5 | 5 = 0x5865.
    int y = t.tm_year + 1900 - 1980;
    if (y < 0)
        y = 0;
    return (uint16_t)((y << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// The long-name entries of NAME, appended before its short entry.
static void append_long_name(VvfatState *s, const char *name)
{
    uint16_t chars[13 * 10 + 13];
    // Ten entries of 13 characters hold 130, so 129 characters and a terminator fit.
    int len = std::min((int)strlen(name), 129);
    int i;
    for (i = 0; i < len; i++)
        chars[i] = (uint8_t)name[i];
    // Rounds len / 13 up: 13 characters take one entry, 14 take two. A name that fills its last
    // entry exactly has no terminator; otherwise one 0 is followed by 0xffff padding.
    int n = (2 * len + 25) / 26;
    if (len < 13 * n)
        chars[i++] = 0;
    for (; i < 13 * n; i++)
        chars[i] = 0xffff;
    size_t first = s->directory.size();
    s->directory.resize(first + n);
    // Byte offsets of an entry's 13 two-byte characters. The gaps hold the attribute, the checksum
    // (byte 13, filled in once the short name is known) and fields that stay 0.
    static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < n; k++) {
        // Part k (characters 13k..) sits in the k-th entry from the short entry.
        FatDirEntry *e = &s->directory[first + n - 1 - k];
        memset(e, 0, sizeof(*e));
        uint8_t *b = reinterpret_cast<uint8_t *>(e);
        // Parts are numbered from 1 starting next to the short entry, and 0x40 marks the last
        // part, which comes first in the directory. A 20-character name is stored as 0x42, 0x01,
        // short entry.
        b[0] = (uint8_t)((k + 1) | (k == n - 1 ? 0x40 : 0));
        b[11] = FAT_ATTR_LONG_NAME;
        for (int j = 0; j < 13; j++)
            put16(b + pos[j], chars[13 * k + j]);
    }
}

// Looks through the folder's entries from `from` on, leaving out the final one because that is the
// entry being named. Long-name entries are skipped, as their name bytes hold characters of a long
// name.
static bool short_name_taken(VvfatState *s, int from, const FatDirEntry *e)
{
    for (size_t i = from; i + 1 < s->directory.size(); i++) {
        const FatDirEntry &o = s->directory[i];
        if (o.attributes == FAT_ATTR_LONG_NAME)
            continue;
        if (!memcmp(o.name, e->name, 11))
            return true;
    }
    return false;
}

static void make_short_name(VvfatState *s, int from, FatDirEntry *e, const char *name)
{
    int len = (int)strlen(name);
    int dot = -1;
    // The last dot splits off the extension, but a dot at index 0 does not count. "archive.tar.gz"
    // becomes ARCHIVE_ with GZ, while ".profile" is all base name and becomes _PROFILE.
    for (int i = len - 1; i > 0; i--)
        if (name[i] == '.') {
            dot = i;
            break;
        }
    uint8_t *b = e->name;
    memset(b, ' ', 11);
    if (dot > 0) {
        memcpy(b, name, std::min(dot, 8));
        memcpy(b + 8, name + dot + 1, std::min(len - dot - 1, 3));
    } else {
        memcpy(b, name, std::min(len, 8));
    }
    static const char bad[] = ".*?<>|\":/\\[];,+='";
    for (int part = 0; part < 2; part++) {
        int hi = part == 0 ? 10 : 7, lo = part == 0 ? 8 : 0;
        int i = hi;
        // Trailing spaces are padding and stay; a space further in is below '!' and turns into
        // '_', so "a b" becomes A_B.
        while (i >= lo && b[i] == ' ')
            i--;
        for (; i >= lo; i--) {
            if (b[i] < '!' || b[i] >= 0x80 || strchr(bad, b[i]))
                b[i] = '_';
            else if (b[i] >= 'a' && b[i] <= 'z')
                b[i] = (uint8_t)(b[i] - 'a' + 'A');
        }
    }
    // Numbers the name until it is unique in the folder. Padding before the eighth character is
    // filled with '~', then that character becomes a digit that counts up and carries to the left.
    // With README taken, the next tries are README~0, README~1 and so on to README~9, then
    // README00. The first character is never changed.
    while (short_name_taken(s, from, e)) {
        if (b[7] == ' ')
            for (int k = 6; k > 0 && b[k] == ' '; k--)
                b[k] = '~';
        int k = 7;
        while (k > 0 && b[k] == '9')
            b[k--] = '0';
        if (k > 0)
            b[k] = (uint8_t)(b[k] >= '0' && b[k] <= '8' ? b[k] + 1 : '0');
    }
}

// Appends the entries of mapping m's folder and a mapping for each of its
// files and subfolders; 0, or -1 when the folder cannot be listed.
static int vvfat_read_host_dir(VvfatState *s, int m)
{
    // A copy, because the push_back below can move the mappings and their strings. For the same
    // reason the mapping is addressed by index until the loop is over.
    std::string path = s->mapping[m].path;
    DIR *d = opendir(path.c_str());
    if (!d) {
        s->mapping[m].end = s->mapping[m].begin;
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent *de = readdir(d))
        names.push_back(de->d_name);
    closedir(d);
    // A fixed order: the short names' numbering must not depend on the host's listing.
    std::sort(names.begin(), names.end());

    bool is_root = m == 0;
    // The root's range starts at 0 to take in the volume label, which is already there when the
    // walk begins.
    int first = is_root ? 0 : (int)s->directory.size();
    s->mapping[m].first_dir_index = first;
    uint32_t entries_per_cluster = 16 * s->cluster_sectors;
    for (const std::string &name : names) {
        bool dot = name == "." || name == "..";
        if (is_root && dot)
            continue;
        std::string p = path + "/" + name;
        struct stat st;
        // stat follows links, so a link shows up as its target, and a dangling one is left out.
        if (stat(p.c_str(), &st) < 0)
            continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && (uint64_t)st.st_size > 0xffffffffull) {
            fprintf(stderr, "vvfat: %s is too large for FAT and is left out\n", p.c_str());
            continue;
        }
        // Climbs from this folder to the root by parent_index and skips a subfolder that is one of
        // its own ancestors. Without this a link pointing upwards would make the walk endless. A
        // folder linked from elsewhere is still listed in both places.
        if (is_dir && !dot) {
            bool loop = false;
            for (int a = m; a >= 0 && !loop; a = s->mapping[a].parent_index)
                loop = s->mapping[a].dev == st.st_dev && s->mapping[a].ino == st.st_ino;
            if (loop)
                continue;
        }
        // Long-name entries must directly precede their short entry, so they are appended first.
        // Both appends can move `directory`, which is why `e` is taken only afterwards.
        if (!dot)
            append_long_name(s, name.c_str());
        s->directory.emplace_back();
        int index = (int)s->directory.size() - 1;
        FatDirEntry *e = &s->directory[index];
        memset(e, 0, sizeof(*e));
        if (dot) {
            memset(e->name, ' ', 11);
            memcpy(e->name, name.data(), name.size());
        } else {
            make_short_name(s, first, e, name.c_str());
            uint8_t sum = vvfat_name_checksum(e);
            // Walks back over the long-name entries just added and stops at the one flagged 0x40,
            // the first of this name.
            for (int k = index - 1; k >= 0 && s->directory[k].attributes == FAT_ATTR_LONG_NAME; k--) {
                s->directory[k].reserved[1] = sum;
                if (s->directory[k].name[0] & 0x40)
                    break;
            }
        }
        e->attributes = is_dir ? FAT_ATTR_DIRECTORY : FAT_ATTR_ARCHIVE;
        struct tm t;
        localtime_r(&st.st_ctime, &t);
        e->ctime = fat_time(t);
        e->cdate = fat_date(t);
        localtime_r(&st.st_atime, &t);
        e->adate = fat_date(t);
        localtime_r(&st.st_mtime, &t);
        e->mtime = fat_time(t);
        e->mdate = fat_date(t);
        // FAT writes a parent that is the root as cluster 0, on FAT32 too, where the root really
        // starts at cluster 2. Other parents already have their begin, since the walk reaches them
        // before their subfolders.
        if (name == "..") {
            int parent = s->mapping[m].parent_index;
            set_entry_begin(e, parent <= 0 ? 0 : s->mapping[parent].begin);
        } else if (name == ".") {
            set_entry_begin(e, s->mapping[m].begin);
        }
        e->size = is_dir ? 0 : (uint32_t)st.st_size;
        // An empty file owns no clusters and keeps start cluster 0. Dot entries name folders that
        // already have a mapping.
        if (dot || (!is_dir && st.st_size == 0))
            continue;
        VvfatMapping nm = {};
        // For a file, `end` holds the byte size for now; vvfat_build_volume turns it into a
        // cluster range when it reaches this mapping, recognising it by the missing MODE_DIRECTORY
        // bit.
        nm.end = is_dir ? 0 : (uint32_t)st.st_size;
        nm.dir_index = index;
        nm.first_fragment = -1;
        nm.parent_index = is_dir ? m : -1;
        nm.path = p;
        nm.mode = is_dir ? MODE_DIRECTORY : MODE_UNDEFINED;
        nm.write_protected = !(st.st_mode & S_IWUSR);
        nm.dev = st.st_dev;
        nm.ino = st.st_ino;
        s->mapping.push_back(nm);
    }
    size_t count = s->directory.size() - first;
    // Rounds up to whole clusters: with 256 entries per cluster, 300 entries become 512. The
    // zeroed rest ends the listing, and whole clusters let vvfat_load_cluster serve the vector's
    // memory directly.
    size_t want = (count + entries_per_cluster - 1) / entries_per_cluster * entries_per_cluster;
    if (is_root)
        want = std::max<size_t>(want, 2 * entries_per_cluster);
    if (want == 0)
        want = entries_per_cluster;
    s->directory.resize(first + want, FatDirEntry{});
    VvfatMapping &me = s->mapping[m];
    me.end = me.begin + (uint32_t)(want / entries_per_cluster);
    // The entry naming this folder was written while its parent was listed, before the start
    // cluster was known, so it is completed here.
    if (!is_root)
        set_entry_begin(&s->directory[me.dir_index], me.begin);
    return 0;
}

// Must run once total_sectors, root_dir_sectors and FAT entry 0 are final: it records the first
// two and overwrites the low byte of the third.
static void write_boot_sector(VvfatState *s, BlockDevice *bs)
{
    // Sector 63 behind the partition table, or sector 0 on a floppy.
    uint8_t *b = s->first_sectors + (s->first_sectors_count - 1) * SECTOR_SIZE;
    memset(b, 0, SECTOR_SIZE);
    b[0] = 0xeb, b[1] = 0x3e, b[2] = 0x90;
    memcpy(b + 3, "VEXA    ", 8);
    put16(b + 11, SECTOR_SIZE);
    b[13] = (uint8_t)s->cluster_sectors;
    put16(b + 14, 1);
    b[16] = 2;
    // The volume starts at the boot sector, not at the disk's sector 0.
    uint32_t volume = s->total_sectors - (s->first_sectors_count - 1);
    if (s->fat_bits != 32)
        put16(b + 17, s->root_dir_sectors * 16);
    // A volume below 65536 sectors uses this 16-bit field; a larger one leaves it 0 and uses the
    // 32-bit field at offset 32.
    put16(b + 19, volume < 0x10000 ? volume : 0);
    uint8_t media = s->fat_bits == 12 && s->first_sectors_count == 1 ? 0xf9 : 0xf8;
    b[21] = media;
    // The first FAT byte must repeat the media byte. On FAT16 this turns entry 0 from 0xffff into
    // 0xfff8.
    s->fat[0] = media;
    put16(b + 24, bs->hint_sectors);
    put16(b + 26, bs->hint_heads);
    put32(b + 28, s->first_sectors_count == 1 ? 0 : 63);
    put32(b + 32, volume >= 0x10000 ? volume : 0);
    // The closing fields have the same layout for every FAT type, but begin at offset 36 on FAT12
    // and FAT16 and at 64 on FAT32.
    uint8_t *ext = b + 36;
    if (s->fat_bits == 32) {
        put32(b + 36, s->fat_sectors);
        put32(b + 44, 2);                  // root directory cluster
        put16(b + 48, 0);                  // no FSInfo sector
        ext = b + 64;
    } else {
        put16(b + 22, s->fat_sectors);
    }
    ext[0] = s->fat_bits == 12 ? 0 : 0x80;
    ext[2] = 0x29;
    put32(ext + 3, 0xfabe1afd);
    memcpy(ext + 7, "VEXA VVFAT ", 11);
    memcpy(ext + 18, s->fat_bits == 12 ? "FAT12   " : s->fat_bits == 16 ? "FAT16   " : "FAT32   ", 8);
    b[510] = 0x55, b[511] = 0xaa;
}

// Fills the three CHS bytes of sector p; 1 when the cylinder does not fit.
static int sector_to_chs(BlockDevice *bs, uint8_t *chs, uint32_t p)
{
    uint32_t sector = p % bs->hint_sectors;
    p /= bs->hint_sectors;
    uint32_t head = p % bs->hint_heads, cylinder = p / bs->hint_heads;
    if (cylinder >= (uint32_t)bs->hint_cylinders) {
        chs[0] = chs[1] = chs[2] = 0xff;
        return 1;
    }
    chs[0] = (uint8_t)head;
    // Sectors count from 1, and the top two bits of the 10-bit cylinder share this byte. With 63
    // sectors per track, sector 63 is head 1, sector 1, cylinder 0, stored as 01 01 00.
    chs[1] = (uint8_t)((sector + 1) | ((cylinder >> 8) << 6));
    chs[2] = (uint8_t)cylinder;
    return 0;
}

static void write_mbr(VvfatState *s, BlockDevice *bs)
{
    uint8_t *b = s->first_sectors;
    memset(b, 0, SECTOR_SIZE);
    put32(b + 440, 0xbe1afdfa);
    uint8_t *p = b + 446;
    p[0] = 0x80;
    int overflow = sector_to_chs(bs, p + 1, s->first_sectors_count - 1);
    overflow |= sector_to_chs(bs, p + 5, s->total_sectors - 1);
    // When an end of the partition lies beyond the CHS geometry, the type that tells readers to
    // use the LBA fields is chosen.
    p[4] = s->fat_bits == 12 ? 0x01 : s->fat_bits == 16 ? (overflow ? 0x0e : 0x06)
                                                        : (overflow ? 0x0c : 0x0b);
    put32(p + 8, s->first_sectors_count - 1);
    put32(p + 12, s->total_sectors - s->first_sectors_count + 1);
    b[510] = 0x55, b[511] = 0xaa;
}

// Places the sectors after the FATs once the root's size is known: FAT12 and
// FAT16 keep cluster 2 right after the root directory, FAT32 starts its data
// (the root's chain first) at cluster 2.
static void place_data_area(VvfatState *s, uint32_t root_clusters)
{
    uint32_t fats_end = s->first_sectors_count + 2 * s->fat_sectors;
    if (s->fat_bits == 32) {
        s->root_dir_sectors = 0;
        // Sector of an imaginary cluster 0, so that cluster c is at data_start_sector + c *
        // cluster_sectors. FAT16 with FATs ending at sector 568 and a 32-sector root gets 568
        // here, which puts cluster 2 at sector 600.
        s->data_start_sector = (int64_t)fats_end - 2 * s->cluster_sectors;
        s->root_start_sector = fats_end;
    } else {
        s->root_dir_sectors = root_clusters * s->cluster_sectors;
        s->root_start_sector = fats_end;
        s->data_start_sector = (int64_t)fats_end + s->root_dir_sectors - 2 * s->cluster_sectors;
    }
    // An exclusive upper limit for cluster numbers, so it includes the two reserved ones.
    s->cluster_total = (uint32_t)((s->total_sectors - s->data_start_sector) / s->cluster_sectors);
}

static int vvfat_build_volume(VvfatState *s, BlockDevice *bs, const char *dirname)
{
    memset(s->first_sectors, 0, sizeof(s->first_sectors));
    s->cluster_size = s->cluster_sectors * SECTOR_SIZE;
    s->cluster_buf.assign(s->cluster_size, 0);
    // One FAT sector describes 4096 / fat_bits clusters; k is the sectors of those clusters plus
    // the FAT sector itself. For 1032192 sectors of FAT16 with 16 per cluster, k is 4097 and each
    // FAT takes 252 sectors, room for 64512 entries.
    uint32_t k = 1 + s->cluster_sectors * 4096 / s->fat_bits;
    s->fat_sectors = (s->total_sectors + k) / k;

    FatDirEntry label = {};
    memcpy(label.name, "VEXA VVFAT ", 11);   // space-padded: checkers refuse a NUL in a label
    label.attributes = FAT_ATTR_VOLUME;
    s->directory.push_back(label);
    s->fat.assign((size_t)s->fat_sectors * SECTOR_SIZE, 0);
    s->fat_eoc_value = s->fat_bits == 12 ? 0xfff : s->fat_bits == 16 ? 0xffff : 0x0fffffff;
    // Provisional for FAT12 and FAT16: the root's real size is known only after it has been
    // listed, and then the area is placed again.
    place_data_area(s, 2);

    VvfatMapping root = {};
    root.begin = s->fat_bits == 32 ? 2 : 0;
    root.first_fragment = -1;
    root.parent_index = -1;
    root.path = dirname;
    if (root.path.size() > 1 && root.path.back() == '/')
        root.path.pop_back();
    root.mode = MODE_DIRECTORY;
    struct stat st;
    if (stat(root.path.c_str(), &st) == 0)
        root.dev = st.st_dev, root.ino = st.st_ino;
    s->mapping.push_back(root);
    s->root_path = s->mapping[0].path;

    uint32_t c = 0;
    // The list grows while it is walked: each folder appends its children, which are placed later.
    // That makes the walk breadth first and keeps the runs in ascending cluster order.
    for (size_t i = 0; i < s->mapping.size(); i++) {
        if (s->mapping[i].mode & MODE_DIRECTORY) {
            s->mapping[i].begin = i == 0 ? s->mapping[0].begin : c;
            if (vvfat_read_host_dir(s, (int)i) < 0) {
                fprintf(stderr, "Could not read directory %s\n", s->mapping[i].path.c_str());
                return -1;
            }
            if (i == 0 && s->fat_bits != 32) {
                // The whole root lies before cluster 2: its clusters have no numbers.
                place_data_area(s, s->mapping[0].end - s->mapping[0].begin);
                // Set only after the root's size has been used above. The root then stands for the
                // reserved numbers 0 and 1, and the first child gets cluster 2.
                s->mapping[0].end = 2;
            }
        } else {
            VvfatMapping &m = s->mapping[i];
            uint32_t size = m.end;
            m.mode = MODE_NORMAL;
            m.begin = c;
            // The size is at least 1 here, as empty files get no mapping. With 8192-byte clusters,
            // 20000 bytes starting at cluster 5 end at 5 + 1 + 2 = 8, so clusters 5 to 7 are used.
            m.end = c + 1 + (size - 1) / s->cluster_size;
            set_entry_begin(&s->directory[m.dir_index], m.begin);
        }
        // Looked up afresh, since listing a folder may have moved the vector. The second test
        // below catches a range that wrapped around.
        VvfatMapping &m = s->mapping[i];
        if (m.end > s->cluster_total || m.end < m.begin) {
            fprintf(stderr, "Directory does not fit in FAT%d (capacity %s)\n", s->fat_bits,
                    s->fat_bits == 12 ? (s->total_sectors == 2880 ? "1.44 MB" : "2.88 MB") : "504MB");
            return -1;
        }
        // Links each cluster to the next and ends the chain at the last one. The FAT12 and FAT16
        // root has no chain.
        if (i > 0 || s->fat_bits == 32) {
            for (uint32_t j = m.begin; j + 1 < m.end; j++)
                vvfat_fat_set(s, s->fat, j, j + 1);
            vvfat_fat_set(s, s->fat, m.end - 1, s->fat_eoc_value);
        }
        c = m.end;
    }
    s->root_dir_end_cluster = s->fat_bits == 32 ? 2 : s->mapping[0].end;
    vvfat_fat_set(s, s->fat, 0, s->fat_eoc_value);
    vvfat_fat_set(s, s->fat, 1, s->fat_eoc_value);
    s->current_mapping = -1;
    // The volume ends with its last whole cluster.
    s->total_sectors = (uint32_t)(s->cluster_total * s->cluster_sectors + s->data_start_sector);
    write_boot_sector(s, bs);
    return 0;
}

// Zeroing the state after the destructor clears `bdev`, which is how vvfat_close_image knows that
// there is nothing left to destroy.
static void vvfat_destroy_state(BlockDevice *bs)
{
    VvfatState *s = state_of(bs);
    vvfat_close_current_file(s);
    vvfat_disable_writes(s);
    s->~VvfatState();
    memset(static_cast<void *>(s), 0, sizeof(*s));
}

static int vvfat_open_dir(BlockDevice *bs, const char *name, int)
{
    VvfatState *s = new (bs->format_state) VvfatState();
    s->bdev = bs;
    s->fat_bits = 16;
    s->cluster_sectors = 16;
    bs->hint_cylinders = 1024, bs->hint_heads = 16, bs->hint_sectors = 63;
    // 0 is a valid descriptor, so this must be set before any failure path reaches
    // vvfat_destroy_state, which closes whatever is not negative.
    s->current_fd = -1;
    s->current_mapping = -1;
    s->current_cluster_num = UINT32_MAX;
    s->first_sectors_count = 64;
    s->lowercase_short_names = 1;
    bs->read_only = 1;

    if (!text_starts_with(name, "fat:", nullptr)) {
        vvfat_destroy_state(bs);
        return -EINVAL;
    }
    // Options are matched with both colons, and neighbours share one: "fat:floppy:rw:dir" contains
    // ":floppy:" as well as ":rw:".
    bool floppy = strstr(name, ":floppy:") != nullptr;
    if (floppy) {
        s->fat_bits = 12;
        s->first_sectors_count = 1;
        s->cluster_sectors = 2;
        bs->hint_cylinders = 80, bs->hint_heads = 2, bs->hint_sectors = 36;
        s->total_sectors = 5760;
    } else {
        s->total_sectors = 1024 * 16 * 63;
    }
    if (strstr(name, ":32:")) {
        fprintf(stderr, "Big fat greek warning: FAT32 has not been tested. You are welcome to do so!\n");
        s->fat_bits = 32;
        // FAT32 needs 65525 clusters or more, or readers take it for FAT16.
        if (!floppy)
            s->cluster_sectors = 8;
    } else if (strstr(name, ":16:")) {
        s->fat_bits = 16;
    } else if (strstr(name, ":12:")) {
        s->fat_bits = 12;
        s->total_sectors = 2880;
    }
    if (strstr(name, ":rw:")) {
        if (vvfat_enable_writes(s) < 0) {
            vvfat_destroy_state(bs);
            return -EIO;
        }
        bs->read_only = 0;
    }
    // The checked prefix guarantees a colon. If the last colon follows a lone letter, it belongs
    // to a drive name: "fat:C:/data" first gives "/data", and stepping back two characters gives
    // "C:/data".
    const char *dirname = strrchr(name, ':') + 1;
    if (dirname - name >= 3 && dirname[-3] == ':' && is_letter_char(dirname[-2]))
        dirname -= 2;
    bs->sector_count = (int64_t)bs->hint_cylinders * bs->hint_heads * bs->hint_sectors;
    if (vvfat_build_volume(s, bs, dirname) < 0) {
        vvfat_destroy_state(bs);
        bs->read_only = 0;
        return -EIO;
    }
    // Comes after the build, which trims total_sectors to whole clusters; the partition's length
    // depends on that.
    if (s->first_sectors_count == 64)
        write_mbr(s, bs);
    // The boot sector has already recorded the geometry, so the hints can be cleared only now.
    if (floppy)
        bs->hint_cylinders = bs->hint_heads = bs->hint_sectors = 0;
    return 0;
}

// Makes cluster c the cached one; 0, or -EIO (no mapping, a host file that
// cannot be opened or read).
static int vvfat_load_cluster(VvfatState *s, uint32_t c)
{
    if (c == s->current_cluster_num)
        return 0;
    int mi = s->current_mapping;
    if (mi < 0 || c < s->mapping[mi].begin || c >= s->mapping[mi].end) {
        int found = vvfat_find_mapping(s, c);
        if (found < 0)
            return -EIO;
        // Runs of the same host file share a path, so moving between them keeps the descriptor
        // open.
        if (!(s->mapping[found].mode & MODE_DIRECTORY) && s->current_fd >= 0 &&
            (mi < 0 || s->mapping[mi].path != s->mapping[found].path)) {
            close(s->current_fd);
            s->current_fd = -1;
        }
        mi = found;
    }
    VvfatMapping &m = s->mapping[mi];
    if (m.mode & MODE_DIRECTORY) {
        if (s->current_fd >= 0)
            close(s->current_fd);
        s->current_fd = -1;
        s->current_mapping = mi;
        // Folder clusters are served straight from `directory`, without a copy.
        s->cluster = reinterpret_cast<uint8_t *>(
            &s->directory[m.first_dir_index + (c - m.begin) * 16 * s->cluster_sectors]);
        s->current_cluster_num = c;
        return 0;
    }
    if (s->current_fd < 0) {
        s->current_fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->current_fd < 0) {
            s->current_mapping = -1;
            s->current_cluster_num = UINT32_MAX;
            return -EIO;
        }
    }
    s->current_mapping = mi;
    // Widened before multiplying, as a file may approach 4 GB. Cluster 7 of a run that begins at 5
    // is read from byte 16384 with 8192-byte clusters, plus the run's own offset.
    off_t pos = (off_t)(c - m.begin) * s->cluster_size + m.file_offset;
    ssize_t got = pread(s->current_fd, s->cluster_buf.data(), s->cluster_size, pos);
    if (got < 0) {
        // The buffer may no longer hold the old cluster, so its number must not match a later
        // request.
        s->current_cluster_num = UINT32_MAX;
        return -EIO;
    }
    // A file that shrank on the host reads zeros past its end.
    memset(s->cluster_buf.data() + got, 0, s->cluster_size - got);
    s->cluster = s->cluster_buf.data();
    s->current_cluster_num = c;
    return 0;
}

// One sector of the view as built (or as last written back), without the overlay.
static int vvfat_read_base_sector(VvfatState *s, int64_t sector, uint8_t *buf)
{
    if (sector >= s->total_sectors) {
        memset(buf, 0, SECTOR_SIZE);   // the disk's tail after the volume's last cluster
        return 0;
    }
    if (sector < s->first_sectors_count) {
        memcpy(buf, s->first_sectors + sector * SECTOR_SIZE, SECTOR_SIZE);
        return 0;
    }
    if (sector < s->root_start_sector) {
        // Both FAT copies come from the one table. With 252 sectors per copy, sector 319 is (319 -
        // 64) % 252 = 3, the fourth sector of the second copy.
        uint32_t off = (uint32_t)((sector - s->first_sectors_count) % s->fat_sectors);
        memcpy(buf, &s->fat[(size_t)off * SECTOR_SIZE], SECTOR_SIZE);
        return 0;
    }
    // Never true on FAT32, where root_dir_sectors is 0 and the root is read through its cluster
    // mapping.
    if (sector < s->root_start_sector + s->root_dir_sectors) {
        memcpy(buf, &s->directory[(sector - s->root_start_sector) * 16], SECTOR_SIZE);
        return 0;
    }
    uint32_t c = (uint32_t)((sector - s->data_start_sector) / s->cluster_sectors);
    uint32_t in = (uint32_t)((sector - s->data_start_sector) % s->cluster_sectors);
    if (vvfat_find_mapping(s, c) < 0) {
        memset(buf, 0, SECTOR_SIZE);   // a free cluster
        return 0;
    }
    if (vvfat_load_cluster(s, c) < 0)
        return -EIO;
    memcpy(buf, s->cluster + in * SECTOR_SIZE, SECTOR_SIZE);
    return 0;
}

int vvfat_read_view(VvfatState *s, int64_t sector, uint8_t *buf, int n)
{
    while (n > 0) {
        if (s->overlay) {
            int run = 0;
            // Written sectors come from the overlay a run at a time. Otherwise a single base
            // sector is read and the overlay is asked again, as the next sector may have been
            // written.
            int allocated = s->overlay->format->allocated_range(s->overlay, sector, n, &run);
            if (allocated && run > 0) {
                if (s->overlay->format->read(s->overlay, sector, buf, run) < 0)
                    return -EIO;
                sector += run, buf += run * SECTOR_SIZE, n -= run;
                continue;
            }
        }
        if (vvfat_read_base_sector(s, sector, buf) < 0)
            return -EIO;
        sector++, buf += SECTOR_SIZE, n--;
    }
    return 0;
}

static int vvfat_read_sectors(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    return vvfat_read_view(state_of(bs), sector, buf, n);
}

// Reports everything up to the volume's end as allocated, cutting the run there; the zero tail
// beyond it counts as unallocated with a run of 0.
static int vvfat_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run)
{
    VvfatState *s = state_of(bs);
    if (sector >= s->total_sectors) {
        *run = 0;
        return 0;
    }
    *run = s->total_sectors - sector <= n ? (int)(s->total_sectors - sector) : n;
    return 1;
}

static void vvfat_close_image(BlockDevice *bs)
{
    // A failed open has already destroyed and zeroed the state, so `bdev` no longer matches and
    // nothing is torn down twice.
    if (bs->format_state && state_of(bs)->bdev == bs)
        vvfat_destroy_state(bs);
}

static BlockFormat vvfat_format = {
    .name = "vvfat",
    .state_size = sizeof(VvfatState),
    .open = vvfat_open_dir,
    .read = vvfat_read_sectors,
    .write = vvfat_write_sectors,
    .close = vvfat_close_image,
    .allocated_range = vvfat_allocated_range,
    .protocol = "fat",
};

void vvfat_register(void)
{
    bdrv_register_format(&vvfat_format);
}
