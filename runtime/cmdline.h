// The command line: the option table and the actions that turn options into
// settings, kept texts for later start-up steps, and calls on their owners.
#pragma once
#include <cstdint>
#include <vector>

struct MachineDescriptor;

enum { OPTION_HAS_ARG = 0x1 };

struct CommandLineOption {
    const char *name; // without the leading '-'; nullptr ends the table
    int flags;        // OPTION_HAS_ARG
    int index;        // selects the action; "h" and "help" share 0
};

extern const CommandLineOption cmdline_options[]; // 82 rows and the end row

enum {
    MAX_NET_CLIENTS = 32,
    MAX_BT_OPTIONS = 10,
    MAX_USB_DEVICES = 8,
};

// What the options leave for the later start-up steps.
struct CommandLineState {
    const char *program;   // argv[0] without its folder, for the usage text
    MachineDescriptor *machine;
    const char *serial_specs[4];
    int serial_count; // -serial options given
    const char *parallel_specs[3];
    int parallel_count;
    const char *monitor_spec;
    const char *virtio_console_spec; // nullptr without -virtioconsole
    const char *net_specs[MAX_NET_CLIENTS];
    int net_count;
    const char *bt_specs[MAX_BT_OPTIONS];
    int bt_count;
    const char *usb_devices[MAX_USB_DEVICES];
    int usb_device_count;
    // Kept until their subsystems take them over.
    std::vector<const char *> redir_rules;
    const char *kernel, *append, *initrd, *cpu_model;
    const char *loadvm, *incoming, *gdb_device, *vnc_display;
    int snapshot;
    long tb_size_mb;                                          // 0 lets the engine choose
    int hdachs_cyls, hdachs_heads, hdachs_secs, hdachs_trans; // cyls 0: no -hdachs
    int first_hd_slot; // drive-option slot of hard disk 0, or -1
    int data_dir_given;
    uint32_t boot_devices_bitmap; // bit 0 = 'a'; bits 13-16 are the NICs
};

// The start-up defaults (monitor, serial 0 and parallel 0 on "vc:80Cx24C").
void cmdline_state_init(CommandLineState *st, MachineDescriptor *default_machine);
// Parses argv[1..argc-1] into st and the global settings. Every error prints
// its message and exits 1; help, version and the "?" listings exit 0.
void cmdline_parse(CommandLineState *st, int argc, char **argv);
const CommandLineOption *cmdline_option_find(const char *name);

// The banner line and the usage text (stdout).
void print_version_banner(void);
// The usage text of -h; program is the word its first line shows.
void print_usage(const char *program);
