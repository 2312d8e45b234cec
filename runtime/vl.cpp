// Start-up: from the command line to the running machine.
#include "runtime/vl.h"
#include "runtime/cmdline.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/input.h"
#include "runtime/chardev.h"
#include "monitor/state_section.h"
#include "runtime/registry.h"
#include "runtime/settings.h"
#include "hw/boards.h"
#include "hw/watchdog_select.h"
#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Opens one port's character device (start-up step 28); a spec of "none" or
// no spec opens nothing. Text consoles ("vc") exist only once a display
// provides them; until then those ports stay unconnected.
static CharDevice *open_port_device(const char *label, const char *spec, const char *what)
{
    if (!spec || !*spec || !strcmp(spec, "none"))
        return nullptr;
    if (!chardev_text_consoles_available() && !strncmp(spec, "vc", 2))
        return nullptr;
    CharDevice *chr = chardev_open(label, spec);
    if (!chr) {
        fprintf(stderr, "vexa: could not open %s '%s'\n", what, spec);
        exit(1);
    }
    return chr;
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

    // 16-24 (networks, code buffer, drives) are added as their subsystems land.

    // 25. State sections of the runtime.
    register_state_section("timer", 0, TIMER_SECTION_VERSION, timer_section_save,
                           timer_section_load, nullptr);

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

    // 28. Character devices of the monitor and the ports.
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
    (void)monitor_dev;   // the monitor attaches here once it exists

    // 29-35 (device models, machine init, display) are added as their
    // subsystems land.

    // 36. Without a window the text consoles are refreshed by a timer.
    if (display_kind == DISPLAY_VNC || display_kind == DISPLAY_NONE)
        text_refresh_start();

    // 37-38. First reset of every character device, then the port banners.
    chardev_initial_reset();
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

    // 41. Start the VM unless -S or -incoming keeps it stopped.
    if (autostart && !st.incoming)
        vm_resume();

    // 42. The main loop, until a shutdown request.
    main_loop_run();
    main_loop_end();
    return 0;
}
