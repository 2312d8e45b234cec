// "vvfat" write-back: the guest's sectors go into a vcow overlay; after each
// write the volume is read back through the view and, once it is a
// consistent FAT tree, its differences reach the host folder and the view's
// tables take the written state.
//
// Invariants:
// 1. Between write-backs every sector the guest wrote is in the overlay, so
//    the guest reads back what it wrote, whether or not the host saw it.
// 2. After a write-back every cluster of a file reads from its host file at
//    its position in the written chain, and the overlay is empty.
// 3. A guest name reaches the host only as one path component under the
//    folder: never "." or "..", never with '/', '\\' or NUL inside.
#include "block/vvfat.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LongNameState {
    int sequence;
    int checksum;                  // 0x100: none pending
    char name[13 * 63 + 1];
    int len;
};

// What the walk of the written tree found: one node a folder or non-empty file.
struct WalkNode {
    bool dir;
    std::string path;
    int parent;                    // node index, -1 for the root
    int dir_index;                 // its short entry in the new directory, 0 for the root
    int dir_base;                  // folder: its first entry in the new directory
    int old_mapping;               // the first mapping it had before, -1 when new
    std::vector<uint32_t> chain;
};

struct Walk {
    std::vector<WalkNode> nodes;
    std::vector<FatDirEntry> directory;   // the written folders, each contiguous
    std::vector<std::pair<std::string, uint32_t>> truncations;   // path, size
    std::set<std::string> empty_files;   // entries of size 0: no clusters, no mapping
};

const int long_name_pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

} // namespace

static bool fat_chain_end(const VvfatState *s, uint32_t v)
{
    return v > s->fat_eoc_value - 8;
}

static uint32_t written_next(const VvfatState *s, uint32_t c)
{
    if (c < s->root_dir_end_cluster)
        return c + 1 < s->root_dir_end_cluster ? c + 1 : s->fat_eoc_value;
    return vvfat_fat_get(s, s->written_fat, c);
}

static int64_t cluster_sector(const VvfatState *s, uint32_t c)
{
    if (c < s->root_dir_end_cluster)
        return s->root_start_sector + (int64_t)c * s->cluster_sectors;
    return s->data_start_sector + (int64_t)c * s->cluster_sectors;
}

static bool is_free_entry(const FatDirEntry *e)
{
    return e->name[0] == 0 || e->name[0] == 0xe5;
}
static bool is_label_entry(const FatDirEntry *e)
{
    return e->attributes != FAT_ATTR_LONG_NAME && (e->attributes & 0x08);
}

// 1 a long-name entry taken, 0 no long-name entry, -1 refused.
static int parse_long_name(LongNameState *ln, const FatDirEntry *e)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(e);
    if (b[11] != FAT_ATTR_LONG_NAME)
        return 0;
    bool last = b[0] & 0x40;
    if (last) {
        ln->sequence = b[0] & 0x3f;
        ln->checksum = b[13];
        memset(ln->name, 0, sizeof(ln->name));
    } else {
        if ((b[0] & 0x3f) != ln->sequence - 1 || b[13] != ln->checksum || b[12] || b[26] || b[27])
            return -1;
        ln->sequence--;
    }
    if (ln->sequence < 1)
        return -1;
    int base = 13 * (ln->sequence - 1);
    bool ended = false;   // a NUL may only end the name (invariant 3)
    for (int j = 0; j < 13; j++) {
        uint16_t c = (uint16_t)(b[long_name_pos[j]] | b[long_name_pos[j] + 1] << 8);
        if (ended && c != 0xffff)
            return -1;
        if (c == 0) {
            if (!last)
                return -1;
            ended = true;
        }
        if (c >> 8 == 0)
            ln->name[base + j] = (char)c;
        else if (c >> 8 == 0xff && last)
            ln->name[base + j] = 0;
        else
            return -1;
    }
    if (last)
        ln->len = base + (int)strnlen(ln->name + base, 13);
    return 1;
}

// 0, -1 (bad byte in the name), -2 (bad byte in the extension).
static int parse_short_name(const VvfatState *s, const FatDirEntry *e, std::string *out)
{
    out->clear();
    int i = 7;
    while (i >= 0 && e->name[i] == ' ')
        i--;
    for (int j = 0; j <= i; j++) {
        uint8_t c = e->name[j];
        if (c < '!' || c >= 0x80)
            return -1;
        *out += (char)(s->lowercase_short_names && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    int k = 2;
    while (k >= 0 && e->extension[k] == ' ')
        k--;
    if (k >= 0)
        *out += '.';
    for (int j = 0; j <= k; j++) {
        uint8_t c = e->extension[j];
        if (c < '!' || c >= 0x80)
            return -2;
        *out += (char)(s->lowercase_short_names && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return 0;
}

// A guest name that may become one component of a host path (invariant 3).
static bool host_name_ok(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}


// The view shows at most 129 characters of a long host name: such a name
// read back from the guest is the host's own, not a rename.
static bool same_host_name(const std::string &host, const std::string &guest)
{
    if (host == guest)
        return true;
    size_t hs = host.rfind('/'), gs = guest.rfind('/');
    if (hs == std::string::npos || gs == std::string::npos || host.compare(0, hs, guest, 0, gs))
        return false;
    std::string h = host.substr(hs + 1), g = guest.substr(gs + 1);
    return h.size() > 129 && g.size() == 129 && !h.compare(0, 129, g);
}

static int file_id(const VvfatState *s, int mi)
{
    return s->mapping[mi].first_fragment < 0 ? mi : s->mapping[mi].first_fragment;
}

// Copies cluster c, as the view shows it now, into the overlay, so that it
// survives the host file being rewritten or removed.
static int copy_cluster_to_overlay(VvfatState *s, uint32_t c)
{
    int64_t sec = cluster_sector(s, c);
    int run = 0;
    if (s->overlay->format->allocated_range(s->overlay, sec, s->cluster_sectors, &run) &&
        run == (int)s->cluster_sectors)
        return 0;
    std::vector<uint8_t> buf(s->cluster_size);
    if (vvfat_read_view(s, sec, buf.data(), s->cluster_sectors) < 0)
        return -1;
    if (s->overlay->format->write(s->overlay, sec, buf.data(), s->cluster_sectors) < 0)
        return -2;
    return 0;
}

// Clusters of a non-empty file entry, or 0 / -1 when its chain is not
// consistent; schedules its creation, rename and rewriting.
static int walk_written_file(VvfatState *s, Walk *w, const FatDirEntry &e, int index,
                             std::string path, int parent)
{
    vvfat_close_current_file(s);
    uint32_t first = vvfat_entry_begin(s, &e);
    if (first == 0) {
        w->empty_files.insert(path);
        return 0;
    }
    int node = (int)w->nodes.size();
    w->nodes.push_back({false, path, parent, index, 0, -1, {}});
    int mi = vvfat_find_mapping(s, first);
    int old = -1;
    if (mi >= 0) {
        VvfatMapping &m = s->mapping[mi];
        if (!(m.mode & MODE_DELETED))
            return 0;   // a file or folder that is still where it was claims it
        if (!(m.mode & MODE_DIRECTORY)) {
            m.mode &= ~MODE_DELETED;
            old = mi;
            if (same_host_name(m.path, path))
                path = w->nodes[node].path = m.path;
            else
                s->commits.push_back({path, first, 0, 0, ACTION_RENAME_PATH});
        }
    }
    w->nodes[node].old_mapping = old;
    if (old < 0)
        s->commits.push_back({path, first, 0, e.size, ACTION_CREATE_FILE});

    bool copy = old < 0;
    uint32_t writeout = copy ? 0 : UINT32_MAX;
    int count = 0;
    uint32_t c = first;
    for (uint32_t pos = 0;; pos++) {
        if (c >= s->cluster_total || count > (int)s->cluster_total)
            return -1;
        if (!copy) {
            int hm = vvfat_find_mapping(s, c);
            bool in_place = hm >= 0 && !(s->mapping[hm].mode & MODE_DIRECTORY) &&
                            file_id(s, hm) == old &&
                            s->mapping[hm].file_offset + (c - s->mapping[hm].begin) * s->cluster_size ==
                                pos * s->cluster_size;
            if (!in_place || (s->used_clusters[c] & CLUSTER_WRITTEN)) {
                copy = true;
                writeout = pos * s->cluster_size;
                s->commits.push_back({path, first, writeout, e.size, ACTION_WRITEOUT});
            }
        }
        if (copy) {
            int r = copy_cluster_to_overlay(s, c);
            if (r < 0)
                return r;
        }
        if (s->used_clusters[c] & (CLUSTER_USED_DIR | CLUSTER_USED_FILE))
            return 0;
        s->used_clusters[c] |= CLUSTER_USED_FILE;
        w->nodes[node].chain.push_back(c);
        count++;
        uint32_t next = written_next(s, c);
        if (fat_chain_end(s, next))
            break;
        if (next < 2 || next > s->fat_eoc_value - 16)
            return -1;
        c = next;
    }
    if (old >= 0 && writeout == UINT32_MAX && s->directory[s->mapping[old].dir_index].size != e.size)
        w->truncations.push_back({path, e.size});
    return count;
}

// Clusters used by the written folder at cluster c and everything below it, or 0.
static int walk_written_dir(VvfatState *s, Walk *w, uint32_t c, std::string path, int parent,
                            int index)
{
    int node = (int)w->nodes.size();
    w->nodes.push_back({true, path, parent, index, 0, -1, {}});
    int mi = vvfat_find_mapping(s, c);
    if (mi >= 0) {
        VvfatMapping &m = s->mapping[mi];
        if (!(m.mode & MODE_DELETED))
            return 0;
        if (m.mode & MODE_DIRECTORY) {
            m.mode &= ~MODE_DELETED;
            w->nodes[node].old_mapping = mi;
            if (same_host_name(m.path, path))
                path = w->nodes[node].path = m.path;
            else
                s->commits.push_back({path, c, 0, 0, ACTION_RENAME_PATH});
        }
    }
    if (w->nodes[node].old_mapping < 0)
        s->commits.push_back({path, c, 0, 0, ACTION_MAKE_DIR});

    std::vector<uint32_t> chain;
    for (uint32_t x = c;;) {
        if (x >= s->cluster_total || chain.size() > s->cluster_total)
            return 0;
        if (s->used_clusters[x] & (CLUSTER_USED_DIR | CLUSTER_USED_FILE)) {
            fprintf(stderr, "cluster %d used more than once\n", (int)x);
            return 0;
        }
        s->used_clusters[x] |= CLUSTER_USED_DIR;
        chain.push_back(x);
        uint32_t next = written_next(s, x);
        if (fat_chain_end(s, next))
            break;
        if ((next < 2 && x >= s->root_dir_end_cluster) || next > s->fat_eoc_value - 16)
            return 0;
        x = next;
    }
    int count = (int)chain.size();
    bool fixed_root = parent < 0 && s->fat_bits != 32;
    size_t per_cluster = 16 * s->cluster_sectors;
    size_t entries = fixed_root ? s->root_dir_sectors * 16 : chain.size() * per_cluster;
    size_t base = w->directory.size();
    w->directory.resize(base + entries);
    if (fixed_root) {
        if (vvfat_read_view(s, s->root_start_sector, reinterpret_cast<uint8_t *>(&w->directory[base]),
                            s->root_dir_sectors) < 0) {
            fprintf(stderr, "Error fetching direntries\n");
            return 0;
        }
    } else {
        for (size_t i = 0; i < chain.size(); i++)
            if (vvfat_read_view(s, cluster_sector(s, chain[i]),
                                reinterpret_cast<uint8_t *>(&w->directory[base + i * per_cluster]),
                                s->cluster_sectors) < 0) {
                fprintf(stderr, "Error fetching direntries\n");
                return 0;
            }
    }
    w->nodes[node].dir_base = (int)base;
    w->nodes[node].chain = chain;

    LongNameState ln = {};
    ln.checksum = 0x100;
    for (size_t k = 0; k < entries; k++) {
        int at = (int)(base + k);
        FatDirEntry e = w->directory[at];   // the vector grows in the recursion
        if (is_free_entry(&e) || (e.attributes != FAT_ATTR_LONG_NAME && e.name[0] == '.') ||
            is_label_entry(&e))
            continue;
        int r = parse_long_name(&ln, &e);
        if (r < 0) {
            fprintf(stderr, "Error in long name\n");
            return 0;
        }
        if (r > 0)
            continue;
        std::string name;
        if (ln.checksum == vvfat_name_checksum(&e) && ln.sequence == 1) {
            name.assign(ln.name, ln.len);
        } else {
            int err = parse_short_name(s, &e, &name);
            if (err < 0) {
                fprintf(stderr, "Error in short name (%d)\n", err);
                return 0;
            }
        }
        ln.checksum = 0x100;
        if (!host_name_ok(name)) {
            fprintf(stderr, "vvfat: refused name in %s\n", path.c_str());
            return 0;
        }
        if (path.size() + 1 + name.size() >= PATH_MAX) {
            fprintf(stderr, "Name too long: %s/%s\n", path.c_str(), name.c_str());
            return 0;
        }
        std::string child = path + "/" + name;
        if (e.attributes & FAT_ATTR_DIRECTORY) {
            uint32_t first = vvfat_entry_begin(s, &e);
            if (first == 0)
                return 0;
            int sub = walk_written_dir(s, w, first, child, node, at);
            if (sub == 0)
                return 0;
            count += sub;
        } else {
            int n = walk_written_file(s, w, e, at, child, node);
            if (n != (int)((e.size + (uint64_t)s->cluster_size - 1) / s->cluster_size))
                return 0;
            count += n;
        }
    }
    return count;
}

// Used clusters of the written volume when it is consistent, else 0.
static int vvfat_written_image_consistent(VvfatState *s, Walk *w)
{
    if (s->written_fat.empty())
        s->written_fat = s->fat;
    if (vvfat_read_view(s, s->first_sectors_count, s->written_fat.data(), s->fat_sectors) < 0) {
        fprintf(stderr, "Could not copy fat\n");
        return 0;
    }
    for (uint8_t &m : s->used_clusters)
        m &= CLUSTER_WRITTEN;
    s->commits.clear();
    for (VvfatMapping &m : s->mapping)
        if (m.first_fragment < 0)
            m.mode |= MODE_DELETED;
    uint32_t root = s->fat_bits == 32 ? 2 : 0;
    int used = walk_written_dir(s, w, root, s->root_path, -1, 0);
    if (used <= 0)
        return 0;
    // The implied chain of a fixed root counts as used; a FAT32 root is a chain like any other.
    int k = s->fat_bits == 32 ? 0 : (int)s->root_dir_end_cluster;
    for (uint32_t c = s->root_dir_end_cluster; c < s->cluster_total; c++) {
        // A free cluster the guest wrote is no reason to wait: a guest that
        // wrote a folder's cluster and then removed the folder never links
        // it again. Its sectors stay in the overlay across the write-back.
        if (written_next(s, c) != 0) {
            if (!(s->used_clusters[c] & (CLUSTER_USED_DIR | CLUSTER_USED_FILE)))
                return 0;
            k++;
        }
    }
    return k == used ? used : 0;
}

// Points every mapping under the host path from at to.
static void repoint_paths(VvfatState *s, const std::string &from, const std::string &to)
{
    for (VvfatMapping &m : s->mapping) {
        if (m.path == from)
            m.path = to;
        else if (m.path.size() > from.size() && !m.path.compare(0, from.size(), from) &&
                 m.path[from.size()] == '/')
            m.path = to + m.path.substr(from.size());
    }
}

static int vvfat_write_host_file(VvfatState *s, const VvfatCommit &c)
{
    int fd = open(c.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "Could not open %s... (%s, %d)\n", c.path.c_str(), strerror(err), err);
        return -err;
    }
    uint32_t x = c.cluster;
    for (uint32_t skip = c.offset / s->cluster_size; skip > 0; skip--)
        x = written_next(s, x);
    std::vector<uint8_t> buf(s->cluster_size);
    int ret = 0;
    for (uint64_t o = c.offset; o < c.size; o += s->cluster_size) {
        uint32_t rest = (uint32_t)std::min<uint64_t>(s->cluster_size, c.size - o);
        if (x < 2 || x >= s->cluster_total ||
            vvfat_read_view(s, cluster_sector(s, x), buf.data(), (rest + 511) / 512) < 0) {
            ret = -EIO;
            break;
        }
        vvfat_close_current_file(s);   // the cache may hold this file's old bytes
        if (pwrite(fd, buf.data(), rest, (off_t)o) != (ssize_t)rest) {
            ret = -2;
            break;
        }
        x = written_next(s, x);
    }
    if (ret == 0 && ftruncate(fd, (off_t)c.size) < 0)
        ret = -errno;
    close(fd);
    return ret;
}

// The view's mappings for the written tree: one per run of each node's chain.
static std::vector<VvfatMapping> build_mappings(VvfatState *s, const Walk &w)
{
    struct Run {
        VvfatMapping m;
        int node, seq;
    };
    std::vector<Run> runs;
    for (size_t n = 0; n < w.nodes.size(); n++) {
        const WalkNode &nd = w.nodes[n];
        int wp = nd.old_mapping >= 0 ? s->mapping[nd.old_mapping].write_protected : 0;
        bool fixed_root = n == 0 && s->fat_bits != 32;
        size_t start = 0;
        int seq = 0;
        while (start < nd.chain.size()) {
            size_t end = start + 1;
            while (end < nd.chain.size() && nd.chain[end] == nd.chain[end - 1] + 1)
                end++;
            VvfatMapping m = {};
            m.begin = nd.chain[start];
            m.end = nd.chain[end - 1] + 1;
            m.dir_index = nd.dir_index;
            m.path = nd.path;
            m.mode = nd.dir ? MODE_DIRECTORY : MODE_NORMAL;
            m.write_protected = wp;
            if (nd.dir)
                m.first_dir_index = nd.dir_base + (int)(start * 16 * s->cluster_sectors);
            else
                m.file_offset = (uint32_t)(start * s->cluster_size);
            if (fixed_root)
                m.end = s->root_dir_end_cluster, end = nd.chain.size();
            runs.push_back({m, (int)n, seq++});
            start = end;
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.m.begin < b.m.begin; });
    std::vector<int> first_of(w.nodes.size(), -1);
    for (size_t i = 0; i < runs.size(); i++)
        if (runs[i].seq == 0)
            first_of[runs[i].node] = (int)i;
    std::vector<VvfatMapping> out;
    for (Run &r : runs) {
        r.m.first_fragment = r.seq == 0 ? -1 : first_of[r.node];
        int parent = w.nodes[r.node].parent;
        r.m.parent_index = parent < 0 ? -1 : first_of[parent];
        out.push_back(std::move(r.m));
    }
    return out;
}

// Applies the differences the walk found; 0, or the failing step's code after
// its message. A failure leaves the overlay as it is, so the guest keeps
// seeing its writes and the next write tries again.
static int vvfat_apply_changes(VvfatState *s, Walk &w)
{
    std::set<std::string> live;
    for (const WalkNode &n : w.nodes)
        live.insert(n.path);
    std::vector<std::string> gone_files, gone_dirs;
    bool deleted = false;
    for (size_t i = 1; i < s->mapping.size(); i++)
        deleted |= s->mapping[i].first_fragment < 0 && (s->mapping[i].mode & MODE_DELETED);
    if (s->commits.empty() && !deleted && w.truncations.empty())
        return 0;
    vvfat_close_current_file(s);

    // Renames go through a temporary name each, so that swapped or chained
    // names never overwrite a file that still has to move.
    std::vector<std::pair<std::string, std::string>> moved;   // temporary, final
    for (const VvfatCommit &c : s->commits) {
        if (c.action != ACTION_RENAME_PATH)
            continue;
        int mi = vvfat_find_mapping(s, c.cluster);
        std::string old = s->mapping[mi].path;
        std::string tmp = s->root_path + "/.vexa-rename-" + std::to_string(getpid()) + "-" +
                          std::to_string(moved.size());
        if (rename(old.c_str(), tmp.c_str()) < 0) {
            fprintf(stderr, "Error handling renames (%d)\n", -2);
            return -2;
        }
        repoint_paths(s, old, tmp);
        moved.push_back({tmp, c.path});
    }
    for (auto &[tmp, final_path] : moved) {
        if (rename(tmp.c_str(), final_path.c_str()) < 0) {
            fprintf(stderr, "Error handling renames (%d)\n", -2);
            return -2;
        }
        repoint_paths(s, tmp, final_path);
    }
    for (const VvfatCommit &c : s->commits) {
        if (c.action != ACTION_MAKE_DIR || c.cluster == 0 || c.path == s->root_path)
            continue;
        struct stat st;
        if (mkdir(c.path.c_str(), 0777) < 0 &&
            !(errno == EEXIST && stat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            fprintf(stderr, "Error handling renames (%d)\n", -5);
            return -5;
        }
    }

    for (const VvfatCommit &c : s->commits) {
        if (c.action != ACTION_WRITEOUT && c.action != ACTION_CREATE_FILE)
            continue;
        if (vvfat_write_host_file(s, c) < 0) {
            int code = c.action == ACTION_WRITEOUT ? -3 : -7;
            fprintf(stderr, "Error handling commits (%d)\n", code);
            return code;
        }
    }

    // Exactly the files and folders the walk did not find again, unless the
    // guest has put something else under the same name.
    for (size_t i = 1; i < s->mapping.size(); i++) {
        const VvfatMapping &m = s->mapping[i];
        if (m.first_fragment >= 0 || !(m.mode & MODE_DELETED) || live.count(m.path))
            continue;
        if (!(m.mode & MODE_DIRECTORY) && w.empty_files.count(m.path)) {
            w.truncations.push_back({m.path, 0});   // emptied, not removed
            continue;
        }
        (m.mode & MODE_DIRECTORY ? gone_dirs : gone_files).push_back(m.path);
    }
    for (auto &[path, size] : w.truncations)
        if (truncate(path.c_str(), (off_t)size) < 0) {
            fprintf(stderr, "Error handling commits (%d)\n", -3);
            return -3;
        }
    for (const std::string &p : gone_files)
        if (unlink(p.c_str()) < 0 && errno != ENOENT) {
            fprintf(stderr, "Error deleting\n");
            return -1;
        }
    std::sort(gone_dirs.begin(), gone_dirs.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &p : gone_dirs)
        if (rmdir(p.c_str()) < 0 && errno != ENOENT) {
            if (errno == ENOTEMPTY || errno == EEXIST) {
                fprintf(stderr, "vvfat: %s holds files the guest did not see; left in place\n", p.c_str());
                continue;
            }
            fprintf(stderr, "Error deleting\n");
            return -1;
        }

    // Written but free clusters may be data whose FAT entries are still to
    // come: they survive the emptying of the overlay, marked as before.
    std::vector<uint32_t> pending;
    std::vector<uint8_t> kept;
    auto keep = [&](uint32_t c) {
        pending.push_back(c);
        kept.resize(kept.size() + s->cluster_size);
        return vvfat_read_view(s, cluster_sector(s, c), &kept[kept.size() - s->cluster_size],
                               s->cluster_sectors);
    };
    for (uint32_t c = s->root_dir_end_cluster; c < s->cluster_total; c++)
        if (written_next(s, c) == 0 && (s->used_clusters[c] & CLUSTER_WRITTEN) && keep(c) < 0) {
            fprintf(stderr, "Fatal: error while committing (%d)\n", -EIO);
            return -EIO;
        }
    // So may bytes a file's written clusters hold past its size: the guest
    // may write the data before the entry that makes the file longer, and
    // the host file has only the bytes up to the size.
    for (const WalkNode &n : w.nodes) {
        if (n.dir)
            continue;
        uint64_t size = w.directory[n.dir_index].size;
        for (size_t pos = 0; pos < n.chain.size(); pos++) {
            uint32_t c = n.chain[pos];
            uint64_t start = (uint64_t)pos * s->cluster_size;
            if (!(s->used_clusters[c] & CLUSTER_WRITTEN) || start + s->cluster_size <= size)
                continue;
            if (keep(c) < 0) {
                fprintf(stderr, "Fatal: error while committing (%d)\n", -EIO);
                return -EIO;
            }
            const uint8_t *data = &kept[kept.size() - s->cluster_size];
            size_t from = size > start ? (size_t)(size - start) : 0;
            bool beyond = false;
            for (size_t i = from; i < s->cluster_size && !beyond; i++)
                beyond = data[i] != 0;
            if (!beyond) {   // nothing past the end: the host file has it all
                pending.pop_back();
                kept.resize(kept.size() - s->cluster_size);
            }
        }
    }
    s->fat = s->written_fat;
    s->mapping = build_mappings(s, w);
    s->directory = std::move(w.directory);
    s->commits.clear();
    if (s->overlay->format->empty_image(s->overlay) < 0)
        fprintf(stderr, "vvfat: could not empty the overlay\n");
    std::fill(s->used_clusters.begin(), s->used_clusters.end(), 0);
    for (size_t i = 0; i < pending.size(); i++) {
        s->overlay->format->write(s->overlay, cluster_sector(s, pending[i]), &kept[i * s->cluster_size],
                                  s->cluster_sectors);
        s->used_clusters[pending[i]] = CLUSTER_WRITTEN;
    }
    vvfat_close_current_file(s);
    return 0;
}

static int check_and_apply(VvfatState *s)
{
    vvfat_close_current_file(s);
    Walk w;
    if (!vvfat_written_image_consistent(s, &w)) {
        s->commits.clear();
        for (VvfatMapping &m : s->mapping)
            m.mode &= ~MODE_DELETED;
        vvfat_close_current_file(s);
        return -1;
    }
    int ret = vvfat_apply_changes(s, w);
    for (VvfatMapping &m : s->mapping)
        m.mode &= ~MODE_DELETED;
    vvfat_close_current_file(s);
    return ret;
}

// Refuses a directory sector whose long names hold characters beyond 8 bits,
// or that changes the entry of a read-only file; 0 or -EPERM.
static int check_dir_sector(VvfatState *s, const uint8_t *buf, int64_t stored)
{
    for (int j = 0; j < 16; j++) {
        const FatDirEntry *e = reinterpret_cast<const FatDirEntry *>(buf + 32 * j);
        if (is_free_entry(e))
            continue;
        const uint8_t *b = buf + 32 * j;
        if (e->attributes == FAT_ATTR_LONG_NAME) {
            for (int k = 0; k < 13; k++) {
                uint8_t hi = b[long_name_pos[k] + 1];
                if (hi != 0 && !(hi == 0xff && (b[0] & 0x40))) {
                    fprintf(stderr, "Warning: non-ASCII filename\n");
                    return -EPERM;
                }
            }
            continue;
        }
        if (is_label_entry(e) || !(e->attributes & FAT_ATTR_READ_ONLY))
            continue;
        size_t at = (size_t)stored + j;
        if (at < s->directory.size() && memcmp(e, &s->directory[at], sizeof(*e))) {
            fprintf(stderr, "Warning: tried to write to write-protected file\n");
            return -EPERM;
        }
    }
    return 0;
}

int vvfat_write_sectors(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    VvfatState *s = static_cast<VvfatState *>(bs->format_state);
    vvfat_close_current_file(s);
    if (!s->overlay)
        return -EACCES;
    for (int k = 0; k < n; k++) {
        int64_t sec = sector + k;
        const uint8_t *data = buf + (size_t)k * SECTOR_SIZE;
        if (sec < s->first_sectors_count)
            return -EPERM;   // the partition table and the boot sector stay as built
        if (sec < s->root_start_sector || sec >= s->total_sectors)
            continue;
        int64_t stored;
        if (sec < s->root_start_sector + s->root_dir_sectors) {
            stored = (sec - s->root_start_sector) * 16;
        } else {
            uint32_t c = (uint32_t)((sec - s->data_start_sector) / s->cluster_sectors);
            uint32_t in = (uint32_t)((sec - s->data_start_sector) % s->cluster_sectors);
            int mi = vvfat_find_mapping(s, c);
            if (mi < 0)
                continue;
            const VvfatMapping &m = s->mapping[mi];
            if (m.write_protected) {
                fprintf(stderr, "Tried to write to write-protected file %s\n", m.path.c_str());
                return -EPERM;
            }
            if (!(m.mode & MODE_DIRECTORY))
                continue;
            stored = m.first_dir_index + (int64_t)(c - m.begin) * 16 * s->cluster_sectors + in * 16;
        }
        if (check_dir_sector(s, data, stored) < 0)
            return -EPERM;
    }
    int ret = s->overlay->format->write(s->overlay, sector, buf, n);
    if (ret < 0) {
        fprintf(stderr, "Error writing to vcow backend\n");
        return ret;
    }
    for (int k = 0; k < n; k++) {
        int64_t sec = sector + k;
        if (sec < s->root_start_sector || sec >= s->total_sectors)
            continue;
        uint32_t c = sec < s->root_start_sector + s->root_dir_sectors
                         ? 0
                         : (uint32_t)((sec - s->data_start_sector) / s->cluster_sectors);
        if (c < s->used_clusters.size())
            s->used_clusters[c] |= CLUSTER_WRITTEN;
    }
    check_and_apply(s);
    return 0;
}

// The commit target: every sector written into it runs the check and the write-back.
static VvfatState *target_state(BlockDevice *bs)
{
    return *static_cast<VvfatState **>(bs->format_state);
}

static int vvfat_write_target_write(BlockDevice *bs, int64_t, const uint8_t *, int)
{
    VvfatState *s = target_state(bs);
    return check_and_apply(s) < 0 ? -EIO : 0;
}

static void vvfat_write_target_close(BlockDevice *bs)
{
    VvfatState *s = target_state(bs);
    if (s->overlay) {
        bdrv_destroy_device(s->overlay);
        s->overlay = nullptr;
        unlink(s->overlay_file_name);
    }
}

static BlockFormat vvfat_write_target = {
    .name = "vvfat_write_target",
    .write = vvfat_write_target_write,
    .close = vvfat_write_target_close,
};

int vvfat_enable_writes(VvfatState *s)
{
    s->used_clusters.assign(s->total_sectors / s->cluster_sectors + 4, 0);
    s->commits.clear();
    if (bdrv_temp_file_name(s->overlay_file_name, sizeof(s->overlay_file_name)) < 0)
        return -1;
    BlockFormat *vcow = bdrv_format_by_name("vcow");
    if (!vcow) {
        unlink(s->overlay_file_name);
        return -1;
    }
    CreationOption *opts = creation_options_parse("", vcow->creation_options, nullptr);
    int ret = opts ? 0 : -1;
    if (opts) {
        creation_option_set_number(opts, "size", (uint64_t)s->total_sectors * SECTOR_SIZE);
        creation_option_set(opts, "backing_file", "fat:");
        ret = bdrv_create_image(vcow, s->overlay_file_name, opts);
        creation_options_free(opts);
    }
    if (ret < 0) {
        unlink(s->overlay_file_name);
        return -1;
    }
    s->overlay = bdrv_new_device("");
    // A scratch file that goes with the device: no reason to wait for the disk on each write.
    if (bdrv_open(s->overlay, s->overlay_file_name, BLK_OPEN_WRITE_BACK) < 0) {
        bdrv_destroy_device(s->overlay);
        s->overlay = nullptr;
        unlink(s->overlay_file_name);
        return -1;
    }
    // The process never closes named drives: the name goes now, as the
    // snapshot overlay's does, and the open descriptor keeps the data.
    unlink(s->overlay_file_name);
    BlockDevice *target = bdrv_new_device("");
    target->format = &vvfat_write_target;
    VvfatState **holder = static_cast<VvfatState **>(mem_alloc(sizeof(VvfatState *)));
    *holder = s;
    target->format_state = holder;
    target->sector_count = s->total_sectors;   // the commit writes every sector of the view
    s->bdev->backing = target;
    return 0;
}

void vvfat_disable_writes(VvfatState *s)
{
    BlockDevice *bs = s->bdev;
    if (bs && bs->backing && bs->backing->format == &vvfat_write_target) {
        bdrv_destroy_device(bs->backing);
        bs->backing = nullptr;
    }
    if (s->overlay) {
        bdrv_destroy_device(s->overlay);
        s->overlay = nullptr;
        unlink(s->overlay_file_name);
    }
}
