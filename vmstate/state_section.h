// State sections: the registry of machine state pieces and the VM state
// format ("VXVM", version 3; version 2 is read too) that carries them.
#pragma once
#include <cstdint>

struct StateStream;

typedef int StateLiveSaveFn(StateStream *f, int stage, void *opaque);   // non-zero: stage complete
typedef void StateSaveFn(StateStream *f, void *opaque);
typedef int StateLoadFn(StateStream *f, void *opaque, int version);    // 0 or a negative error

struct StateSectionHandlers {
    StateLiveSaveFn *live_save;   // or null
    StateSaveFn *save;            // or null
    StateLoadFn *load;
};

struct StateSection {
    char idstr[256];        // section name, up to 255 characters
    int instance_id;
    int version_id;         // newest version written and read
    int section_id;         // unique, from a counter starting at 0
    StateSectionHandlers handlers;
    void *opaque;
    StateSection *next;     // registration order
};

enum { VM_STATE_MAGIC = 0x5658564d /* "VXVM" */, VM_STATE_VERSION = 3 };

// Appends a section and returns 0. instance_id -1 takes one more than the highest
// instance registered under that name (0 for the first).
int register_state_section(const char *idstr, int instance_id, int version_id,
                           StateSaveFn *save, StateLoadFn *load, void *opaque);
int register_live_state_section(const char *idstr, int instance_id, int version_id,
                                StateLiveSaveFn *live_save, StateSaveFn *save,
                                StateLoadFn *load, void *opaque);
// Removes every section with that name and opaque.
void unregister_state_section(const char *idstr, void *opaque);
StateSection *state_section_find(const char *idstr, int instance_id);
StateSection *state_sections_first(void);

// Writing a state: begin (live stage 1), iterate (stage 2, until it returns
// 1), complete (stage 3, then every full section, then the end record).
// Results: 0, 1 (iterate: every live section is done) or -EIO on a stream error.
int save_vm_state_begin(StateStream *f);
int save_vm_state_iterate(StateStream *f);
int save_vm_state_complete(StateStream *f);
// All three in one go with the VM stopped and the block devices flushed; the VM
// runs again afterwards when it ran before and the save succeeded.
int save_vm_state(StateStream *f);

// 0; -EINVAL for a bad magic, an unknown section, instance or record type,
// a version newer than the registered one, or a section whose load refused
// its data (the other sections still load); -4096 for an unknown format
// version; -EIO on a stream error. Sections loaded before a failure keep
// their new state.
int load_vm_state(StateStream *f);
