// The table of guest NICs: -net nic entries, model checks and boot flags
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"

NicConfig nic_table[MAX_NICS];
int nic_count;

// The whole text as one number of any base; 0 when something follows it.
static int read_number(const char *text, unsigned long *out)
{
    if (!text[0])
        return 0;
    char *end;
    errno = 0;
    *out = strtoul(text, &end, 0);
    return !*end && !errno;
}

// Six hexadecimal bytes separated by '-' or ':'; 0 on bad syntax.
static int parse_mac(uint8_t mac[6], const char *text)
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit((unsigned char)*p))
            return 0;
        char *end;
        unsigned long v = strtoul(p, &end, 16);
        if (v > 0xff)
            return 0;
        mac[i] = (uint8_t)v;
        p = end;
        if (i < 5) {
            if (*p != '-' && *p != ':')
                return 0;
            p++;
        }
    }
    return *p == '\0';
}

int net_nic_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options)
{
    static const char *const keys[] = {"vlan", "name", "macaddr", "model", "addr",
                                       "id",   "vectors", nullptr};
    char buf[1024];
    if (option_keys_check(buf, sizeof(buf), keys, options) < 0) {
        net_error_report(mon, "invalid parameter '%s' in '%s'\n", buf, options);
        return -1;
    }
    int idx = 0;
    while (idx < MAX_NICS && nic_table[idx].used)
        idx++;
    if (idx == MAX_NICS || nic_count >= MAX_NICS) {
        net_error_report(mon, "Too Many NICs\n");
        return -1;
    }
    NicConfig *nd = &nic_table[idx];
    // A reused entry starts afresh: texts of an earlier NIC (or of a failed
    // option) must not leak into this one.
    mem_free(nd->model);
    mem_free(nd->name);
    mem_free(nd->devaddr);
    mem_free(nd->id);
    nd->model = nd->name = nd->devaddr = nd->id = nullptr;
    nd->vc = nullptr;
    nd->priv = nullptr;
    nd->bootable = 0;

    static const uint8_t default_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    memcpy(nd->macaddr, default_mac, 6);
    nd->macaddr[5] = (uint8_t)(0x56 + idx);

    if (option_value_get(buf, sizeof(buf), "macaddr", options) > 0) {
        unsigned long v;
        if (read_number(buf, &v) && v <= 0xffffff) {
            nd->macaddr[3] = (uint8_t)(v >> 16);
            nd->macaddr[4] = (uint8_t)(v >> 8);
            nd->macaddr[5] = (uint8_t)v;
        } else if (!parse_mac(nd->macaddr, buf)) {
            net_error_report(mon, "invalid syntax for ethernet address\n");
            return -1;
        }
    }
    if (option_value_get(buf, sizeof(buf), "model", options) > 0)
        nd->model = text_dup(buf);
    if (option_value_get(buf, sizeof(buf), "addr", options) > 0)
        nd->devaddr = text_dup(buf);
    if (option_value_get(buf, sizeof(buf), "id", options) > 0)
        nd->id = text_dup(buf);
    nd->nvectors = -1;
    if (option_value_get(buf, sizeof(buf), "vectors", options) > 0) {
        unsigned long v;
        if (!read_number(buf, &v)) {
            net_error_report(mon, "invalid syntax for # of vectors\n");
            return -1;
        }
        if (v > 0x7ffffff) {
            net_error_report(mon, "invalid # of vectors\n");
            return -1;
        }
        nd->nvectors = (int)v;
    }
    nd->vlan = vlan;
    nd->name = name ? text_dup(name) : nullptr;
    nd->used = 1;
    nic_count++;
    vlan->nic_count++;
    return idx;
}

static void print_models(const char *const *models)
{
    fprintf(stderr, "vexa: Supported NIC models: ");
    for (int i = 0; models[i]; i++)
        fprintf(stderr, "%s%c", models[i], models[i + 1] ? ',' : '\n');
    if (!models[0])
        fputc('\n', stderr);
}

int nic_model_validate(NicConfig *nd, const char *const *models, const char *default_model)
{
    if (!nd->model)
        nd->model = text_dup(default_model);
    if (!strcmp(nd->model, "?")) {
        print_models(models);
        exit(0);
    }
    for (int i = 0; models[i]; i++)
        if (!strcmp(nd->model, models[i]))
            return 0;
    fprintf(stderr, "vexa: Unsupported NIC model: %s\n", nd->model);
    print_models(models);
    exit(1);
}

int nic_model_validate_one(NicConfig *nd, const char *model)
{
    const char *const models[] = {model, nullptr};
    return nic_model_validate(nd, models, model);
}

void nic_boot_mask_apply(int mask)
{
    for (int i = 0; i < nic_count && i < MAX_NICS; i++) {
        if (mask & (1 << i)) {
            nic_table[i].bootable = 1;
            mask &= ~(1 << i);
        }
    }
    if (mask) {
        fprintf(stderr, "Cannot boot from non-existent NIC\n");
        exit(1);
    }
}

void nic_config_release(NicConfig *nd)
{
    nd->vlan->nic_count--;
    nic_count--;
    nd->used = 0;
    mem_free(nd->model);
    nd->model = nullptr;
    nd->vc = nullptr;
    nd->priv = nullptr;
}
