// Bluetooth core: scatternets, device set-up with the default link-manager
// callbacks, the null HCI, the configured-HCI table and the -bt options.
#include "hw/bt/bt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

BtScatternet *bt_scatternet_list;

static HciInterface *bt_hci_table[BT_MAX_HCIS];
static int bt_hci_count;        // filled entries of bt_hci_table
static int bt_hci_next;         // entries already handed to transports
static int bt_device_counter;   // devices set up so far, numbers their addresses

[[noreturn]] static void bt_fatal(const char *fmt, const char *func, const char *arg = nullptr)
{
    fprintf(stderr, fmt, func, arg);
    exit(255);
}

// Returns the net with this id, or appends an empty one, so an option may name a scatternet before
// anything has joined it.
BtScatternet *bt_scatternet_get(int id)
{
    // tail points at the link field itself, so at the end of the loop it is where the new net is
    // hooked in, even for an empty list.
    BtScatternet **tail = &bt_scatternet_list;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->id == id)
            return *tail;
    BtScatternet *net = (BtScatternet *)calloc(1, sizeof(BtScatternet));
    net->id = id;
    *tail = net;
    return net;
}

// ---- Default link-manager callbacks --------------------------------------------------

static void bt_default_connection_request(BtLink *req)
{
    // The request record may live on the caller's stack, as in the emulated controller, so the
    // accepted link gets its own heap record. bt_default_disconnect_slave frees it.
    BtLink *link = (BtLink *)calloc(1, sizeof(BtLink));
    link->slave = req->slave;
    link->host = req->host;
    // Zero tells the master's callback that the link was accepted; a reason left from an earlier
    // refusal would be read as a new one.
    req->host->refusal_reason = 0;
    req->host->lmp_connection_complete(link);
}

// The dummy callbacks stand in for the master role: a device that starts no connections gets no
// answers, so a call here ends the process.
static void bt_dummy_lmp_connection_complete(BtLink *link)
{
    if (link->slave->refusal_reason)
        bt_fatal("%s: stray LMP_not_accepted received, fixme\n", "bt_dummy_lmp_connection_complete");
    bt_fatal("%s: stray LMP_accepted received, fixme\n", "bt_dummy_lmp_connection_complete");
}

static void bt_dummy_lmp_disconnect_master(BtLink *)
{
    bt_fatal("%s: stray LMP_detach received, fixme\n", "bt_dummy_lmp_disconnect_master");
}

static void bt_default_disconnect_slave(BtLink *link) { free(link); }

static void bt_dummy_lmp_acl_resp(BtLink *, const uint8_t *, int, int)
{
    bt_fatal("%s: stray ACL response PDU, fixme\n", "bt_dummy_lmp_acl_resp");
}

static void bt_default_mode_change(BtLink *) {}

// Fits a device that is its own heap block. One embedded in a larger record, such as the HCI
// controller, must install its own destroy.
static void bt_device_default_destroy(BtDevice *dev)
{
    bt_device_done(dev);
    free(dev);
}

// Clears the whole record, so callers set their own fields and callbacks afterwards. lmp_acl_data
// stays null until they do.
void bt_device_setup(BtDevice *dev, BtScatternet *net)
{
    memset(dev, 0, sizeof(*dev));
    dev->inquiry_scan = 1;
    dev->page_scan = 1;
    int n = bt_device_counter++;
    // Device 258 (0x0102) gets the bytes 02 01 d0 ba be ba, least significant first.
    const uint8_t addr[6] = {(uint8_t)n, (uint8_t)(n >> 8), 0xd0, 0xba, 0xbe, 0xba};
    memcpy(dev->bd_addr, addr, 6);
    dev->lmp_connection_request = bt_default_connection_request;
    dev->lmp_connection_complete = bt_dummy_lmp_connection_complete;
    dev->lmp_disconnect_master = bt_dummy_lmp_disconnect_master;
    dev->lmp_disconnect_slave = bt_default_disconnect_slave;
    dev->lmp_acl_resp = bt_dummy_lmp_acl_resp;
    dev->lmp_mode_change = bt_default_mode_change;
    dev->destroy = bt_device_default_destroy;
    dev->scatternet = net;
    dev->next = net->devices;
    net->devices = dev;
}

void bt_device_done(BtDevice *dev)
{
    // Walks the link fields, so the newest device is unlinked like any other. A device missing
    // from the list ends the process.
    for (BtDevice **p = &dev->scatternet->devices; *p; p = &(*p)->next)
        if (*p == dev) {
            *p = dev->next;
            return;
        }
    bt_fatal("%s: bad bt device \"%s\"\n", "bt_device_done", dev->name ? dev->name : "(null)");
}

// ---- Null and pass-through HCIs ------------------------------------------------------

static int bt_null_hci_set_bdaddr(HciInterface *, const uint8_t *) { return BT_ENOTSUP; }
static void bt_null_hci_noop(HciInterface *, const uint8_t *, int) {}

HciInterface bt_null_hci = {
    .set_address = bt_null_hci_set_bdaddr,
    .send_command = bt_null_hci_noop,
    .send_sco = bt_null_hci_noop,
    .send_acl = bt_null_hci_noop,
};

HciInterface *bt_passthrough_hci_stub(const char *)
{
    fprintf(stderr, "vexa: bluetooth passthrough not supported (yet)\n");
    return nullptr;
}

// Hands the HCIs out in option order, one per call. Once they run out, the caller gets the shared
// null HCI rather than a null pointer.
HciInterface *bt_hci_next_configured(void)
{
    if (bt_hci_next >= bt_hci_count)
        return &bt_null_hci;
    return bt_hci_table[bt_hci_next++];
}

// A whole-text number as strtol reads it with base 0; false on trailing text.
static bool bt_parse_vlan(const char *s, int *out)
{
    char *end;
    // Base 0 accepts 16, 0x10 and 020 as the same number. Empty text fails because strtol consumes
    // nothing.
    long v = strtol(s, &end, 0);
    if (end == s || *end)
        return false;
    *out = (int)v;
    return true;
}

HciInterface *bt_hci_from_spec(const char *spec)
{
    if (!strcmp(spec, "null"))
        return &bt_null_hci;
    // The character after the prefix must be the end or a colon: host:hci1 passes hci1 on, while
    // hostx falls through to the error.
    if (!strncmp(spec, "host", 4) && (spec[4] == 0 || spec[4] == ':'))
        return bt_passthrough_hci_stub(spec[4] ? spec + 5 : "hci0");
    if (!strcmp(spec, "hci"))
        return bt_hci_create(bt_scatternet_get(0));
    int vlan;
    if (!strncmp(spec, "hci,vlan=", 9) && bt_parse_vlan(spec + 9, &vlan))
        return bt_hci_create(bt_scatternet_get(vlan));
    fprintf(stderr, "vexa: Unknown bluetooth HCI `%s'.\n", spec);
    return nullptr;
}

// ---- -bt options ---------------------------------------------------------------------

[[noreturn]] static void bt_config_error(const char *fmt, const char *arg = nullptr)
{
    fprintf(stderr, fmt, arg);
    exit(1);
}

static void bt_option_hci(const char *text)
{
    const char *rest = text + 3;
    if (*rest && *rest != ',')
        bt_config_error("vexa: bad bluetooth parameter '%s'\n", text);
    // hci and hci,vlan=2 go on whole because bt_hci_from_spec knows those forms; hci,null is cut
    // to null.
    const char *spec = *rest == ',' && strncmp(rest, ",vlan=", 6) ? rest + 1 : text;
    if (bt_hci_count >= BT_MAX_HCIS) {
        fprintf(stderr, "vexa: Too many bluetooth HCIs (max %i).\n", BT_MAX_HCIS);
        exit(1);
    }
    HciInterface *hci = bt_hci_from_spec(spec);
    if (!hci)
        exit(1);
    // The last byte counts up with the table index, so the third HCI ends in 0x58. The null HCI
    // refuses the address, which is not an error here.
    const uint8_t addr[6] = {0x52, 0x54, 0x00, 0x12, 0x34, (uint8_t)(0x56 + bt_hci_count)};
    hci->set_address(hci, addr);
    bt_hci_table[bt_hci_count++] = hci;
}

static void bt_option_vhci(const char *text)
{
    const char *rest = text + 4;
    int vlan = 0;
    if (*rest) {
        if (strncmp(rest, ",vlan=", 6)) {
            if (*rest == ',')
                bt_config_error("vexa: bad parameter '%s'\n", rest + 1);
            bt_config_error("vexa: bad bluetooth parameter '%s'\n", text);
        }
        if (!bt_parse_vlan(rest + 6, &vlan))
            bt_config_error("vexa: bad scatternet '%s'\n", rest + 6);
    }
    BtScatternet *net = bt_scatternet_get(vlan);
    // Tested before bt_hci_create, which adds the controller itself to this net and would hide the
    // warning.
    if (!net->devices)
        fprintf(stderr, "vexa: warning: adding a VHCI to an empty scatternet %i\n", vlan);
    bt_vhci_attach(bt_hci_create(net));
}

static void bt_option_device(const char *text)
{
    const char *name = text + 7;
    const char *vlan_key = strstr(name, ",vlan=");
    size_t len = vlan_key ? (size_t)(vlan_key - name) : strlen(name);
    char devname[10];
    // Nine characters are one more than keyboard has, so a longer name still differs after the
    // cut.
    if (len > 9)
        len = 9;
    memcpy(devname, name, len);
    devname[len] = 0;
    int vlan = 0;
    if (vlan_key && !bt_parse_vlan(vlan_key + 6, &vlan))
        bt_config_error("vexa: unrecognised bluetooth vlan Id\n");
    BtScatternet *net = bt_scatternet_get(vlan);
    if (!net->devices)
        fprintf(stderr, "vexa: warning: adding a slave device to an empty scatternet %i\n", vlan);
    if (strcmp(devname, "keyboard"))
        bt_config_error("vexa: unsupported bluetooth device `%s'\n", devname);
    if (!bt_hid_keyboard_create(net))
        exit(1);
}

void bt_option_apply(const char *text)
{
    if (!strncmp(text, "hci", 3))
        bt_option_hci(text);
    else if (!strncmp(text, "vhci", 4))
        bt_option_vhci(text);
    else if (!strncmp(text, "device:", 7))
        bt_option_device(text);
    else
        bt_config_error("vexa: bad bluetooth parameter '%s'\n", text);
}

void bt_forget_all(void)
{
    // Forgets the nets without freeing them; later devices are numbered from zero again.
    bt_scatternet_list = nullptr;
    bt_hci_count = 0;
    bt_hci_next = 0;
    bt_device_counter = 0;
    bt_null_hci.transport_opaque = nullptr;
    bt_null_hci.receive_event = nullptr;
    bt_null_hci.receive_acl = nullptr;
}
