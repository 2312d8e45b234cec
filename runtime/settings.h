// Global settings filled from the command line at start-up and read by the
// board, the devices and the front-ends.
#pragma once
#include <cstdint>

struct CharDevice;
struct MachineDescriptor;

enum { VIDEO_NONE = 0, VIDEO_STD = 1, VIDEO_CIRRUS = 2, VIDEO_VMWARE = 3, VIDEO_XENFB = 4 };
enum { DISPLAY_DEFAULT = 0, DISPLAY_SDL = 2, DISPLAY_VNC = 3, DISPLAY_NONE = 4 };

enum { MAX_SERIAL_PORTS = 4, MAX_PARALLEL_PORTS = 3, MAX_VIRTIO_CONSOLES = 1,
       MAX_OPTION_ROMS = 16, MAX_NUMA_NODES = 64, MAX_BOOT_DEVICES = 32 };

extern uint64_t guest_ram_size;     // bytes; 0 until the default is applied
extern int cpu_count;
extern int video_card_kind;
extern int vga_retrace_mode;        // 0 dumb, 1 precise
extern int screen_width, screen_height, screen_depth;
extern int display_kind;
extern int full_screen, no_frame, alt_grab, no_quit, portrait;
extern int cursor_hide;
extern char boot_order[MAX_BOOT_DEVICES + 1];
extern int boot_menu;
extern int acpi_enabled, hpet_disabled, fd_boot_check, win2k_install_hack, rtc_td_hack;
extern int balloon_enabled;
extern const char *balloon_addr;    // nullptr when none
extern int rtc_utc;
extern long rtc_start_offset;       // -1 = no start date
extern int usb_enabled, singlestep, autostart, no_reboot, no_shutdown;
extern int hovex_allowed;           // 0 off, 1 user code, 2 also kernel code
extern const char *data_dir;
extern const char *bios_name;
extern const char *option_roms[MAX_OPTION_ROMS];
extern int option_rom_count;
extern uint8_t machine_uuid[16];
extern const char *guest_name;
extern const char *tftp_prefix;
extern const char *bootp_filename;
extern int escape_char;
extern int numa_node_count;
extern uint64_t numa_node_mem[MAX_NUMA_NODES];
extern uint64_t numa_node_cpus[MAX_NUMA_NODES];
extern MachineDescriptor *current_machine;
extern CharDevice *serial_devices[MAX_SERIAL_PORTS];
extern CharDevice *parallel_devices[MAX_PARALLEL_PORTS];
extern CharDevice *virtio_consoles[MAX_VIRTIO_CONSOLES];
extern void *hovex_ram_block;
extern uint64_t hovex_ram_block_size;
