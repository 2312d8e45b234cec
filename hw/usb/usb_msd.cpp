// USB mass storage (Bulk-Only Transport, SCSI transparent commands): the
// bulk endpoints carry command wrappers, data and status wrappers between
// the guest and a SCSI disk model over a drive of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "block/block.h"
#include "hw/storage/scsi_disk.h"
#include "hw/usb/usb.h"

// Runs the device as a small state machine: a command wrapper on bulk endpoint 2 picks the data
// direction, the data phase moves bytes, and a status wrapper on endpoint 1 leads back to MSD_CMD.
// One cursor runs over the current USB transaction and another over the disk model's current
// chunk, and bytes move while both have some left. When the model has nothing ready, the
// transaction is parked and usb_msd_command_complete finishes it later. That callback may also run
// inside a call into the model, so the state is settled before a command or more data is
// requested.
enum { MSD_CMD = 0, MSD_DATA_OUT = 1, MSD_DATA_IN = 2, MSD_STATUS = 3 };
enum : uint32_t { CBW_SIGNATURE = 0x43425355, CSW_SIGNATURE = 0x53425355 };
enum { CBW_SIZE = 31, CSW_SIZE = 13 };

struct UsbMsdState {
    UsbDev dev;                 // must stay first
    int mode;
    // scsi_buf and scsi_len are a cursor into the chunk the model handed over; zero length means
    // the next chunk has yet to come through usb_msd_command_complete.
    uint32_t scsi_len;
    uint8_t *scsi_buf;
    // The same kind of cursor over the current transaction. usb_msd_data keeps usb_len within
    // data_len, so subtracting one from the other cannot wrap.
    uint32_t usb_len;
    uint8_t *usb_buf;
    // Bytes of the host's announced transfer still to be moved or dropped; zero ends the data
    // phase.
    uint32_t data_len;
    // Zero while the command runs, then data_len as it stood at completion. Nonzero therefore also
    // tells the data phase that the model ended short.
    uint32_t residue;
    uint32_t tag;
    BlockDevice *drive;
    ScsiTarget *scsi;
    int result;
    // Set only while a transaction is parked with USB_RESULT_ASYNC.
    UsbTransaction *packet;
};

static const uint8_t msd_device_descriptor[18] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01,
};

static const uint8_t msd_config_descriptor[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06,
    0x50, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

static const char *const msd_strings[] = {"VEXA 0.11.0", "VEXA USB HARDDRIVE", "1"};

static const UsbDescriptors msd_descriptors = {
    .device = msd_device_descriptor, .config = msd_config_descriptor,
    .config_length = (int)sizeof(msd_config_descriptor), .strings = msd_strings,
    .nb_strings = (int)std::size(msd_strings),
};

static uint32_t get_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

// buf needs room for CSW_SIZE bytes, which usb_msd_data checks before it answers or parks a status
// request.
static void usb_msd_write_csw(UsbMsdState *s, uint8_t *buf)
{
    put_le32(buf, CSW_SIGNATURE);
    put_le32(buf + 4, s->tag);
    put_le32(buf + 8, s->residue);
    buf[12] = (uint8_t)s->result;
}

static void usb_msd_copy_data(UsbMsdState *s)
{
    // The smaller side decides: 64-byte transactions against a 512-byte chunk move 64 each, and
    // the eighth empties the chunk.
    uint32_t n = s->usb_len < s->scsi_len ? s->usb_len : s->scsi_len;
    if (s->mode == MSD_DATA_IN)
        memcpy(s->usb_buf, s->scsi_buf, n);
    else
        memcpy(s->scsi_buf, s->usb_buf, n);
    s->usb_len -= n;
    s->scsi_len -= n;
    s->usb_buf += n;
    s->scsi_buf += n;
    s->data_len -= n;
    // Ask for more only after the cursors and data_len are updated: the model may call back from
    // inside this call, to load a new chunk or to take data_len as the residue.
    if (s->scsi_len == 0) {
        if (s->mode == MSD_DATA_IN)
            s->scsi->read_data(s->scsi, s->tag);
        else
            s->scsi->write_data(s->scsi, s->tag);
    }
}

// The model may hand over its next chunk at once; keep filling while it does.
static void usb_msd_copy_all(UsbMsdState *s)
{
    while (s->usb_len && s->scsi_len)
        usb_msd_copy_data(s);
}

static void usb_msd_finish_packet(UsbMsdState *s)
{
    UsbTransaction *t = s->packet;
    // Cleared before the callback, which may lead to a new transaction being parked here.
    s->packet = nullptr;
    t->complete(t, t->complete_opaque);
}

// arg is the chunk length for SCSI_REASON_DATA and otherwise the status, where nonzero means
// failure. No transaction need be parked when this runs.
static void usb_msd_command_complete(void *opaque, int reason, uint32_t tag, uint32_t arg)
{
    UsbMsdState *s = (UsbMsdState *)opaque;
    if (tag != s->tag)
        fprintf(stderr, "usb-msd: Unexpected SCSI Tag 0x%x\n", tag);
    if (reason == SCSI_REASON_DATA) {
        s->scsi_len = arg;
        s->scsi_buf = s->scsi->get_buf(s->scsi, tag);
        if (!s->scsi_buf)
            s->scsi_len = 0;
        if (s->packet) {
            usb_msd_copy_all(s);
            // A nested completion may already have finished the packet.
            if (s->packet && s->usb_len == 0)
                usb_msd_finish_packet(s);
        }
        return;
    }
    // What is still owed now is the residue: a 255-byte IN transfer for which the model supplied
    // 36 bytes leaves 219.
    s->residue = s->data_len;
    s->result = arg != 0;
    // With data still owed the mode stays as it is, and usb_msd_drop_rest uses up the transactions
    // that follow.
    if (!s->packet) {
        if (s->data_len == 0)
            s->mode = MSD_STATUS;
        return;
    }
    // This must be the parked status request, since a parked OUT still counts its unmoved bytes in
    // data_len. The wrapper goes straight into it and MSD_STATUS is skipped.
    if (s->data_len == 0 && s->mode == MSD_DATA_OUT) {
        usb_msd_write_csw(s, s->packet->data);
        s->mode = MSD_CMD;
    } else {
        // A parked data transaction is written off: with 219 bytes owed and 28 of a 64-byte IN
        // unfilled, the 28 go out as zeros and 191 remain.
        if (s->data_len) {
            s->data_len -= s->usb_len;
            if (s->mode == MSD_DATA_IN)
                memset(s->usb_buf, 0, s->usb_len);
            s->usb_len = 0;
        }
        if (s->data_len == 0)
            s->mode = MSD_STATUS;
    }
    usb_msd_finish_packet(s);
}

static void usb_msd_cancel_io(UsbTransaction *, void *opaque)
{
    UsbMsdState *s = (UsbMsdState *)opaque;
    s->scsi->cancel_io(s->scsi, s->tag);
    s->packet = nullptr;
    // Keeps a later transfer from copying out of the abandoned chunk.
    s->scsi_len = 0;
}

static int usb_msd_hold(UsbMsdState *s, UsbTransaction *t)
{
    s->packet = t;
    t->cancel = usb_msd_cancel_io;
    t->cancel_opaque = s;
    return USB_RESULT_ASYNC;
}

// Bytes the model will not move: data in goes out as zeros.
static void usb_msd_drop_rest(UsbMsdState *s)
{
    if (s->mode == MSD_DATA_IN)
        memset(s->usb_buf, 0, s->usb_len);
    s->data_len -= s->usb_len;
    if (s->data_len == 0)
        s->mode = MSD_STATUS;
    s->usb_len = 0;
}

static int usb_msd_command(UsbMsdState *s, UsbTransaction *t)
{
    const uint8_t *cbw = t->data;
    if (t->length != CBW_SIZE) {
        fprintf(stderr, "usb-msd: Bad CBW size");
        return USB_RESULT_STALL;
    }
    uint32_t sig = get_le32(cbw);
    if (sig != CBW_SIGNATURE) {
        fprintf(stderr, "usb-msd: Bad signature %08x\n", sig);
        return USB_RESULT_STALL;
    }
    if (cbw[13] != 0) {
        fprintf(stderr, "usb-msd: Bad LUN %d\n", cbw[13]);
        return USB_RESULT_STALL;
    }
    s->tag = get_le32(cbw + 4);
    s->data_len = get_le32(cbw + 8);
    // Without data the direction bit is ignored and the status phase comes next.
    if (s->data_len == 0)
        s->mode = MSD_STATUS;
    else if (cbw[12] & 0x80)
        s->mode = MSD_DATA_IN;
    else
        s->mode = MSD_DATA_OUT;
    // The fields the callback reads or changes are set before send_command, because the model may
    // complete the command inside it.
    s->residue = 0;
    s->result = 0;
    s->scsi_len = 0;
    s->scsi->send_command(s->scsi, s->tag, cbw + 15, 0);
    // The command already ended short, so no transfer may be started. One without data gets past
    // this test, but its mode is MSD_STATUS and neither branch below runs.
    if (s->residue)
        return t->length;
    if (s->mode == MSD_DATA_IN)
        s->scsi->read_data(s->scsi, s->tag);
    else if (s->mode == MSD_DATA_OUT)
        s->scsi->write_data(s->scsi, s->tag);
    return t->length;
}

static int usb_msd_data(UsbDev *dev, UsbTransaction *t)
{
    UsbMsdState *s = (UsbMsdState *)dev;
    if (t->length < 0)
        return USB_RESULT_STALL;
    uint32_t len = (uint32_t)t->length;
    if (t->pid == USB_TOKEN_OUT && t->endpoint == 2) {
        switch (s->mode) {
        case MSD_CMD:
            return usb_msd_command(s, t);
        case MSD_DATA_OUT:
            if (len > s->data_len)
                return USB_RESULT_STALL;
            s->usb_buf = t->data;
            s->usb_len = len;
            usb_msd_copy_all(s);
            // A finished command brings no further chunk, so parking the transaction would leave
            // it waiting for good.
            if (s->residue && s->usb_len) {
                usb_msd_drop_rest(s);
                return t->length;
            }
            if (s->usb_len)
                return usb_msd_hold(s, t);
            return t->length;
        default:
            return USB_RESULT_STALL;
        }
    }
    if (t->pid == USB_TOKEN_IN && t->endpoint == 1) {
        switch (s->mode) {
        case MSD_DATA_IN: {
            // With 10 bytes owed, a 64-byte IN returns 10. n is kept apart because copying counts
            // usb_len down.
            uint32_t n = len < s->data_len ? len : s->data_len;
            s->usb_buf = t->data;
            s->usb_len = n;
            usb_msd_copy_all(s);
            if (s->residue && s->usb_len) {
                usb_msd_drop_rest(s);
                return (int)n;
            }
            if (s->usb_len)
                return usb_msd_hold(s, t);
            return (int)n;
        }
        case MSD_STATUS:
            if (len < CSW_SIZE)
                return USB_RESULT_STALL;
            usb_msd_write_csw(s, t->data);
            s->mode = MSD_CMD;
            return CSW_SIZE;
        case MSD_DATA_OUT:
            // The data is all taken but the write has not been reported complete: the status
            // request waits, and the completion fills it in.
            if (len < CSW_SIZE || s->data_len)
                return USB_RESULT_STALL;
            return usb_msd_hold(s, t);
        default:
            return USB_RESULT_STALL;
        }
    }
    return USB_RESULT_STALL;
}

static int usb_msd_control(UsbDev *dev, int request, int value, int index, int, uint8_t *buf)
{
    UsbMsdState *s = (UsbMsdState *)dev;
    switch (request) {
    case 0x00fe:
        buf[0] = 0;
        return 1;
    case 0x00ff:
        s->mode = MSD_CMD;
        return 0;
    case 0x0201:
        if (index != 0x81 && value == 0)
            return USB_RESULT_STALL;
        return 0;
    default:
        return usb_standard_control(dev, &msd_descriptors, request, value, buf);
    }
}

static void usb_msd_reset(UsbDev *dev) { ((UsbMsdState *)dev)->mode = MSD_CMD; }

static void usb_msd_destroy(UsbDev *dev)
{
    UsbMsdState *s = (UsbMsdState *)dev;
    // A controller that still holds the transaction must not call back into us.
    if (s->packet) {
        s->packet->cancel = nullptr;
        s->packet = nullptr;
    }
    // The model goes before the drive it was created over, and s last because it holds both
    // pointers.
    s->scsi->destroy(s->scsi);
    bdrv_destroy_device(s->drive);
    free(s);
}

// Splits spec at its first colon: "format=raw:disk.img" names a format, ":a:b.img" opens a:b.img,
// and "a:b.img" is refused as an unknown option.
UsbDev *usb_msd_create(const char *spec)
{
    BlockFormat *fmt = nullptr;
    const char *file = spec;
    const char *colon = strchr(spec, ':');
    if (colon) {
        if (!strncmp(spec, "format=", 7)) {
            char name[32];
            // The prefix has no colon, so the one found lies at spec + 7 or later and n cannot be
            // negative.
            size_t n = (size_t)(colon - (spec + 7));
            if (n > sizeof(name) - 1)
                n = sizeof(name) - 1;
            memcpy(name, spec + 7, n);
            name[n] = 0;
            fmt = bdrv_format_by_name(name);
            if (!fmt) {
                printf("invalid format %s\n", name);
                return nullptr;
            }
        } else if (*spec != ':') {
            printf("unrecognized USB mass-storage option %s\n", spec);
            return nullptr;
        }
        file = colon + 1;
    }
    if (!*file) {
        printf("block device specification needed\n");
        return nullptr;
    }
    BlockDevice *bs = bdrv_new_device("usb");
    if (bdrv_open_image(bs, file, 0, fmt) < 0)
        return nullptr;
    UsbMsdState *s = (UsbMsdState *)calloc(1, sizeof(UsbMsdState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_default_transaction_handler;
    s->dev.handle_reset = usb_msd_reset;
    s->dev.handle_control = usb_msd_control;
    s->dev.handle_data = usb_msd_data;
    s->dev.handle_destroy = usb_msd_destroy;
    snprintf(s->dev.product_name, sizeof(s->dev.product_name), "VEXA USB MSD(%.16s)", file);
    s->drive = bs;
    s->scsi = scsi_disk_create(bs, 0, usb_msd_command_complete, s);
    s->mode = MSD_CMD;
    return &s->dev;
}

BlockDevice *usb_msd_get_drive(UsbDev *dev) { return ((UsbMsdState *)dev)->drive; }
