// Block devices: the format registry, the device list, open (probing, the
// snapshot overlay, backing images), close, commit and encryption keys.
#include "block/block.h"
#include "block/block_io.h"
#include "runtime/option_string.h"
#include "runtime/registry.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Keeps two global linked lists, the registered formats and the named devices, and runs a device
// through open, commit and close. Formats must be registered before an open, since probing and
// lookup by name walk format_list. open_image does the work for each open: it picks a format, lets
// it open the file, then calls itself for the backing image that the format reported, so a chain
// of devices hangs off bs->backing. bdrv_close_image takes the chain down again, and changes of
// medium are reported through the device's callback.
static BlockFormat *format_list;
static BlockDevice *device_list;

void bdrv_register_format(BlockFormat *fmt)
{
    // A format may supply only the synchronous or only the submit functions; the emulated pair
    // fills the gap, so callers can use both kinds on a registered format.
    if (!fmt->submit_read) {
        fmt->submit_read = emulated_submit_read;
        fmt->submit_write = emulated_submit_write;
    } else if (!fmt->read) {
        fmt->read = emulated_sync_read;
        fmt->write = emulated_sync_write;
    }
    // New formats go to the front, so the latest registration is found first and wins ties between
    // equal probe scores.
    fmt->next = format_list;
    format_list = fmt;
}

void bdrv_formats_init(void)
{
    init_registry_run(INIT_BLOCK_FORMATS);
}

BlockFormat *bdrv_format_by_name(const char *name)
{
    for (BlockFormat *f = format_list; f; f = f->next)
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}

void bdrv_for_each_format(void (*fn)(void *opaque, const char *name), void *opaque)
{
    for (BlockFormat *f = format_list; f; f = f->next)
        fn(opaque, f->name);
}

BlockFormat *bdrv_first_format(void)
{
    return format_list;
}

static bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int bdrv_is_host_drive_name(const char *name)
{
    if (is_letter(name[0]) && name[1] == ':' && name[2] == '\0')
        return 1;
    return !strncmp(name, "\\\\.\\", 4) || !strncmp(name, "//./", 4);
}

int bdrv_path_is_absolute(const char *name)
{
    if (name[0] == '/' || name[0] == '\\')
        return 1;
    const char *colon = strchr(name, ':');
    return colon && (colon[1] == '/' || colon[1] == '\\');
}

BlockFormat *bdrv_find_protocol(const char *filename)
{
    // A drive letter would otherwise be read as a protocol: "c:\disk.img" would look for one
    // called "c". Names without a colon are raw too, while an unknown prefix gives null.
    if (bdrv_is_host_drive_name(filename) || (is_letter(filename[0]) && filename[1] == ':'))
        return bdrv_format_by_name("raw");
    const char *colon = strchr(filename, ':');
    if (!colon)
        return bdrv_format_by_name("raw");
    char prefix[128];
    int len = (int)(colon - filename);
    if (len > (int)sizeof(prefix) - 1)
        len = sizeof(prefix) - 1;
    memcpy(prefix, filename, len);
    prefix[len] = '\0';
    for (BlockFormat *f = format_list; f; f = f->next)
        if (f->protocol && !strcmp(f->protocol, prefix))
            return f;
    return nullptr;
}

BlockDevice *bdrv_new_device(const char *name)
{
    BlockDevice *bs = mem_new_zeroed<BlockDevice>();
    text_copy_bounded(bs->name, sizeof(bs->name), name ? name : "");
    // Only named devices enter the list, at its tail, so walks see them in creation order. Unnamed
    // ones, such as backing images and probes, belong to whoever created them.
    if (bs->name[0]) {
        BlockDevice **p = &device_list;
        while (*p)
            p = &(*p)->next;
        *p = bs;
    }
    return bs;
}

BlockDevice *bdrv_find_device(const char *name)
{
    for (BlockDevice *bs = device_list; bs; bs = bs->next)
        if (!strcmp(bs->name, name))
            return bs;
    return nullptr;
}

void bdrv_for_each_device(void (*fn)(void *opaque, BlockDevice *bs), void *opaque)
{
    for (BlockDevice *bs = device_list; bs; bs = bs->next)
        fn(opaque, bs);
}

BlockDevice *bdrv_first_device(void)
{
    return device_list;
}

const char *bdrv_device_name(BlockDevice *bs)
{
    return bs->name;
}

static void device_unlink(BlockDevice *bs)
{
    for (BlockDevice **p = &device_list; *p; p = &(*p)->next) {
        if (*p == bs) {
            *p = bs->next;
            bs->next = nullptr;
            return;
        }
    }
}

void bdrv_destroy_device(BlockDevice *bs)
{
    if (!bs)
        return;
    // Unlinking does nothing for an unnamed device, and closing does nothing for one without an
    // open image, so any device state can be destroyed.
    device_unlink(bs);
    bdrv_close_image(bs);
    mem_free(bs);
}

int bdrv_combine_path(char *dest, int size, const char *base, const char *relative)
{
    if (size <= 0)
        return -EINVAL;
    if (bdrv_path_is_absolute(relative)) {
        text_copy_bounded(dest, size, relative);
        return (int)strlen(relative) < size ? 0 : -EINVAL;
    }
    // Keeps base up to its last slash or protocol colon, whichever is later, and appends relative.
    // "/img/a.vcow2" with "b.raw" gives "/img/b.raw"; "fat:/d/a" with "b" gives "fat:/d/b".
    const char *p = strchr(base, ':');
    p = p ? p + 1 : base;
    const char *s = strrchr(base, '/');
    const char *b = strrchr(base, '\\');
    if (!s || (b && b > s))
        s = b;
    s = s ? s + 1 : base;
    const char *end = p > s ? p : s;
    int len = (int)(end - base);
    int fits = len <= size - 1;
    if (!fits)
        len = size - 1;
    memcpy(dest, base, len);
    dest[len] = '\0';
    text_append_bounded(dest, size, relative);
    // A result that does not fit is still terminated, but reported as -EINVAL so that a cut name
    // is not opened.
    return fits && (size_t)len + strlen(relative) < (size_t)size ? 0 : -EINVAL;
}

int bdrv_temp_file_name(char *out, int size)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = P_tmpdir;
    int n = snprintf(out, size, "%s/vexXXXXXX", dir);
    if (n < 0 || n >= size)
        return -EINVAL;
    // mkstemp creates the file as well as the name, so the caller has to unlink it, also when a
    // later step fails.
    int fd = mkstemp(out);   // mode 0600
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

static int64_t device_length_sectors(BlockDevice *bs)
{
    if (bs->format && bs->format->length) {
        int64_t len = bs->format->length(bs);
        // A failed length query counts as an empty image.
        return len < 0 ? 0 : len / SECTOR_SIZE;
    }
    return bs->sector_count;
}

// Builds the temporary vcow2 overlay whose backing image is filename; its
// name goes into tmp.
static int make_snapshot_overlay(const char *filename, BlockFormat *fmt, char *tmp, int tmp_size)
{
    // The image is opened once just to learn its size and whether its format is a protocol, then
    // closed before the overlay is created.
    BlockDevice *probe = bdrv_new_device("");
    int ret = bdrv_open_image(probe, filename, 0, fmt);
    if (ret < 0) {
        bdrv_destroy_device(probe);
        return ret;
    }
    int64_t sectors = device_length_sectors(probe);
    bool is_protocol = probe->format->protocol != nullptr;
    bdrv_destroy_device(probe);

    char backing[PATH_MAX];
    if (is_protocol) {
        text_copy_bounded(backing, sizeof(backing), filename);
        if (strlen(filename) >= sizeof(backing))
            return -EINVAL;
    } else if (!realpath(filename, backing)) {
        // The overlay lives in the temporary directory, and a relative backing name would be
        // resolved against that, so the full path is stored. Protocol names are kept as given.
        return -errno;
    }
    if (strlen(backing) > BLOCK_BACKING_NAME_MAX)
        return -EINVAL;

    BlockFormat *overlay = bdrv_format_by_name("vcow2");
    if (!overlay || !overlay->create)
        return BLK_ENOTSUP;
    ret = bdrv_temp_file_name(tmp, tmp_size);
    if (ret < 0)
        return ret;
    CreationOption *opts = creation_options_parse("", overlay->creation_options, nullptr);
    if (!opts) {
        unlink(tmp);
        return -EINVAL;
    }
    creation_option_set_number(opts, "size", (uint64_t)sectors * SECTOR_SIZE);
    creation_option_set(opts, "backing_file", backing);
    // Recorded only when the caller named a format; otherwise the backing image is probed when the
    // overlay opens it.
    if (fmt)
        creation_option_set(opts, "backing_fmt", fmt->name);
    ret = overlay->create(tmp, opts);
    creation_options_free(opts);
    if (ret < 0)
        unlink(tmp);
    return ret;
}

// Format of an image opened without a named format: the device probes first
// (no read), then the contents; plain names without a match stay raw.
static int probe_format(BlockDevice *bs, const char *filename, BlockFormat **out, int *by_content)
{
    *by_content = 0;
    BlockFormat *best = nullptr;
    int best_score = 0;
    for (BlockFormat *f = format_list; f; f = f->next) {
        if (!f->probe_device)
            continue;
        int score = f->probe_device(filename);
        // Only a score above zero and above the best so far counts, so the first format in the
        // list wins a tie.
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    if (best) {
        *out = best;
        return 0;
    }
    BlockFormat *proto = bdrv_find_protocol(filename);
    // vvfat is chosen by its prefix alone, before the step that reads sectors from the file.
    if (proto && !strcmp(proto->name, "vvfat")) {
        *out = proto;
        return 0;
    }
    BlockDevice *file = nullptr;
    uint8_t buf[4 * SECTOR_SIZE];
    if (bdrv_open_protocol_file(&file, filename, 0) < 0)
        return -ENOENT;
    int ret = bdrv_read_sectors(file, 0, buf, 4);
    bdrv_destroy_device(file);
    if (ret < 0)
        return -ENOENT;
    // No device probe matched on the way here, so best is still null and the scores start from
    // zero. If no content probe matches either, the protocol's format is used.
    for (BlockFormat *f = format_list; f; f = f->next) {
        if (!f->probe)
            continue;
        int score = f->probe(buf, sizeof(buf), filename);
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    *out = best ? best : proto;
    *by_content = 1;
    return 0;
}

// The images a backing chain opened so far, top first, by their full names.
struct BackingChain {
    const BackingChain *child;   // the image that named this one; null at the top
    char path[PATH_MAX];         // empty when the name has no file behind it
    int depth;                   // 0 at the top
};

static int open_image(BlockDevice *bs, const char *filename, int flags, BlockFormat *fmt,
                      const BackingChain *child, bool as_backing);

// A backing name read from an image is a file name: a protocol prefix or a
// protocol format would let an image open host folders or sockets.
static int backing_name_refused(const char *image, const char *name, BlockFormat *fmt)
{
    BlockFormat *raw = bdrv_format_by_name("raw");
    if (bdrv_find_protocol(name) != raw || (fmt && fmt->protocol)) {
        fprintf(stderr, "vexa: %s: backing file '%s' is not a file name\n", image, name);
        return -EINVAL;
    }
    return 0;
}

int bdrv_open_image(BlockDevice *bs, const char *filename, int flags, BlockFormat *fmt)
{
    return open_image(bs, filename, flags, fmt, nullptr, false);
}

// as_backing: the image is opened read-only, as a file, below child.
static int open_image(BlockDevice *bs, const char *filename, int flags, BlockFormat *fmt,
                      const BackingChain *child, bool as_backing)
{
    // The same device may be opened again, as commit does with a backing image, so state left from
    // the previous image is cleared first.
    bs->read_only = 0;
    bs->temporary = 0;
    bs->encrypted = 0;
    bs->key_valid = 0;
    bs->probed_raw = 0;
    bs->buffer_alignment = SECTOR_SIZE;
    // Names a format recorded for the previous image must not give this one a backing file.
    bs->backing_file_name[0] = '\0';
    bs->backing_format[0] = '\0';
    if (strlen(filename) >= sizeof(bs->file_name))
        return -EINVAL;

    char tmp[BLOCK_FILE_NAME_SIZE];
    if (flags & BLK_OPEN_SNAPSHOT) {
        int ret = make_snapshot_overlay(filename, fmt, tmp, sizeof(tmp));
        if (ret < 0)
            return ret;
        bs->temporary = 1;
        // From here on the overlay is the image being opened: its format is known, so probing is
        // skipped, and the original file is reached as its backing image.
        filename = tmp;
        fmt = bdrv_format_by_name("vcow2");
    }
    text_copy_bounded(bs->file_name, sizeof(bs->file_name), filename);

    int by_content = 0;
    if (flags & BLK_OPEN_PROTOCOL) {
        // A protocol open ignores the fmt argument and goes by the name's prefix alone.
        fmt = bdrv_find_protocol(filename);
    } else if (!fmt) {
        if (probe_format(bs, filename, &fmt, &by_content) < 0) {
            if (bs->temporary)
                unlink(bs->file_name);
            return -ENOENT;
        }
    }
    if (!fmt) {
        if (bs->temporary)
            unlink(bs->file_name);
        return -ENOENT;
    }

    bs->format = fmt;
    // The state must exist before the format's open runs, and it is freed again if that open
    // fails.
    bs->format_state = fmt->state_size > 0 ? mem_alloc_zeroed(fmt->state_size) : nullptr;
    // Set only when raw was the result of looking at the contents, not when the caller asked for
    // raw or a device probe chose it.
    bs->probed_raw = by_content && !strcmp(fmt->name, "raw");

    int open_flags;
    if (flags & BLK_OPEN_PROTOCOL)
        open_flags = flags & ~(BLK_OPEN_PROTOCOL | BLK_OPEN_SNAPSHOT);
    else if (as_backing)
        open_flags = flags & BLK_OPEN_CACHE_MASK;   // only commit writes into it, reopened
    else
        open_flags = BLK_OPEN_RW | (flags & BLK_OPEN_CACHE_MASK);
    if (as_backing)
        bs->read_only = 1;
    int ret = fmt->open(bs, filename, open_flags);
    // An image that may not be written is tried again without write access. Protocol opens report
    // the error instead, and backing images did not ask for write access to begin with.
    if ((ret == -EPERM || ret == -EACCES) && !(flags & BLK_OPEN_PROTOCOL) && !as_backing) {
        ret = fmt->open(bs, filename, open_flags & ~BLK_OPEN_RW);
        bs->read_only = 1;
    }
    // Clearing format marks the device as closed, so a later bdrv_close_image on it returns at
    // once.
    if (ret < 0) {
        mem_free(bs->format_state);
        bs->format_state = nullptr;
        bs->format = nullptr;
        bs->probed_raw = 0;
        if (bs->temporary)
            unlink(bs->file_name);
        return ret;
    }
    // Named drives are never closed before the process ends: the overlay's
    // name goes now, its open descriptor keeps the data until then.
    if (bs->temporary)
        unlink(bs->file_name);
    // A format without a length function, or one whose query fails, leaves sector_count as it is.
    if (fmt->length) {
        int64_t len = fmt->length(bs);
        if (len >= 0)
            bs->sector_count = len / SECTOR_SIZE;
    }

    if (bs->backing_file_name[0]) {
        char backing_name[BLOCK_BACKING_NAME_MAX + 1];
        ret = bdrv_combine_path(backing_name, sizeof(backing_name), filename,
                                bs->backing_file_name);
        BlockFormat *backing_fmt = nullptr;
        if (ret == 0 && bs->backing_format[0]) {
            backing_fmt = bdrv_format_by_name(bs->backing_format);
            if (!backing_fmt)
                ret = -ENOENT;
        }
        // The overlay of snapshot mode is ours and may name a protocol.
        if (ret == 0 && !bs->temporary)
            ret = backing_name_refused(filename, backing_name, backing_fmt);
        // This record lives on the stack and links to the caller's, which stays valid because the
        // backing image is opened inside this call.
        BackingChain here = {child, "", child ? child->depth + 1 : 0};
        if (ret == 0 && !realpath(filename, here.path))
            here.path[0] = '\0';
        // The top image has depth 0, so with a limit of N a chain holds at most N images, the top
        // one included.
        if (ret == 0 && here.depth + 1 >= BLOCK_BACKING_DEPTH_MAX) {
            fprintf(stderr, "vexa: %s: backing files nest deeper than %d\n", filename,
                    BLOCK_BACKING_DEPTH_MAX);
            ret = -EINVAL;
        }
        char next[PATH_MAX];
        if (ret == 0 && realpath(backing_name, next)) {
            // Full paths are compared against each image opened above, so a loop is caught even
            // when the same file is reached by another spelling or a symbolic link.
            for (const BackingChain *c = &here; c; c = c->child)
                if (c->path[0] && !strcmp(c->path, next)) {
                    fprintf(stderr, "vexa: %s: backing file '%s' loops back to '%s'\n", filename,
                            backing_name, c->path);
                    ret = -EINVAL;
                    break;
                }
        }
        if (ret == 0) {
            // Attached before it is opened, so on failure bdrv_close_image below frees it along
            // with this image.
            bs->backing = bdrv_new_device("");
            ret = open_image(bs->backing, backing_name, open_flags, backing_fmt, &here, true);
        }
        if (ret < 0) {
            bdrv_close_image(bs);
            return ret;
        }
    }

    // The open succeeds while a key is missing, but no medium change is announced yet.
    if (bs->backing && bs->backing->encrypted && !bs->backing->key_valid)
        return 0;
    if (!bs->encrypted || bs->key_valid) {
        bs->medium_changed = 1;
        if (bs->change_callback)
            bs->change_callback(bs->change_opaque);
    }
    return 0;
}

int bdrv_open(BlockDevice *bs, const char *filename, int flags)
{
    return bdrv_open_image(bs, filename, flags, nullptr);
}

int bdrv_open_protocol_file(BlockDevice **out, const char *filename, int flags)
{
    // On success the caller owns the device and must destroy it; on failure it is destroyed here
    // and *out is null.
    BlockDevice *bs = bdrv_new_device("");
    int ret = bdrv_open_image(bs, filename, flags | BLK_OPEN_PROTOCOL, nullptr);
    if (ret < 0) {
        bdrv_destroy_device(bs);
        *out = nullptr;
        return ret;
    }
    bs->growable = 1;
    *out = bs;
    return 0;
}

void bdrv_close_image(BlockDevice *bs)
{
    // Closing an already closed device does nothing, and its callback is not called again.
    if (!bs->format)
        return;
    if (bs->backing) {
        bdrv_destroy_device(bs->backing);
        bs->backing = nullptr;
    }
    if (bs->format->close)
        bs->format->close(bs);
    mem_free(bs->format_state);
    if (bs->temporary)
        unlink(bs->file_name);
    bs->format_state = nullptr;
    bs->format = nullptr;
    bs->probed_raw = 0;
    // Removing an image is a medium change too, so the callback runs after format is null and can
    // see that the drive is empty.
    bs->medium_changed = 1;
    if (bs->change_callback)
        bs->change_callback(bs->change_opaque);
}

int bdrv_create_image(BlockFormat *fmt, const char *filename, CreationOption *options)
{
    if (!fmt->create)
        return BLK_ENOTSUP;
    return fmt->create(filename, options);
}

int bdrv_check_image(BlockDevice *bs)
{
    if (!bs->format)
        return -ENODEV;
    if (!bs->format->check)
        return BLK_ENOTSUP;
    return bs->format->check(bs);
}

static int copy_into_backing(BlockDevice *bs);

int bdrv_commit_backing(BlockDevice *bs)
{
    BlockFormat *f = bs->format;
    if (!f)
        return -ENODEV;
    if (bs->read_only)
        return -EACCES;
    if (!bs->backing)
        return BLK_ENOTSUP;
    // A backing image opened from its name is read-only: read-write for the
    // copy only. One that its overlay made itself (vvfat's write-back) takes
    // the copy as it is.
    BlockDevice *b = bs->backing;
    if (!b->read_only)
        return copy_into_backing(bs);
    if (b->encrypted)
        return -EACCES;   // a reopen would lose its key
    char name[BLOCK_FILE_NAME_SIZE];
    // The name is copied out because the reopen writes b->file_name, which must not be its own
    // source.
    text_copy_bounded(name, sizeof(name), b->file_name);
    BlockFormat *bf = b->format;
    bdrv_close_image(b);
    int ret = bdrv_open_image(b, name, 0, bf);
    // The reopen may succeed by falling back to read-only; nothing is copied then, and the commit
    // fails with -EACCES.
    if (ret == 0 && !b->read_only)
        ret = copy_into_backing(bs);
    else if (ret == 0)
        ret = -EACCES;
    // The backing image goes back to read-only whether or not the copy worked, and a copy error is
    // still returned below.
    bdrv_close_image(b);
    int again = open_image(b, name, 0, bf, nullptr, true);
    if (again < 0) {
        // The image cannot go on without it.
        bdrv_destroy_device(b);
        bs->backing = nullptr;
        bdrv_close_image(bs);
        return again;
    }
    return ret;
}

static int copy_into_backing(BlockDevice *bs)
{
    BlockFormat *f = bs->format;
    // The length comes from the overlay, not from the backing image, and a negative one leaves
    // nothing to copy.
    int64_t len = f->length ? f->length(bs) : bs->sector_count * SECTOR_SIZE;
    int64_t total = len < 0 ? 0 : len / SECTOR_SIZE;
    uint8_t sector[SECTOR_SIZE];
    for (int64_t s = 0; s < total;) {
        // Each step covers at most 65536 sectors, so the count fits an int: a total of 100000 is
        // asked for as 65536, then 34464.
        int limit = total - s < 65536 ? (int)(total - s) : 65536;
        int run = 0;
        // A format that cannot tell which sectors it holds is treated as holding all of them.
        int allocated = f->allocated_range ? f->allocated_range(bs, s, limit, &run) : 1;
        if (!f->allocated_range)
            run = limit;
        if (run <= 0)
            run = 1;   // a format that reports no progress must not stall us
        // Runs that the overlay does not hold are skipped, since their data already comes from the
        // backing image.
        if (allocated) {
            for (int i = 0; i < run; i++) {
                if (bdrv_read_sectors(bs, s + i, sector, 1) < 0 ||
                    bdrv_write_sectors(bs->backing, s + i, sector, 1) < 0)
                    return -EIO;
            }
        }
        s += run;
    }
    // Reached only after every copy succeeded. An error returns earlier, so the overlay keeps its
    // data and the commit can be repeated.
    if (f->empty_image)
        return f->empty_image(bs);
    return 0;
}

void bdrv_on_change(BlockDevice *bs, BlockChangeFn *cb, void *opaque)
{
    bs->change_callback = cb;
    bs->change_opaque = opaque;
}

int bdrv_read_only(BlockDevice *bs)
{
    return bs->read_only;
}

int bdrv_encrypted(BlockDevice *bs)
{
    // An unencrypted overlay counts as encrypted when the image directly below it is.
    if (bs->backing && bs->backing->encrypted)
        return 1;
    return bs->encrypted;
}

int bdrv_needs_key(BlockDevice *bs)
{
    if (bs->backing && bs->backing->encrypted && !bs->backing->key_valid)
        return 1;
    return bs->encrypted && !bs->key_valid;
}

const char *bdrv_encrypted_file_name(BlockDevice *bs)
{
    // The backing image comes first, in the same order in which bdrv_apply_key uses the key.
    if (bs->backing && bs->backing->encrypted)
        return bs->backing_file_name;
    if (bs->encrypted)
        return bs->file_name;
    return nullptr;
}

int bdrv_apply_key(BlockDevice *bs, const char *key)
{
    if (bs->backing && bs->backing->encrypted) {
        // The same key goes to the backing image first. If that fails, this image is left
        // untouched; if this image is not encrypted itself, the work is done.
        int ret = bdrv_apply_key(bs->backing, key);
        if (ret < 0)
            return ret;
        if (!bs->encrypted)
            return 0;
    }
    if (!bs->encrypted || !bs->format || !bs->format->set_key)
        return -EPERM;
    int ret = bs->format->set_key(bs, key);
    if (ret < 0) {
        // A rejected key also withdraws one accepted before, so the device needs a key again.
        bs->key_valid = 0;
    } else if (!bs->key_valid) {
        // The change is announced only when the key goes from missing to valid; setting a key
        // again on an unlocked image stays silent.
        bs->key_valid = 1;
        bs->medium_changed = 1;
        if (bs->change_callback)
            bs->change_callback(bs->change_opaque);
    }
    return ret;
}
