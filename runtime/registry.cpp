// Start-up registry and machine list.
#include "runtime/registry.h"
#include "runtime/cutils.h"
#include "hw/sound/ac97.h"
#include "hw/sound/es1370.h"
#include "block/image_formats.h"
#include "block/raw.h"
#include "block/vcow.h"
#include "block/vcow2.h"
#include "block/vvfat.h"
#include "hw/other_boards/ads7846.h"
#include "hw/pc/boards.h"
#include "hw/other_boards/escc.h"
#include "hw/other_boards/esp.h"
#include "hw/storage/fdc.h"
#include "hw/storage/lsi53c895a.h"
#include "hw/other_boards/lm8323.h"
#include "hw/other_boards/m48t59.h"
#include "hw/other_boards/max111x.h"
#include "hw/other_boards/max7310.h"
#include "hw/nic/ne2000.h"
#include "hw/nic/pcnet.h"
#include "hw/nic/rtl8139.h"
#include "hw/nic/e1000.h"
#include "hw/nic/eepro100.h"
#include "hw/bus/smbus.h"
#include "hw/other_boards/ssi_sd.h"
#include "hw/other_boards/ssd0303.h"
#include "hw/other_boards/ssd0323.h"
#include "hw/other_boards/tmp105.h"
#include "hw/other_boards/twl92230.h"
#include "hw/other_boards/wm8750.h"
#include "hw/virtio/virtio_pci.h"

#include <cstring>

struct InitRegistryList {
    InitRegistryEntry *first;
    InitRegistryEntry **last_next; // where the next entry is linked
};

static InitRegistryList init_lists[3];
static bool init_lists_ready;

static InitRegistryList *init_list(int kind)
{
    if (!init_lists_ready) {
        for (auto &l : init_lists) {
            l.first = nullptr;
            l.last_next = &l.first;
        }
        init_lists_ready = true;
    }
    if (kind < 0 || kind > 2)
        return nullptr;
    return &init_lists[kind];
}

void init_registry_add(InitFunction *init, int kind)
{
    InitRegistryList *l = init_list(kind);
    if (!l)
        return;
    InitRegistryEntry *e = mem_new_zeroed<InitRegistryEntry>();
    e->init = init;
    e->prev_next = l->last_next;
    *l->last_next = e;
    l->last_next = &e->next;
}

void init_registry_run(int kind)
{
    InitRegistryList *l = init_list(kind);
    if (!l)
        return;
    for (InitRegistryEntry *e = l->first; e; e = e->next)
        e->init();
}

// The one list of built-in registrations, in run order within each kind. An
// owner that lands adds its line at its place here; lines still commented out
// belong to code that does not exist yet.
void init_registry_setup(void)
{
    static bool done;
    if (done)
        return;
    done = true;

    // Block formats: raw + host_device, nbd, parallels, vcow2, vvfat, vpc,
    // bochs, dmg, cloop, vmdk, vcow.
    init_registry_add(raw_formats_register, INIT_BLOCK_FORMATS);
    init_registry_add(nbd_register, INIT_BLOCK_FORMATS);
    init_registry_add(parallels_register, INIT_BLOCK_FORMATS);
    init_registry_add(vcow2_register, INIT_BLOCK_FORMATS);
    init_registry_add(vvfat_register, INIT_BLOCK_FORMATS);
    init_registry_add(vpc_register, INIT_BLOCK_FORMATS);
    init_registry_add(bochs_register, INIT_BLOCK_FORMATS);
    init_registry_add(dmg_register, INIT_BLOCK_FORMATS);
    init_registry_add(cloop_register, INIT_BLOCK_FORMATS);
    init_registry_add(vmdk_register, INIT_BLOCK_FORMATS);
    init_registry_add(vcow_register, INIT_BLOCK_FORMATS);

    // Device models: esp, lsi53c895a, escc, m48t59, the virtio PCI functions
    // (blk, net, console, balloon), ssi-sd, lm8323, tmp105, twl92230, ads7846,
    // ssd0323, ssd0303, wm8750, max1110/max1111, max7310, smbus-eeprom, fdc,
    // AC97, ES1370, e1000, rtl8139, pcnet, ne2k_pci, i82551/i82557b/i82559er.
    init_registry_add(esp_register, INIT_DEVICE_MODELS);
    init_registry_add(lsi_register, INIT_DEVICE_MODELS);
    init_registry_add(escc_register, INIT_DEVICE_MODELS);
    init_registry_add(m48t59_register, INIT_DEVICE_MODELS);
    init_registry_add(virtio_pci_register, INIT_DEVICE_MODELS);   // blk, console, balloon so far
    init_registry_add(ssi_sd_register, INIT_DEVICE_MODELS);
    init_registry_add(lm8323_register, INIT_DEVICE_MODELS);
    init_registry_add(tmp105_register, INIT_DEVICE_MODELS);
    init_registry_add(twl92230_register, INIT_DEVICE_MODELS);
    init_registry_add(ads7846_register, INIT_DEVICE_MODELS);
    init_registry_add(ssd0323_register, INIT_DEVICE_MODELS);
    init_registry_add(ssd0303_register, INIT_DEVICE_MODELS);
    init_registry_add(wm8750_register, INIT_DEVICE_MODELS);
    init_registry_add(max111x_register, INIT_DEVICE_MODELS);
    init_registry_add(max7310_register, INIT_DEVICE_MODELS);
    init_registry_add(smbus_eeprom_register, INIT_DEVICE_MODELS);
    init_registry_add(fdctrl_register, INIT_DEVICE_MODELS);
    init_registry_add(ac97_register, INIT_DEVICE_MODELS);
    init_registry_add(es1370_register, INIT_DEVICE_MODELS);
    init_registry_add(e1000_register, INIT_DEVICE_MODELS);
    init_registry_add(rtl8139_register, INIT_DEVICE_MODELS);
    init_registry_add(pcnet_register, INIT_DEVICE_MODELS);
    init_registry_add(ne2000_register, INIT_DEVICE_MODELS);
    init_registry_add(eepro100_register, INIT_DEVICE_MODELS);

    // Machines.
    init_registry_add(pc_machines_register, INIT_MACHINES);
}

static MachineDescriptor *machine_list;

void machine_descriptor_register(MachineDescriptor *m)
{
    MachineDescriptor **p = &machine_list;
    for (; *p; p = &(*p)->next) {
        if (*p == m)
            return; // already listed: relinking would make a cycle
    }
    m->next = nullptr;
    *p = m;
}

MachineDescriptor *machine_list_first(void)
{
    return machine_list;
}

MachineDescriptor *machine_find(const char *name)
{
    for (MachineDescriptor *m = machine_list; m; m = m->next) {
        if (!strcmp(m->name, name) || (m->alias && !strcmp(m->alias, name)))
            return m;
    }
    return nullptr;
}

MachineDescriptor *machine_default(void)
{
    for (MachineDescriptor *m = machine_list; m; m = m->next) {
        if (m->is_default)
            return m;
    }
    return nullptr;
}
