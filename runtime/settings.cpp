// Start-up settings and their power-on values.
#include "runtime/settings.h"

uint64_t guest_ram_size = 0;
int cpu_count = 1;
int video_card_kind = VIDEO_CIRRUS;
int vga_retrace_mode = 0;
int screen_width = 800, screen_height = 600, screen_depth = 15;
int display_kind = DISPLAY_DEFAULT;
int full_screen, no_frame, alt_grab, no_quit, portrait;
int cursor_hide = 1;
char boot_order[MAX_BOOT_DEVICES + 1] = "cad";
int boot_menu;
int acpi_enabled = 1, hpet_disabled = 0, fd_boot_check = 1, win2k_install_hack, rtc_td_hack;
int balloon_enabled = 1;
const char *balloon_addr;
int rtc_utc = 1;
long rtc_start_offset = -1;
int usb_enabled, singlestep, autostart = 1, no_reboot, no_shutdown;
int hovex_allowed;
const char *data_dir;
const char *bios_name;
const char *option_roms[MAX_OPTION_ROMS];
int option_rom_count;
uint8_t machine_uuid[16];
const char *guest_name;
const char *tftp_prefix;
const char *bootp_filename;
int escape_char = 1;
int numa_node_count;
uint64_t numa_node_mem[MAX_NUMA_NODES];
uint64_t numa_node_cpus[MAX_NUMA_NODES];
MachineDescriptor *current_machine;
CharDevice *serial_devices[MAX_SERIAL_PORTS];
CharDevice *parallel_devices[MAX_PARALLEL_PORTS];
CharDevice *virtio_consoles[MAX_VIRTIO_CONSOLES];
void *hovex_ram_block;
uint64_t hovex_ram_block_size;
