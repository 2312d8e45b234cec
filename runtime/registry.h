// Start-up registry: the init functions of block formats, device models and
// machines, recorded before option parsing and run by their owners in order;
// and the list of machine descriptors those inits register.
#pragma once

struct MachineDescriptor;

enum InitKind { INIT_BLOCK_FORMATS = 0, INIT_DEVICE_MODELS = 1, INIT_MACHINES = 2 };

typedef void InitFunction(void);

struct InitRegistryEntry {
    int unused; // stays 0
    InitFunction *init;
    InitRegistryEntry *next;
    InitRegistryEntry **prev_next; // the previous entry's next field (or the head)
};

// Appends init to the list of that kind.
void init_registry_add(InitFunction *init, int kind);
// Calls every init function of that kind in the order they were added.
void init_registry_run(int kind);
// Adds every built-in init function in its documented order; later calls do nothing.
void init_registry_setup(void);

// Appends a machine to the machine list (its next link is cleared first).
void machine_descriptor_register(MachineDescriptor *m);
MachineDescriptor *machine_list_first(void);
// The machine whose name or alias is name, or nullptr.
MachineDescriptor *machine_find(const char *name);
// The first registered machine with the default flag, or nullptr.
MachineDescriptor *machine_default(void);
