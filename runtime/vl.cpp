// Start-up: from the command line to the running machine.
#include "display/sdl.h"
#include "display/vnc.h"
#include "runtime/vl.h"
#include "runtime/cmdline.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/input.h"
#include "runtime/chardev.h"
#include "monitor/gdbstub.h"
#include "monitor/gdbstub_regs.h"
#include "vmstate/migration.h"
#include "monitor/monitor.h"
#include "display/console.h"
#include "monitor/monitor_handlers.h"
#include "vmstate/ram_section.h"
#include "vmstate/state_section.h"
#include "runtime/registry.h"
#include "runtime/settings.h"
#include "block/block.h"
#include "block/drive_options.h"
#include "block/drive_table.h"
#include "runtime/mux.h"
#include "engine/exec.h"
#include "engine/main_loop_glue.h"
#include "hw/pc/boards.h"
#include "hw/pc/acpi_piix4.h"
#include "hw/pc/pc.h"
#include "hw/bus/vdev_props.h"
#include "hw/pc/watchdog_select.h"
#include "net/net_config.h"
#include "x86/cpu_glue.h"
#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Opens one port's character device (start-up step 28); a spec of "none" or
// no spec opens nothing.
static CharDevice *open_port_device(const char *label, const char *spec, const char *what)
{
    if (!spec || !*spec || !strcmp(spec, "none"))
        return nullptr;
    CharDevice *chr = chardev_open(label, spec);
    if (!chr) {
        fprintf(stderr, "vexa: could not open %s '%s'\n", what, spec);
        exit(1);
    }
    return chr;
}

// Whether drive_setup made a drive out of the option slot (with or without a
// medium); -2 from it means either that or "the place is taken".
static bool drive_from_slot(int slot)
{
    for (const DriveEntry &d : drive_table)
        if (d.used && d.option_slot == slot)
            return true;
    return false;
}

// Without -L the firmware is looked up beside the program file.
static void default_data_dir(void)
{
    std::string dir = host_program_dir();
    if (!dir.empty() && access(dir.c_str(), R_OK) == 0)
        data_dir = text_dup(dir.c_str());
    else
        data_dir = ".";
}

// With nodes given: at most one per CPU; memory split evenly (in 8 MiB
// steps, the last node takes the rest) when no node has any; CPUs dealt
// round robin when no node has any.
static void numa_defaults(void)
{
    if (numa_node_count < 1)
        return;
    if (numa_node_count > cpu_count)
        numa_node_count = cpu_count;
    int n = numa_node_count;
    bool any_mem = false, any_cpus = false;
    for (int i = 0; i < n; i++) {
        any_mem |= numa_node_mem[i] != 0;
        any_cpus |= numa_node_cpus[i] != 0;
    }
    if (!any_mem) {
        uint64_t used = 0;
        for (int i = 0; i < n - 1; i++) {
            numa_node_mem[i] = (guest_ram_size / n) & ~((8ull << 20) - 1);
            used += numa_node_mem[i];
        }
        numa_node_mem[n - 1] = guest_ram_size - used;
    }
    if (!any_cpus) {
        for (int i = 0; i < cpu_count && i < 64; i++)
            numa_node_cpus[i % n] |= 1ull << i;
    }
}

// The highest-numbered node whose CPU mask holds the CPU, else 0.
static int numa_node_of_cpu(int index)
{
    int node = 0;
    for (int i = 0; i < numa_node_count; i++)
        if (index < 64 && (numa_node_cpus[i] >> index) & 1)
            node = i;
    return node;
}

int emulator_main(int argc, char **argv, char **envp)
{
    static CommandLineState st;

    // 1. Power-on boot order, no run-state handlers.
    text_copy_bounded(boot_order, sizeof(boot_order), "cad");
    run_state_handlers_clear();

    // 2. Interrupt and termination signals end the program cleanly.
    console_signals_install();

    // 3. One host CPU: the alarm thread and the CPU share their state without locks.
    host_pin_to_one_cpu();

    // 4. Machine kinds.
    init_registry_setup();
    init_registry_run(INIT_MACHINES);

    // 5. Defaults, then the watchdog models that -watchdog chooses from.
    cmdline_state_init(&st, machine_default());
    watchdog_models_register();

    // 6. Options.
    cmdline_parse(&st, argc, argv);
    MachineDescriptor *machine = st.machine;

    // 7. Data folder and the machine's CPU limit.
    if (!st.data_dir_given)
        default_data_dir();
    if (machine->max_cpus == 0)
        machine->max_cpus = 1;
    if (cpu_count > machine->max_cpus) {
        fprintf(stderr,
                "Number of SMP cpus requested (%d), exceeds max cpus supported by machine "
                "`%s' (%d)\n",
                cpu_count, machine->name, machine->max_cpus);
        exit(1);
    }

    // 8. Without a display the first serial port and the monitor use the terminal.
    if (display_kind == DISPLAY_NONE) {
        if (st.serial_count == 0)
            st.serial_specs[0] = "stdio";
        if (st.parallel_count == 0)
            st.parallel_specs[0] = "null";
        if (!strncmp(st.monitor_spec, "vc", 2))
            st.monitor_spec = "stdio";
    }

    // 9. The accelerator runs one CPU only.
    if (cpu_count >= 2)
        hovex_allowed = 0;

    // 10. Main-loop event (wait object 0).
    vexa_init_main_loop();

    // 11. Kernel arguments need a kernel.
    if (!st.kernel) {
        if (st.append[0]) {
            fprintf(stderr, "-append only allowed with -kernel option\n");
            exit(1);
        }
        if (st.initrd) {
            fprintf(stderr, "-initrd only allowed with -kernel option\n");
            exit(1);
        }
    }

    // 12. Line-buffered output, so logs and banners interleave sensibly.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // 13-15. Clocks, the alarm timer, the instruction counter.
    clocks_init();
    init_alarm_timer();
    icount_start();

    // 16 (Winsock) has no Linux counterpart.

    // 17. Networks: -redir rules wait for the first user-mode stack, then
    // each -net option in command-line order; without any, one NIC on the
    // user-mode stack.
    for (const char *rule : st.redir_rules)
        usernet_legacy_redirect(rule);
    if (st.net_count == 0) {
        st.net_specs[st.net_count++] = "nic";
        st.net_specs[st.net_count++] = "user";
    }
    for (int i = 0; i < st.net_count; i++)
        if (net_option_parse(st.net_specs[i]) < 0)
            exit(1);

    // 18. Network boot letters n-q mark NICs 0-3 bootable.
    nic_boot_mask_apply((int)((st.boot_devices_bitmap >> 13) & 15));
    vlan_check_connections();

    // 19. Bluetooth options in order.
    for (int i = 0; i < st.bt_count; i++)
        bt_option_apply(st.bt_specs[i]);

    // 20. Default RAM size.
    if (guest_ram_size == 0)
        guest_ram_size = 128ull << 20;

    // 21. The accelerator's RAM block, out of which guest RAM is carved.
    if (hovex_allowed) {
        hovex_ram_block_size = guest_ram_size + 0xC00000;
        hovex_ram_block = host_pages_alloc((size_t)hovex_ram_block_size);
    }

    // 22. Code buffer, block records and code generator; the x86 CPU's hooks
    // come first (the code generator takes the CPU record's layout from them),
    // and the main loop gets the engine's CPU slots.
    x86_install_exec_hooks();
    start_exec_engine((uint32_t)st.tb_size_mb * 1048576u);
    exec_engine_ops_install();

    // 23. Block formats.
    bdrv_formats_init();

    // 24. Default drives; a default never replaces a drive of the command line
    // (drive_setup ignores it as a duplicate). Then every drive opens; two
    // drives of the command line in one place are an error, not a drop.
    int command_line_drives = drive_option_count;
    if (drive_option_count < MAX_DRIVE_OPTIONS)
        drive_option_add(nullptr, "index=2,media=cdrom");
    if (drive_option_count < MAX_DRIVE_OPTIONS)
        drive_option_add(nullptr, "index=%d,if=floppy", 0);
    if (drive_option_count < MAX_DRIVE_OPTIONS)
        drive_option_add(nullptr, "index=0,if=sd");
    for (int i = 0; i < drive_option_count; i++) {
        int r = drive_setup(i, st.snapshot, machine->use_scsi);
        if (r == -1)
            exit(1);
        if (r == -2 && i < command_line_drives && !drive_from_slot(i)) {
            fprintf(stderr, "vexa: drive '%s' (%s): an earlier drive already has that place\n",
                    drive_options[i].file ? drive_options[i].file : "", drive_options[i].text);
            exit(1);
        }
    }
    mux_commit_handler_set(drive_commit_all);

    // 25. State sections of the runtime.
    register_state_section("timer", 0, TIMER_SECTION_VERSION, timer_section_save,
                           timer_section_load, nullptr);
    register_live_state_section("ram", 0, RAM_SECTION_VERSION, save_ram_section_live, nullptr,
                                load_ram_section, nullptr);

    // 26. A monitor on the terminal shares it with the first serial port that
    // uses the terminal, through the multiplexer.
    if (!strcmp(st.monitor_spec, "stdio")) {
        for (int i = 0; i < MAX_SERIAL_PORTS; i++) {
            const char *spec = st.serial_specs[i];
            if (spec && !strcmp(spec, "mon:stdio")) {
                st.monitor_spec = "";
                break;
            }
            if (spec && !strcmp(spec, "stdio")) {
                st.serial_specs[i] = "mon:stdio";
                st.monitor_spec = "";
                break;
            }
        }
    }

    // 27. NUMA defaults.
    numa_defaults();

    // 28. Character devices of the monitor and the ports ("mon:" devices get
    // their monitor as they open; "vc" ones become text consoles once the
    // display exists).
    monitor_install_hooks();
    chardev_text_console_hook_set(console_new_text_chr);
    CharDevice *monitor_dev = open_port_device("monitor", st.monitor_spec, "monitor device");
    char label[32];
    for (int i = 0; i < MAX_SERIAL_PORTS; i++) {
        snprintf(label, sizeof(label), "serial%d", i);
        serial_devices[i] = open_port_device(label, st.serial_specs[i], "serial device");
    }
    for (int i = 0; i < MAX_PARALLEL_PORTS; i++) {
        snprintf(label, sizeof(label), "parallel%d", i);
        parallel_devices[i] = open_port_device(label, st.parallel_specs[i], "parallel device");
    }
    virtio_consoles[0] = open_port_device("virtcon0", st.virtio_console_spec, "virtio console");

    // 29. Device models.
    init_registry_run(INIT_DEVICE_MODELS);

    // 30. The machine builds its CPUs and devices.
    if (machine->compat)
        vdev_install_compat_list(machine->compat);
    machine->init(guest_ram_size, boot_order, st.kernel, st.append, st.initrd, st.cpu_model);

    // 31. Each CPU's NUMA node.
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
        pc_cpu_set_numa_node(cpu, numa_node_of_cpu(cpu_index_of(cpu)));
    current_machine = machine;

    // A power-down request presses the ACPI power button, when the board has one.
    static const MainLoopHooks loop_hooks = {
        .gdb_select_cpu = gdb_select_common_cpu,
        .acpi_power_button_press = acpi_power_button_press,
    };
    main_loop_hooks_install(&loop_hooks);

    // 32. USB devices of the command line.
    if (usb_enabled)
        for (int i = 0; i < st.usb_device_count; i++)
            if (usb_device_create_by_spec(st.usb_devices[i], 0) < 0)
                fprintf(stderr, "Warning: could not add USB device %s\n", st.usb_devices[i]);

    // 33. A display of its own when no adapter made one.
    DisplayContext *display = display_context_first();
    if (!display)
        display = display_context_new_default();

    // 34. The window or the VNC server.
    if (display_kind == DISPLAY_DEFAULT)
        display_kind = DISPLAY_SDL;
    if (display_kind == DISPLAY_SDL)
        sdl_display_setup(display, full_screen, no_frame);
    if (display_kind == DISPLAY_VNC) {
        vnc_setup_display(display);
        if (vnc_open_display(display, st.vnc_display) < 0)
            exit(1);
    }

    // 35. Observers learn the size; the refresh timer starts.
    gui_refresh_start(display);

    // 36. Without a window the text consoles are refreshed by a timer.
    if (display_kind == DISPLAY_VNC || display_kind == DISPLAY_NONE)
        text_refresh_start();

    // 37-38. Text consoles, first reset of every character device, the
    // default monitor, then the port banners.
    console_attach_text_consoles(display);
    chardev_initial_reset();
    if (monitor_dev)
        monitor_create(monitor_dev, MONITOR_DEFAULT | MONITOR_USE_EDITOR);
    for (int i = 0; i < MAX_SERIAL_PORTS; i++) {
        if (serial_devices[i] && !strncmp(st.serial_specs[i], "vc", 2))
            chardev_printf(serial_devices[i], "serial%d console\r\n", i);
    }
    for (int i = 0; i < MAX_PARALLEL_PORTS; i++) {
        if (parallel_devices[i] && !strncmp(st.parallel_specs[i], "vc", 2))
            chardev_printf(parallel_devices[i], "parallel%d console\r\n", i);
    }
    if (virtio_consoles[0] && !strncmp(st.virtio_console_spec, "vc", 2))
        chardev_printf(virtio_consoles[0], "virtio console%d\r\n", 0);

    // 39. The GDB stub.
    if (st.gdb_device && start_gdb_server(st.gdb_device) < 0) {
        fprintf(stderr, "vexa: could not open gdbserver on device '%s'\n", st.gdb_device);
        exit(1);
    }

    // 40. A snapshot to start from; one that cannot load ends the start-up.
    if (st.loadvm && snapshot_load(monitor_current, st.loadvm) < 0) {
        if (monitor_current)
            monitor_flush_output(monitor_current);
        fprintf(stderr, "vexa: could not load snapshot '%s'\n", st.loadvm);
        exit(1);
    }

    // 41. An incoming migration starts the VM once its state has loaded;
    // otherwise it starts now unless -S keeps it stopped.
    // A URI that cannot be served ends the start-up: a stopped guest waiting
    // for nothing would only look like a hang.
    if (st.incoming) {
        if (incoming_migration_open(st.incoming) < 0)
            exit(1);
    } else if (autostart)
        vm_resume();

    // 42. The main loop, until a shutdown request.
    main_loop_run();
    main_loop_end();
    net_release_all();
    return 0;
}
