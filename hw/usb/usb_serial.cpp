// USB-to-serial adapter answering the FTDI FT232 vendor requests: bulk OUT
// goes to a character device, its input comes back on bulk IN behind the
// two status bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hw/usb/usb.h"
#include "runtime/chardev.h"

// Bridges a character device to a USB device that the guest drives with vendor control requests.
// Back-end input enters through usb_serial_read, waits in a ring inside UsbSerialState, and leaves
// in usb_serial_data when the host polls endpoint 1; OUT data on endpoint 2 goes straight to the
// back-end with no buffering. Control requests rewrite the stored line parameters and pass the
// whole set down again. The back-end is opened before the state is allocated, and its handlers are
// set last, when the ring and the parameters are ready for them.
enum { SERIAL_RING = 384, SERIAL_BREAK = 0x10, SERIAL_LINE_THRE = 0x20, SERIAL_LINE_TEMT = 0x40 };

struct UsbSerialState {
    UsbDev dev;                 // must stay first
    uint8_t recv_buf[SERIAL_RING];
    // Index of the oldest unread byte; the write position is not stored but derived as (recv_ptr +
    // recv_used) % SERIAL_RING. With recv_ptr 380 and recv_used 10 the next byte lands at index 6.
    uint16_t recv_ptr;
    uint16_t recv_used;
    uint8_t event_chr;
    uint8_t error_chr;
    // Holds SERIAL_BREAK from the back-end's break event until an IN packet has reported it.
    uint8_t event_trigger;
    // Kept as a whole because each SET_PARAMS call passes the full set: 0x4003 changes only the
    // speed and 0x4004 only the framing.
    CharSerialParams params;
    int latency;
    CharDevice *chardev;
    uint8_t device_descriptor[18];  // carries vendorid and productid
    UsbDescriptors descriptors;
};

static int serial_counter;

static const uint8_t serial_config_descriptor[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0xff,
    0xff, 0x02, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

static const char *const serial_strings[] = {"VEXA 0.11.0", "VEXA USB SERIAL", "1"};

// Empties the ring and forgets a pending break, but leaves the line parameters and latency as the
// guest set them. It serves USB reset, request 0x4000 with value 0 and the back-end's reset event
// alike.
static void usb_serial_reset(UsbDev *dev)
{
    UsbSerialState *s = (UsbSerialState *)dev;
    s->event_chr = 0x0d;
    s->event_trigger = 0;
    s->recv_ptr = 0;
    s->recv_used = 0;
}

static uint8_t serial_modem_status(UsbSerialState *s)
{
    int lines = 0;
    // A back-end without modem lines is reported as CTS, DSR and carrier on with no ring (0x80 |
    // 0x20 | 0x10 | 1), so a guest waiting for those lines can go on.
    if (chardev_ioctl(s->chardev, CHARDEV_IOCTL_SERIAL_GET_TIOCM, &lines) == CHARDEV_ENOTSUP)
        return 0xb1;
    uint8_t st = 1;
    if (lines & CHARDEV_TIOCM_CTS)
        st |= 0x10;
    if (lines & CHARDEV_TIOCM_DSR)
        st |= 0x20;
    if (lines & CHARDEV_TIOCM_RI)
        st |= 0x40;
    if (lines & CHARDEV_TIOCM_CAR)
        st |= 0x80;
    return st;
}

// Works in eighths of a divisor: the low 14 bits of value are the whole part, and a 3-bit code
// from value and index selects the fraction. For value 0x4138, index 0: divisor 312, code 4, full
// = 312 * 8 + 4 = 2500, giving 9600 baud.
static int serial_baud(int value, int index)
{
    static const int sub_codes[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    int divisor = value & 0x3fff;
    int code = sub_codes[((index & 1) << 2) | ((value >> 14) & 3)];
    int full = divisor * 8 + code;
    // Divisors 1 and 0 without a fraction are special codes for 2000000 and 3000000 baud. The
    // second also keeps full from being zero in the division below.
    if (code == 0 && divisor == 1)
        full = 12;
    else if (code == 0 && divisor == 0)
        full = 8;
    return 24000000 / full;
}

static int usb_serial_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    UsbSerialState *s = (UsbSerialState *)dev;
    (void)length;
    switch (request) {
    case USB_REQ_DEVICE_SET_INTERFACE:
        // Taken only in its interface form.
        return USB_RESULT_STALL;
    case USB_REQ_INTERFACE_SET_INTERFACE:
    case 0x0201:
    case 0x4002:
        return 0;
    case 0x4000:
        if (value == 0) {
            usb_serial_reset(dev);
        } else if (value == 1) {
            // Drops only the buffered input; unlike value 0, a pending break and event_chr
            // survive.
            s->recv_ptr = 0;
            s->recv_used = 0;
        }
        return 0;
    case 0x4001: {
        int lines = 0;
        chardev_ioctl(s->chardev, CHARDEV_IOCTL_SERIAL_GET_TIOCM, &lines);
        // The high byte of value selects which lines change and the low byte gives their levels,
        // hence the read before the write: 0x0101 raises DTR and leaves RTS alone, 0x0200 drops
        // RTS and leaves DTR alone.
        if (value & 0x200)
            lines = (value & 2) ? lines | CHARDEV_TIOCM_RTS : lines & ~CHARDEV_TIOCM_RTS;
        if (value & 0x100)
            lines = (value & 1) ? lines | CHARDEV_TIOCM_DTR : lines & ~CHARDEV_TIOCM_DTR;
        chardev_ioctl(s->chardev, CHARDEV_IOCTL_SERIAL_SET_TIOCM, &lines);
        return 0;
    }
    case 0x4003:
        s->params.speed = serial_baud(value, index);
        chardev_ioctl(s->chardev, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &s->params);
        return 0;
    case 0x4004: {
        static const int parities[3] = {'N', 'O', 'E'};
        // Value 0x0208 means even parity, one stop bit and 8 data bits; 0x1008 means no parity and
        // two stop bits. Unsupported codes stall before params is touched, so a refused request
        // changes nothing.
        int parity = (value >> 8) & 7, stop = (value >> 11) & 3;
        if (parity > 2 || (stop != 0 && stop != 2))
            return USB_RESULT_STALL;
        s->params.parity = parities[parity];
        s->params.stop_bits = stop == 2 ? 2 : 1;
        // The low byte is the word size; a host line cannot take 0 bits.
        if ((value & 0xff) >= 5 && (value & 0xff) <= 8)
            s->params.data_bits = value & 0xff;
        chardev_ioctl(s->chardev, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &s->params);
        return 0;
    }
    case 0x4006:
        s->event_chr = (uint8_t)value;
        return 0;
    case 0x4007:
        s->error_chr = (uint8_t)value;
        return 0;
    case 0x4009:
        s->latency = value;
        return 0;
    case USB_REQ_DEVICE_GET_STATUS:
        // Bus-powered, as its configuration says: no self-powered bit.
        buf[0] = (uint8_t)(dev->remote_wakeup << 1);
        buf[1] = 0;
        return 2;
    case 0xc005:
        // Line status: bytes go out at once, so the transmitter is always
        // empty; a driver waits on these bits before it closes the port.
        buf[0] = serial_modem_status(s);
        buf[1] = SERIAL_LINE_THRE | SERIAL_LINE_TEMT;
        return 2;
    case 0xc00a:
        buf[0] = (uint8_t)s->latency;
        return 1;
    default:
        return usb_standard_control(dev, &s->descriptors, request, value, buf);
    }
}

static int usb_serial_data(UsbDev *dev, UsbTransaction *t)
{
    UsbSerialState *s = (UsbSerialState *)dev;
    if (t->pid == USB_TOKEN_OUT && t->endpoint == 2) {
        chardev_write(s->chardev, t->data, t->length);
        return 0;
    }
    if (t->pid != USB_TOKEN_IN || t->endpoint != 1)
        return USB_RESULT_STALL;
    // The two status bytes come first, so a packet needs room for at least one more byte to carry
    // input.
    if (t->length <= 2)
        return USB_RESULT_NAK;
    t->data[0] = serial_modem_status(s);
    // A break travels alone in a two-byte packet ahead of any buffered input, and clearing the bit
    // first makes it reported once.
    if (s->event_trigger & SERIAL_BREAK) {
        s->event_trigger &= ~SERIAL_BREAK;
        t->data[1] = SERIAL_BREAK;
        return 2;
    }
    t->data[1] = 0;
    // A 64-byte packet carries at most 62 input bytes: with 100 buffered, one poll takes 62, the
    // next 38, and the one after gets NAK.
    int n = t->length - 2;
    if (n > s->recv_used)
        n = s->recv_used;
    if (n == 0)
        return USB_RESULT_NAK;
    for (int i = 0; i < n; i++)
        t->data[2 + i] = s->recv_buf[(s->recv_ptr + i) % SERIAL_RING];
    s->recv_used = (uint16_t)(s->recv_used - n);
    s->recv_ptr = (uint16_t)((s->recv_ptr + n) % SERIAL_RING);
    return n + 2;
}

static int usb_serial_can_read(void *opaque)
{
    UsbSerialState *s = (UsbSerialState *)opaque;
    return SERIAL_RING - s->recv_used;
}

static void usb_serial_read(void *opaque, const uint8_t *buf, int len)
{
    UsbSerialState *s = (UsbSerialState *)opaque;
    // A back-end that ignores can_read loses what does not fit.
    int room = SERIAL_RING - s->recv_used;
    if (len > room)
        len = room;
    for (int i = 0; i < len; i++)
        s->recv_buf[(s->recv_ptr + s->recv_used + i) % SERIAL_RING] = buf[i];
    s->recv_used = (uint16_t)(s->recv_used + len);
}

static void usb_serial_event(void *opaque, int event)
{
    UsbSerialState *s = (UsbSerialState *)opaque;
    // Breaks that arrive before the next IN packet merge into one, since a single bit records
    // them.
    if (event == CHARDEV_EVENT_BREAK)
        s->event_trigger |= SERIAL_BREAK;
    else if (event == CHARDEV_EVENT_RESET)
        usb_serial_reset(&s->dev);
}

static void usb_serial_destroy(UsbDev *dev)
{
    UsbSerialState *s = (UsbSerialState *)dev;
    // The back-end holds s as its callback argument, so it is closed before the memory is freed.
    chardev_close(s->chardev);
    free(s);
}

// "vendorid=" or "productid=" at p: the hexadecimal number, with p moved past
// it and its commas; false (after the message) when it is malformed.
static bool serial_id_option(const char **p, const char *label, uint16_t *id)
{
    const char *text = *p;
    char *end;
    unsigned long v = strtoul(text, &end, 16);
    // The end of the string is accepted here as a separator; the caller's loop then reports the
    // missing back-end.
    if (end == text || (*end && *end != ',' && *end != ':')) {
        printf("bogus %s ID %s\n", label, text);
        return false;
    }
    *id = (uint16_t)v;
    while (*end == ',')
        end++;
    *p = end;
    return true;
}

static UsbDev *usb_serial_open(const char *spec);

UsbDev *usb_serial_create(const char *spec)
{
    UsbDev *dev = usb_serial_open(spec);
    // The messages go before the caller's warning on standard error.
    fflush(stdout);
    return dev;
}

static UsbDev *usb_serial_open(const char *spec)
{
    uint16_t vendorid = 0x0403, productid = 0x6001;
    const char *p = spec;
    // Options run up to the first colon and the rest names the back-end: in
    // "vendorid=0403,productid=6001:pty" each option call leaves p on the next option or on the
    // colon, and backend becomes "pty".
    while (*p != ':') {
        if (!*p) {
            printf("character device specification needed\n");
            return nullptr;
        }
        if (!strncmp(p, "vendorid=", 9)) {
            p += 9;
            if (!serial_id_option(&p, "vendor", &vendorid))
                return nullptr;
        } else if (!strncmp(p, "productid=", 10)) {
            p += 10;
            if (!serial_id_option(&p, "product", &productid))
                return nullptr;
        } else {
            printf("unrecognized serial USB option %s\n", p);
            return nullptr;
        }
    }
    const char *backend = p + 1;
    char label[32];
    snprintf(label, sizeof(label), "usbserial%d", serial_counter++);
    // Opened before the allocation, so a failure here leaves nothing to free.
    CharDevice *chr = chardev_open(label, backend);
    if (!chr)
        return nullptr;
    UsbSerialState *s = (UsbSerialState *)calloc(1, sizeof(UsbSerialState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_default_transaction_handler;
    s->dev.handle_reset = usb_serial_reset;
    s->dev.handle_control = usb_serial_control;
    s->dev.handle_data = usb_serial_data;
    s->dev.handle_destroy = usb_serial_destroy;
    s->chardev = chr;
    const uint8_t device_descriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08,
                                           (uint8_t)vendorid, (uint8_t)(vendorid >> 8),
                                           (uint8_t)productid, (uint8_t)(productid >> 8),
                                           0x00, 0x04, 0x01, 0x02, 0x03, 0x01};
    // The descriptors keep a pointer for the life of the device, so the local table is copied into
    // the state, where each adapter has its own IDs.
    memcpy(s->device_descriptor, device_descriptor, sizeof(device_descriptor));
    s->descriptors = {.device = s->device_descriptor, .config = serial_config_descriptor,
                      .config_length = (int)sizeof(serial_config_descriptor),
                      .strings = serial_strings, .nb_strings = (int)std::size(serial_strings)};
    // A host line takes a baud-rate request before any SET_DATA.
    s->params = {9600, 'N', 8, 1};
    char name[64];
    snprintf(name, sizeof(name), "VEXA USB Serial(%.16s)", backend);
    // The name is cut to 31 characters. The fixed prefix takes 16, so a back-end string of up to
    // 14 characters keeps its closing parenthesis.
    snprintf(s->dev.product_name, sizeof(s->dev.product_name), "%.31s", name);
    s->event_chr = 0x0d;
    chardev_set_handlers(chr, usb_serial_can_read, usb_serial_read, usb_serial_event, s);
    return &s->dev;
}
