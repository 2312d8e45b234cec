// PC kernel loader: Linux bzImage/zImage through a generated boot ROM, and Multiboot kernels
#include "hw/pc/pc_kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/pc/fw_cfg.h"
#include "hw/pc/loader.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

// Loads a guest kernel straight into guest memory and prepares the boot ROM that starts it.
// pc_kernel_load reads the first 8 KiB of the file, and the headers found there send it to
// linux_load or multiboot_load. Both place the kernel, its command line and any initrd or modules,
// checking sizes against the RAM limit, and then call kernel_rom_keep on what they wrote. That
// call copies guest memory as it stands, so it has to follow the last write to its range. Errors
// end the process through kernel_fail, so no caller cleans up after one.
enum : uint32_t {
    HEADER_BUFFER = 8192,              // the file's first 8 KiB
    LINUX_MAGIC = 0x53726448,          // "HdrS" at 0x202
    MULTIBOOT_MAGIC = 0x1BADB002,
    MULTIBOOT_CHECK = 0xE4524FFE,      // flags + checksum
    MULTIBOOT_SCAN_END = 8144,
    MULTIBOOT_VIDEO_MODE = 1u << 2,
    MULTIBOOT_AOUT_KLUDGE = 1u << 16,  // the header's address fields are valid
    MULTIBOOT_MAX_MODULES = (MULTIBOOT_CMDLINE_ADDR - MULTIBOOT_MODS_ADDR) / 16,
    LINUX_CMDLINE_MAX = 4096,          // the room text_copy_to_guest is given
};

[[noreturn]] static void kernel_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void kernel_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// These helpers work byte by byte in little-endian order, so they give the same result on any host
// and accept unaligned header offsets.
static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t rd32(const uint8_t *p) { return (uint32_t)rd16(p) | (uint32_t)rd16(p + 2) << 16; }
static void wr16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void wr32(uint8_t *p, uint32_t v)
{
    wr16(p, v);
    wr16(p + 2, v >> 16);
}
static void guest_wr32(phys_addr_t addr, uint32_t v)
{
    uint8_t b[4];
    wr32(b, v);
    write_rom_bytes(addr, b, 4);
}

// The guest bytes of [addr, addr + size) are written back at every reset, so
// a guest reboot starts the same kernel again.
struct KernelRestoreRecord {
    uint8_t *data;        // host copy
    phys_addr_t addr;
    uint32_t size;        // bytes
};

static void kernel_rom_restore(void *opaque)
{
    KernelRestoreRecord *r = static_cast<KernelRestoreRecord *>(opaque);
    write_rom_bytes(r->addr, r->data, (int)r->size);
}

static void kernel_rom_keep(phys_addr_t addr, uint64_t size)
{
    // An absent part, such as a Linux boot without an initrd, arrives as size 0 and needs no
    // record.
    if (!size)
        return;
    KernelRestoreRecord *r = mem_new_zeroed<KernelRestoreRecord>();
    r->data = static_cast<uint8_t *>(mem_alloc((size_t)size));
    r->addr = addr;
    r->size = (uint32_t)size;
    // The copy is taken from guest memory now, so later changes to the range are not part of what
    // a reset restores. The record and its data are never freed, because the reset handler needs
    // them for as long as the machine exists.
    phys_memory_access(addr, r->data, (int)size, 0);
    reset_handler_add(kernel_rom_restore, r);
}

// [addr, addr + size) must lie in the RAM below 4 GiB.
static void check_fits(const char *what, const char *name, uint64_t addr, uint64_t size,
                       uint64_t limit)
{
    // Testing addr first keeps limit - addr from wrapping, and comparing size with that difference
    // avoids the overflow addr + size could have. An exact fit passes: 0x1000 bytes at 0xf000 are
    // accepted below 0x10000.
    if (addr > limit || size > limit - addr)
        kernel_fail("vexa: %s '%s' (%llu bytes at 0x%llx) does not fit below 0x%llx\n", what, name,
                    (unsigned long long)size, (unsigned long long)addr,
                    (unsigned long long)limit);
}

static int64_t file_size_of(FILE *f)
{
    if (fseeko(f, 0, SEEK_END) < 0)
        return -1;
    int64_t size = ftello(f);
    // Rewinds the file, since callers that load a module or an initrd read it from the start right
    // afterwards.
    fseeko(f, 0, SEEK_SET);
    return size;
}

// ---- Multiboot -------------------------------------------------------------------------
// The header's offset in the buffer, or -1.
static int multiboot_header_find(const uint8_t *header, uint32_t valid)
{
    // The header is looked for at 4-byte steps, and its first three words must lie in the bytes
    // really read. The last offset tried is 8140, so the address fields up to offset 31 end at
    // 8172, still inside the 8192-byte buffer.
    for (uint32_t i = 0; i < MULTIBOOT_SCAN_END && i + 12 <= valid; i += 4) {
        if (rd32(header + i) != MULTIBOOT_MAGIC)
            continue;
        // Magic, flags and checksum add up to 0 modulo 2^32, so flags and checksum alone must give
        // 0x100000000 - 0x1BADB002 = 0xE4524FFE. A magic that fails this is taken for chance data
        // and the scan goes on.
        if ((uint32_t)(rd32(header + i + 4) + rd32(header + i + 8)) == MULTIBOOT_CHECK)
            return (int)i;
    }
    return -1;
}

static void multiboot_load(FirmwareConfig *fw_cfg, const char *kernel_file, FILE *f,
                           int64_t file_size, const uint8_t *header, int mh, const char *initrd,
                           const char *cmdline, uint64_t ram_below)
{
    uint32_t flags = rd32(header + mh + 4);
    if (flags & MULTIBOOT_VIDEO_MODE)
        fprintf(stderr, "vexa: multiboot knows VBE. we don't.\n");

    uint64_t kernel_addr, kernel_size, entry;
    uint64_t seg_low, seg_high;   // what the load segments cover
    if (flags & MULTIBOOT_AOUT_KLUDGE) {
        uint32_t header_addr = rd32(header + mh + 12);
        uint32_t load_addr = rd32(header + mh + 16);
        uint32_t entry_addr = rd32(header + mh + 28);
        // The header's place in the file and its address in memory tie the two together. With the
        // header at file offset 0x1000 and both header_addr and load_addr 0x100000, loading starts
        // at file offset 0x1000. The sum is signed 64-bit so that a load address too far below the
        // header shows up as negative.
        int64_t offset = (int64_t)mh + (int64_t)load_addr - (int64_t)header_addr;
        if (offset < 0 || offset > file_size)
            kernel_fail("vexa: multiboot kernel '%s': load address 0x%x outside the file\n",
                        kernel_file, load_addr);
        kernel_size = (uint64_t)(file_size - offset);
        check_fits("multiboot kernel", kernel_file, load_addr, kernel_size, ram_below);
        if (fseeko(f, offset, SEEK_SET) < 0 || !read_file_to_guest_ok(load_addr, (int64_t)kernel_size, f))
            kernel_fail("vexa: read error on multiboot kernel '%s' (%#x)\n", kernel_file,
                        (unsigned)kernel_size);
        kernel_addr = load_addr;
        entry = entry_addr;
        uint32_t bss_end = rd32(header + mh + 24);
        seg_low = load_addr;
        seg_high = load_addr + kernel_size;
        // The bss counts as part of the kernel's range, so that the information area is not placed
        // inside it. A bss end of 0 changes nothing.
        if (bss_end > seg_high)
            seg_high = bss_end;
    } else {
        uint64_t elf_entry = 0, low = 0, high = 0;
        int64_t total = elf_image_load(kernel_file, 0, &elf_entry, &low, &high);
        if (total < 0)
            kernel_fail("Error while loading elf kernel\n");
        // The segments are already placed; a kernel that reached past the
        // RAM cannot run and its modules would land beyond it.
        if (total)
            check_fits("multiboot kernel", kernel_file, low, high - low, ram_below);
        kernel_addr = entry = elf_entry;
        kernel_size = (uint64_t)total;
        // An image that loaded no bytes has no range of its own; an empty one at the entry point
        // stands in for it.
        seg_low = total ? low : elf_entry;
        seg_high = total ? high : elf_entry;
    }
    uint64_t end = kernel_addr + kernel_size;

    // Modules follow the kernel; their table and texts are written once the
    // area's place is known.
    uint32_t mods[MULTIBOOT_MAX_MODULES][4] = {};   // start, end, text offset, 0
    char texts[MULTIBOOT_AREA_END - MULTIBOOT_MOD_STRINGS];
    uint32_t count = 0, slots = 0, texts_len = 0;
    bool have_modules = initrd != nullptr;
    if (initrd) {
        // strtok_r cuts its input apart, so it works on a copy. It also skips empty items: "a,,b"
        // yields two modules.
        char *list = text_dup(initrd);
        uint64_t base = kernel_addr, prev_len = kernel_size;
        char *save = nullptr;
        for (char *item = strtok_r(list, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
            size_t item_len = strlen(item);
            if (slots >= MULTIBOOT_MAX_MODULES)
                kernel_fail("vexa: too many multiboot modules (at most %u)\n",
                            (unsigned)MULTIBOOT_MAX_MODULES);
            // texts has exactly the size of the guest's string area, so whatever passes this test
            // also fits there when it is copied out.
            if (texts_len + item_len + 1 > sizeof texts)
                kernel_fail("vexa: multiboot module texts too long (at most %u bytes)\n",
                            (unsigned)sizeof texts);
            // The whole item, arguments included, is saved for the guest before the space is
            // overwritten below; what remains of item is then just the file name.
            memcpy(texts + texts_len, item, item_len + 1);
            // Only an offset for now; the string area's address is added when the table is
            // written.
            mods[slots][2] = texts_len;
            char *space = strchr(item, ' ');
            if (space)
                *space = 0;
            FILE *m = fopen(item, "rb");
            if (m) {
                int64_t len = file_size_of(m);
                // Each module starts on the next page boundary after the previous one, or after
                // the kernel for the first. A kernel of 0x2345 bytes at 0x100000 puts the first
                // module at 0x103000.
                uint64_t start = (base + prev_len + 4095) & ~4095ull;
                if (len < 0)
                    kernel_fail("vexa: read error on multiboot module '%s' (%#x)\n", item, 0u);
                check_fits("multiboot module", item, start, (uint64_t)len, ram_below);
                if (!read_file_to_guest_ok(start, len, m))
                    kernel_fail("vexa: read error on multiboot module '%s' (%#x)\n", item,
                                (unsigned)len);
                fclose(m);
                mods[slots][0] = (uint32_t)start;
                // The end is exclusive: 0x800 bytes at 0x103000 are recorded as 0x103000 and
                // 0x103800.
                mods[slots][1] = (uint32_t)(start + (uint64_t)len);
                count++;
                end = start + (uint64_t)len;
                base = start;
                prev_len = (uint64_t)len;
                if (end > seg_high)
                    seg_high = end;
            }
            texts_len += (uint32_t)(item_len + 1);
            slots++;
        }
        mem_free(list);
    }
    kernel_rom_keep(kernel_addr, end - kernel_addr);

    // The fixed places, unless the kernel or a module covers them: then the
    // whole area, stack page included, moves after the last of them.
    uint64_t shift = 0;
    // A half-open overlap test: a kernel that ends exactly at the stack page, or begins exactly at
    // the area's end, leaves the area where it is.
    if (seg_low < MULTIBOOT_AREA_END && seg_high > MULTIBOOT_STACK_PAGE) {
        uint64_t area = (seg_high + 4095) & ~4095ull;
        // The boot ROM reaches the area through real-mode segments.
        if (area + (MULTIBOOT_AREA_END - MULTIBOOT_STACK_PAGE) > 0xa0000)
            kernel_fail("vexa: multiboot kernel '%s' leaves no room for its information below 0xa0000\n",
                        kernel_file);
        // One shift is added to each address below, so the parts of the area keep their distances
        // from one another.
        shift = area - MULTIBOOT_STACK_PAGE;
    }
    const uint32_t info = MULTIBOOT_INFO_ADDR + (uint32_t)shift, mmap = MULTIBOOT_MMAP_ADDR + (uint32_t)shift;
    const uint32_t cmdline_addr = MULTIBOOT_CMDLINE_ADDR + (uint32_t)shift;
    const uint32_t mods_addr = MULTIBOOT_MODS_ADDR + (uint32_t)shift;
    const uint32_t strings = MULTIBOOT_MOD_STRINGS + (uint32_t)shift;

    // The flags written further down announce modules in every case, so the count must read 0 when
    // there are none.
    guest_wr32(info + 0x14, 0);
    if (have_modules) {
        write_rom_bytes(strings, texts, (int)texts_len);
        for (uint32_t i = 0; i < slots; i++) {
            guest_wr32(mods_addr + i * 16 + 0, mods[i][0]);
            guest_wr32(mods_addr + i * 16 + 4, mods[i][1]);
            guest_wr32(mods_addr + i * 16 + 8, strings + mods[i][2]);
            guest_wr32(mods_addr + i * 16 + 12, 0);
        }
        guest_wr32(info + 0x14, count);
        guest_wr32(info + 0x18, mods_addr);
    }

    // The command line may use the module-text room when there are no modules.
    size_t text_len = strlen(kernel_file) + 1 + strlen(cmdline) + 1;
    uint32_t room = (have_modules ? MULTIBOOT_MOD_STRINGS : MULTIBOOT_AREA_END) - MULTIBOOT_CMDLINE_ADDR;
    if (text_len > room)
        kernel_fail("vexa: multiboot command line too long (%zu bytes, at most %u)\n", text_len, room);
    char *text = static_cast<char *>(mem_alloc(text_len));
    snprintf(text, text_len, "%s %s", kernel_file, cmdline);
    write_rom_bytes(cmdline_addr, text, (int)text_len);
    mem_free(text);

    guest_wr32(info + 0x10, cmdline_addr);
    guest_wr32(info + 0x00, 0x4f);   // memory, boot device, command line, modules, map
    guest_wr32(info + 0x04, 640);
    guest_wr32(info + 0x08, (uint32_t)(guest_ram_size / 1024));
    guest_wr32(info + 0x0c, 0x8001ffff);
    guest_wr32(info + 0x30, mmap);

    // The boot ROM added below learns through these entries where the kernel starts and where the
    // area ended up, which matters once it has been shifted.
    fw_cfg_put_u32(fw_cfg, FW_CFG_KERNEL_ENTRY, (uint32_t)entry);
    fw_cfg_put_u32(fw_cfg, FW_CFG_MB_INFO, info);
    fw_cfg_put_u32(fw_cfg, FW_CFG_MB_MMAP, mmap);

    // Taken after the last write to the area, so the copy holds the finished information, module
    // table and strings.
    kernel_rom_keep(info, MULTIBOOT_AREA_END - MULTIBOOT_INFO_ADDR);
    if (option_rom_count >= MAX_OPTION_ROMS)
        kernel_fail("vexa: too many option ROMs for multiboot.bin\n");
    option_roms[option_rom_count++] = "multiboot.bin";
}

// ---- Linux -------------------------------------------------------------------------------
// The 512-byte ROM that takes over interrupt 0x19 and enters the real-mode
// kernel with its segments, stack and a far jump to its setup code.
static void linux_boot_rom(uint8_t rom[PC_BOOT_ROM_SIZE], uint32_t real_addr, uint32_t cmdline_addr)
{
    // The word 0x0016 is the offset of the cli at the end of this array, and 0x64 is the vector
    // slot of interrupt 0x19 (0x19 * 4). Adding or removing bytes before the cli means changing
    // 0x0016 as well.
    static const uint8_t head[] = {
        0x55, 0xaa, 0x01,                          // signature, 1 x 512 bytes
        0x50, 0x1e, 0x31, 0xc0, 0x8e, 0xd8,        // push ax; push ds; xor ax,ax; mov ds,ax
        0xc7, 0x06, 0x64, 0x00, 0x16, 0x00,        // mov word [0x64], 0x0016
        0x8c, 0x0e, 0x66, 0x00,                    // mov [0x66], cs
        0x1f, 0x58, 0xcb,                          // pop ds; pop ax; retf
        0xfa, 0xfc,                                // cli; cld (the interrupt 0x19 entry)
    };
    memset(rom, 0, PC_BOOT_ROM_SIZE);
    memcpy(rom, head, sizeof(head));
    uint8_t *p = rom + sizeof(head);
    uint16_t seg = (uint16_t)(real_addr >> 4);
    static const uint8_t sregs[5] = {0xc0, 0xd0, 0xd8, 0xe0, 0xe8};   // ES, SS, DS, FS, GS
    // Each round emits "mov ax, seg" and a move from AX to one segment register. This has to come
    // before the general registers are set, because it destroys AX.
    for (uint8_t m : sregs) {
        *p++ = 0xb8;
        wr16(p, seg);
        p += 2;
        *p++ = 0x8e;
        *p++ = m;
    }
    // Entry 4 is ESP, 16 bytes below the command line as seen from the real-mode segment. With
    // 0x10000 and 0x20000 the stack starts at 0xfff0.
    uint32_t regs[8] = {0, 0, 0, 0, cmdline_addr - real_addr - 16, 0, 0, 0};   // EAX..EDI
    // The 0x66 prefix lets 16-bit code load a full 32-bit value, and opcodes 0xb8 to 0xbf select
    // EAX to EDI in the order of the array.
    for (int r = 0; r < 8; r++) {
        *p++ = 0x66;
        *p++ = (uint8_t)(0xb8 + r);
        wr32(p, regs[r]);
        p += 4;
    }
    *p++ = 0xea;
    wr16(p, 0);
    // The jump skips the 512-byte boot sector: 0x20 paragraphs are 0x200 bytes, so a real-mode
    // part at 0x10000 is entered at 0x1020:0000, address 0x10200.
    wr16(p + 2, (uint16_t)(seg + 0x20));
    uint8_t sum = 0;
    for (uint32_t i = 0; i < PC_BOOT_ROM_SIZE - 1; i++)
        sum = (uint8_t)(sum + rom[i]);
    // The last byte makes all 512 bytes add up to 0 modulo 256, as a BIOS expects of an option
    // ROM. It has to be computed after everything else is in place.
    rom[PC_BOOT_ROM_SIZE - 1] = (uint8_t)-sum;
}

static void linux_load(phys_addr_t rom_addr, const char *kernel_file, FILE *f, int64_t file_size,
                       uint8_t *header, uint16_t protocol, const char *initrd, const char *cmdline,
                       uint64_t ram_below)
{
    // Rounds up to a multiple of 16 with room for the final zero: 15 characters take 16 bytes, 16
    // characters take 32.
    uint32_t cmdline_size = (uint32_t)((strlen(cmdline) + 16) & ~15u);
    // The flag byte at 0x211 has a meaning only from protocol 2.00 on. Older kernels are loaded
    // low whatever that byte holds.
    bool loaded_high = protocol >= 0x200 && (header[0x211] & 0x01);
    uint32_t real_addr, cmdline_addr, prot_addr;
    if (!loaded_high) {
        real_addr = 0x90000;
        cmdline_addr = 0x9a000 - cmdline_size;
        prot_addr = 0x10000;
    } else if (protocol < 0x202) {
        real_addr = 0x90000;
        cmdline_addr = 0x9a000 - cmdline_size;
        prot_addr = 0x100000;
    } else {
        // From protocol 2.02 the header carries a full 32-bit command line address, so the text
        // need not share the layout below 0x9a000.
        real_addr = 0x10000;
        cmdline_addr = 0x20000;
        prot_addr = 0x100000;
    }
    // The command line gets 4096 bytes here; the old layout puts it just
    // below 0x9a000, above the real-mode part.
    if (strlen(cmdline) >= LINUX_CMDLINE_MAX)
        kernel_fail("vexa: kernel command line too long (%zu bytes, at most %u)\n", strlen(cmdline),
                    LINUX_CMDLINE_MAX - 1);

    // This is the highest address the initrd may occupy, not a size. Headers before 2.03 lack the
    // field, so a fixed value applies.
    uint64_t initrd_max = protocol >= 0x203 ? rd32(header + 0x22c) : 0x37ffffff;
    // Keeps the top 64 KiB of RAM free: with 256 MiB below the limit, the highest usable address
    // becomes 0x0ffeffff.
    if (initrd_max >= ram_below - 0x10000)
        initrd_max = ram_below - 0x10001;

    text_copy_to_guest(cmdline_addr, LINUX_CMDLINE_MAX, cmdline);
    if (protocol >= 0x202) {
        wr32(header + 0x228, cmdline_addr);
    } else {
        // Older kernels find the command line through a marker and a 16-bit offset from the
        // real-mode segment, which is why it lies within 64 KiB of real_addr.
        wr16(header + 0x20, 0xa33f);
        wr16(header + 0x22, cmdline_addr - real_addr);
    }

    if (const char *vga = strstr(cmdline, "vga=")) {
        vga += 4;
        uint16_t mode;
        if (!strncmp(vga, "normal", 6))
            mode = 0xffff;
        else if (!strncmp(vga, "ext", 3))
            mode = 0xfffe;
        else if (!strncmp(vga, "ask", 3))
            mode = 0xfffd;
        else
            mode = (uint16_t)strtol(vga, nullptr, 0);
        // The words normal, ext and ask have fixed codes; anything else is read as a number in C
        // notation, so vga=0x317 stores 0x317.
        wr16(header + 0x1fa, mode);
    }

    if (protocol >= 0x200)
        header[0x210] = 0xb0;   // loader type
    if (protocol >= 0x201) {
        header[0x211] |= 0x80;   // can use heap
        // The heap end is counted from the setup code, 0x200 bytes into the real-mode part. With
        // 0x10000 and 0x20000 it is 0xfe00.
        wr16(header + 0x224, cmdline_addr - real_addr - 0x200);
    }

    // Sizes: the setup (real-mode part) and the protected-mode kernel after it.
    uint32_t setup_sects = header[0x1f1] ? header[0x1f1] : 4;
    uint32_t setup_bytes = (setup_sects + 1) * 512;
    if (file_size < setup_bytes)
        kernel_fail("vexa: read error on kernel '%s'\n", kernel_file);
    uint64_t prot_size = (uint64_t)file_size - setup_bytes;
    // The full 8 KiB buffer is written to real_addr even when the setup is shorter, so that much
    // room is needed at least.
    uint32_t real_size = setup_bytes > HEADER_BUFFER ? setup_bytes : HEADER_BUFFER;
    if (real_addr + real_size > cmdline_addr)
        kernel_fail("vexa: kernel '%s': real-mode part of %u bytes does not fit below 0x%x\n",
                    kernel_file, real_size, cmdline_addr);
    // A kernel loaded low must end below the real-mode part.
    uint64_t prot_limit = loaded_high ? ram_below : real_addr;
    check_fits("kernel", kernel_file, prot_addr, prot_size, prot_limit);

    uint64_t initrd_addr = 0, initrd_size = 0;
    if (initrd) {
        if (protocol < 0x200)
            kernel_fail("vexa: linux kernel too old to load a ram disk\n");
        FILE *rd = fopen(initrd, "rb");
        if (!rd)
            kernel_fail("vexa: could not load initial ram disk '%s'\n", initrd);
        int64_t size = file_size_of(rd);
        // It goes below the limit, above the kernel: one that does not fit
        // there would overwrite the kernel (or wrap below address 0).
        uint64_t kernel_end = prot_addr + prot_size;
        if (size < 0 || (uint64_t)size > initrd_max ||
            ((initrd_max - (uint64_t)size) & ~4095ull) < kernel_end)
            kernel_fail("vexa: initial ram disk '%s' (%lld bytes) does not fit between the kernel "
                        "(ending at 0x%llx) and 0x%llx\n",
                        initrd, (long long)size, (unsigned long long)kernel_end,
                        (unsigned long long)initrd_max);
        initrd_size = (uint64_t)size;
        // Placed as high as possible and rounded down to a page: 0x300000 bytes below 0x37ffffff
        // start at 0x37cff000. The test above has already ruled out a subtraction that wraps.
        initrd_addr = (initrd_max - initrd_size) & ~4095ull;
        if (!read_file_to_guest_ok(initrd_addr, (int64_t)initrd_size, rd))
            kernel_fail("vexa: read error on initial ram disk '%s'\n", initrd);
        fclose(rd);
        wr32(header + 0x218, (uint32_t)initrd_addr);
        wr32(header + 0x21c, (uint32_t)initrd_size);
    }

    // The buffer goes to the guest only now because all the header fields above were patched in
    // it. A patch made after this line would not reach the kernel.
    write_rom_bytes(real_addr, header, HEADER_BUFFER);
    if (setup_bytes >= HEADER_BUFFER) {
        // The two reads follow each other in the file: the rest of the setup ends where the
        // protected-mode kernel begins, so one seek is enough.
        if (fseeko(f, HEADER_BUFFER, SEEK_SET) < 0 ||
            !read_file_to_guest_ok(real_addr + HEADER_BUFFER, setup_bytes - HEADER_BUFFER, f) ||
            !read_file_to_guest_ok(prot_addr, (int64_t)prot_size, f))
            kernel_fail("vexa: read error on kernel '%s'\n", kernel_file);
    } else {
        // The buffer already holds the start of the protected-mode kernel.
        uint64_t in_buffer = (uint64_t)(file_size < HEADER_BUFFER ? file_size : (int64_t)HEADER_BUFFER) - setup_bytes;
        write_rom_bytes(prot_addr, header + setup_bytes, (int)in_buffer);
        if (fseeko(f, HEADER_BUFFER, SEEK_SET) < 0 ||
            !read_file_to_guest_ok(prot_addr + in_buffer, (int64_t)(prot_size - in_buffer), f))
            kernel_fail("vexa: read error on kernel '%s'\n", kernel_file);
    }

    kernel_rom_keep(real_addr, real_size);
    kernel_rom_keep(prot_addr, prot_size);
    kernel_rom_keep(cmdline_addr, cmdline_size);
    kernel_rom_keep(initrd_addr, initrd_size);

    uint8_t rom[PC_BOOT_ROM_SIZE];
    linux_boot_rom(rom, real_addr, cmdline_addr);
    write_rom_bytes(rom_addr, rom, PC_BOOT_ROM_SIZE);
    kernel_rom_keep(rom_addr, PC_BOOT_ROM_SIZE);
}

void pc_kernel_load(FirmwareConfig *fw_cfg, phys_addr_t rom_addr, const char *kernel_file,
                    const char *initrd, const char *cmdline, uint64_t ram_below)
{
    if (!cmdline)
        cmdline = "";
    FILE *f = fopen(kernel_file, "rb");
    int64_t size = f ? file_size_of(f) : -1;
    static uint8_t header[HEADER_BUFFER];
    // Header fields beyond the end of a short file read as 0.
    memset(header, 0, sizeof(header));
    size_t want = size > 0 ? (size_t)(size < HEADER_BUFFER ? size : (int64_t)HEADER_BUFFER) : 0;
    if (!f || size <= 0 || fread(header, 1, want, f) != want)
        kernel_fail("vexa: could not load kernel '%s'\n", kernel_file);

    uint16_t protocol = 0;
    // The Linux signature is tested first, so a file carrying both headers boots as Linux. A file
    // with neither goes to linux_load with protocol 0, which selects the oldest layout and refuses
    // an initrd.
    if (rd32(header + 0x202) == LINUX_MAGIC) {
        protocol = rd16(header + 0x206);
    } else {
        int mh = multiboot_header_find(header, (uint32_t)want);
        if (mh >= 0) {
            multiboot_load(fw_cfg, kernel_file, f, size, header, mh, initrd, cmdline, ram_below);
            fclose(f);
            return;
        }
    }
    linux_load(rom_addr, kernel_file, f, size, header, protocol, initrd, cmdline, ram_below);
    fclose(f);
}
