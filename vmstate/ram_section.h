// The "ram" live state section: guest RAM page by page, with the migration
// flag of the dirty bytes marking pages still to send.
#pragma once
#include <cstdint>

struct StateStream;

enum { RAM_SECTION_VERSION = 3 };

// Record flags of version 3, in the low 12 bits of each record's be64.
enum {
    RAM_SAVE_FLAG_FULL = 0x01,
    RAM_SAVE_FLAG_FILL = 0x02,
    RAM_SAVE_FLAG_SIZE = 0x04,
    RAM_SAVE_FLAG_PAGE = 0x08,
    RAM_SAVE_FLAG_EOS = 0x10,
};

// 1 when stage 2 judges the rest fits in the maximum downtime, else 0.
int save_ram_section_live(StateStream *f, int stage, void *opaque);
// 0, -EINVAL or -EIO.
int load_ram_section(StateStream *f, void *opaque, int version);
// 1 when a page was sent, 0 when none carries the migration flag.
int save_ram_page(StateStream *f);

uint64_t migration_ram_left(void);
int64_t migration_ram_sent(void);
uint64_t migration_ram_size(void);
// Nanoseconds; stage 2 answers 1 once the rest would take no longer.
extern int64_t migration_max_downtime_ns;
