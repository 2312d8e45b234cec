// 93Cxx serial EEPROM: start bit, 2-bit opcode, 6 or 8 address bits, 16 data
// bits, shifted on rising clock edges while chip select is high.
#include "hw/nic/eeprom93xx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

// Emulates the serial EEPROM as a state machine driven by its input lines: eeprom93xx_write
// compares the new levels with the stored ones and acts on the edge it finds. A rising select
// starts a cycle, rising clocks shift in the start bit, opcode, address and data, and a falling
// select carries out writes and erases. Reads leave bit by bit through eedo, which eeprom93xx_read
// returns. The owner fills the words directly through eeprom93xx_data, and a state section can
// save the chip in mid-cycle.
enum { EEPROM_VERSION = 20061113 };
enum { OP_EXTENDED = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3 };

struct MicrowireEeprom {
    // Stands at 2 once the start bit is in, 4 after the opcode, addrbits + 4 after the address and
    // addrbits + 20 after the data, where it stops. With 6 address bits that is 2, 4, 10 and 26.
    uint8_t tick;        // clock edges in this chip-select cycle
    uint8_t address;
    uint8_t command;     // 2-bit opcode
    uint8_t writeable;
    uint8_t eecs, eesk, eedo;
    uint8_t addrbits;    // 6 or 8
    uint16_t size;       // words
    uint16_t data;       // shift register
    uint16_t contents[]; // size words
};

void eeprom93xx_write(MicrowireEeprom *e, int eecs, int eesk, int eedi)
{
    uint8_t tick = e->tick, address = e->address, command = e->command, eedo = e->eedo;
    unsigned ab = e->addrbits;
    // The branches exclude each other, so a clock edge that arrives in the same call as a select
    // edge is not counted.
    if (!e->eecs && eecs) {
        tick = address = command = 0;
    } else if (e->eecs && !eecs) {
        if (e->writeable) {
            uint8_t sub = (uint8_t)(address >> (ab - 2));
            // Chip select may drop before the address is complete: the word
            // index is reduced here too.
            uint16_t word = (uint16_t)(address % e->size);
            if (command == OP_EXTENDED && sub == 2) {
                for (int i = 0; i < e->size; i++)
                    e->contents[i] = 0xffff;
            } else if (command == OP_ERASE) {
                e->contents[word] = 0xffff;
            } else if (tick >= ab + 20) {
                // Reached only with all 16 data bits in, so a write cut short leaves the words as
                // they were.
                if (command == OP_WRITE) {
                    // Programming can only clear bits: 0x00ff written over 0xff0f leaves 0x000f. A
                    // word has to be erased to 0xffff before it can take an arbitrary value.
                    e->contents[word] &= e->data;
                } else if (command == OP_EXTENDED && sub == 1) {
                    for (int i = 0; i < e->size; i++)
                        e->contents[i] &= e->data;
                }
            }
        }
        // High means ready. Programming is already done here, so a driver that polls the line has
        // nothing to wait for.
        eedo = 1;
    } else if (eecs && !e->eesk && eesk) {
        if (tick == 0) {
            tick = eedi ? 2 : 1;   // the first start bit may be left out
        } else if (tick == 1) {
            if (eedi)
                tick++;
        } else if (tick < 4) {
            tick++;
            command = (uint8_t)(command << 1 | (eedi ? 1 : 0));
        } else if (tick < 4 + ab) {
            tick++;
            address = (uint8_t)(address << 1 | (eedi ? 1 : 0));
            if (tick == 4 + ab) {
                if (command == OP_READ)
                    eedo = 0;   // dummy bit
                address = (uint8_t)(address % e->size);
                if (command == OP_EXTENDED) {
                    // The top two address bits pick the extended operation. On a 64-word chip
                    // address 0x30 gives 3 and enables writes, 0x00 gives 0 and disables them.
                    uint8_t sub = (uint8_t)(address >> (ab - 2));
                    if (sub == 0)
                        e->writeable = 0;
                    else if (sub == 3)
                        e->writeable = 1;
                } else {
                    e->data = e->contents[address];
                }
            }
        } else if (tick < 4 + ab + 16) {
            tick++;
            // The top bit has to be taken before the shift below moves it out; words therefore
            // leave most significant bit first.
            if (command == OP_READ)
                eedo = (e->data & 0x8000) != 0;
            e->data = (uint16_t)(e->data << 1 | (eedi ? 1 : 0));
        }
    }
    e->eecs = (uint8_t)(eecs != 0);
    e->eesk = (uint8_t)(eesk != 0);
    e->tick = tick;
    e->address = address;
    e->command = command;
    e->eedo = eedo;
}

uint16_t eeprom93xx_read(MicrowireEeprom *e) { return e->eedo; }

uint16_t *eeprom93xx_data(MicrowireEeprom *e) { return e->contents; }

// ---- Saved state ----------------------------------------------------------------

static void eeprom_save(StateStream *f, void *opaque)
{
    MicrowireEeprom *e = (MicrowireEeprom *)opaque;
    for (uint8_t v : {e->tick, e->address, e->command, e->writeable, e->eecs, e->eesk, e->eedo, e->addrbits})
        stream_put_byte(f, v);
    stream_put_be16(f, e->size);
    stream_put_be16(f, e->data);
    for (int i = 0; i < e->size; i++)
        stream_put_be16(f, e->contents[i]);
}

static int eeprom_load(StateStream *f, void *opaque, int version)
{
    MicrowireEeprom *e = (MicrowireEeprom *)opaque;
    if (version <= 20061111 || version > EEPROM_VERSION)
        return -EINVAL;
    uint8_t head[8];
    for (uint8_t &b : head)
        b = (uint8_t)stream_get_byte(f);
    unsigned size;
    if (version == 20061112) {
        // This version is read with the word count in one byte and a further byte thrown away.
        size = (unsigned)stream_get_byte(f);
        stream_get_byte(f);
    } else {
        size = stream_get_be16(f);
    }
    if (size != e->size)
        return -EINVAL;
    uint16_t data = (uint16_t)stream_get_be16(f);
    // The words are staged here because the stream must be read to its end before the checks can
    // decide; a refused load leaves the chip untouched.
    uint16_t *words = new uint16_t[size];
    for (unsigned i = 0; i < size; i++)
        words[i] = (uint16_t)stream_get_be16(f);
    // The address indexes the words; the address width is the chip's own.
    bool ok = !stream_has_error(f) && head[1] < size && head[7] == e->addrbits && head[2] <= 3;
    if (ok) {
        e->tick = head[0];
        e->address = head[1];
        e->command = head[2];
        e->writeable = head[3] != 0;
        e->eecs = head[4] != 0;
        e->eesk = head[5] != 0;
        e->eedo = head[6] != 0;
        e->data = data;
        memcpy(e->contents, words, size * sizeof(uint16_t));
    }
    delete[] words;
    return ok ? 0 : -EINVAL;
}

// ---- Creation -------------------------------------------------------------------

MicrowireEeprom *eeprom93xx_new(uint16_t nwords)
{
    if (nwords != 16 && nwords != 64 && nwords != 128 && nwords != 256) {
        fprintf(stderr, "eeprom93xx: %u words is no size of this chip\n", nwords);
        abort();
    }
    MicrowireEeprom *e = (MicrowireEeprom *)mem_alloc_zeroed(sizeof(MicrowireEeprom) + nwords * sizeof(uint16_t));
    e->size = nwords;
    // 6 bits address up to 64 words, 8 bits up to 256.
    e->addrbits = nwords <= 64 ? 6 : 8;
    e->eedo = 1;
    // An instance of its own: two cards' EEPROMs must not trade contents on load.
    register_state_section("eeprom", -1, EEPROM_VERSION, eeprom_save, eeprom_load, e);
    return e;
}

void eeprom93xx_free(MicrowireEeprom *e)
{
    if (!e)
        return;
    // Must come before the free, as the section holds e as its opaque pointer.
    unregister_state_section("eeprom", e);
    mem_free(e);
}
