// Saving the whole machine state in one go (snapshots), with the VM stopped.
// Kept apart from the registry so that its users need no main loop.
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include "block/block_io.h"
#include "runtime/main_loop.h"

#include <cerrno>

int save_vm_state(StateStream *f)
{
    int was_running = vm_run_flag;
    vm_pause(0);
    bdrv_flush_every_device();
    int ret = save_vm_state_begin(f);
    if (ret == 0) {
        for (;;) {
            ret = save_vm_state_iterate(f);
            if (ret == 1 || ret < 0)
                break;
        }
        if (ret == 1)
            ret = save_vm_state_complete(f);
    }
    if (stream_has_error(f))
        return -EIO;
    if (ret == 0 && was_running)
        vm_resume();
    return ret;
}
