// State section registry and the VM state format
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

enum {
    SECTION_END = 0,
    SECTION_START = 1,
    SECTION_PART = 2,
    SECTION_LAST = 3,
    SECTION_FULL = 4,
};
enum { STATE_ENOTSUP = -4096 };

static StateSection *sections;     // registration order
static int next_section_id;

StateSection *state_sections_first(void) { return sections; }

int register_live_state_section(const char *idstr, int instance_id, int version_id,
                                StateLiveSaveFn *live_save, StateSaveFn *save,
                                StateLoadFn *load, void *opaque)
{
    StateSection *se = mem_new_zeroed<StateSection>();
    text_copy_bounded(se->idstr, sizeof(se->idstr), idstr);
    se->version_id = version_id;
    se->section_id = next_section_id++;
    se->handlers.live_save = live_save;
    se->handlers.save = save;
    se->handlers.load = load;
    se->opaque = opaque;

    StateSection **tail = &sections;
    int highest = -1;
    for (; *tail; tail = &(*tail)->next)
        if (strcmp((*tail)->idstr, se->idstr) == 0 && (*tail)->instance_id > highest)
            highest = (*tail)->instance_id;
    se->instance_id = instance_id == -1 ? highest + 1 : instance_id;
    *tail = se;
    return 0;
}

int register_state_section(const char *idstr, int instance_id, int version_id,
                           StateSaveFn *save, StateLoadFn *load, void *opaque)
{
    return register_live_state_section(idstr, instance_id, version_id, nullptr, save, load,
                                       opaque);
}

void unregister_state_section(const char *idstr, void *opaque)
{
    StateSection **link = &sections;
    while (*link) {
        StateSection *se = *link;
        if (strcmp(se->idstr, idstr) == 0 && se->opaque == opaque) {
            *link = se->next;
            mem_free(se);
        } else {
            link = &se->next;
        }
    }
}

StateSection *state_section_find(const char *idstr, int instance_id)
{
    for (StateSection *se = sections; se; se = se->next)
        if (strcmp(se->idstr, idstr) == 0 && se->instance_id == instance_id)
            return se;
    return nullptr;
}

// ---- Saving --------------------------------------------------------------------

static void put_section_header(StateStream *f, int type, const StateSection *se)
{
    stream_put_byte(f, type);
    stream_put_be32(f, (uint32_t)se->section_id);
    int len = (int)strlen(se->idstr);
    stream_put_byte(f, len);
    stream_put_buffer(f, se->idstr, len);
    stream_put_be32(f, (uint32_t)se->instance_id);
    stream_put_be32(f, (uint32_t)se->version_id);
}

int save_vm_state_begin(StateStream *f)
{
    stream_put_be32(f, VM_STATE_MAGIC);
    stream_put_be32(f, VM_STATE_VERSION);
    for (StateSection *se = sections; se; se = se->next) {
        if (!se->handlers.live_save)
            continue;
        put_section_header(f, SECTION_START, se);
        se->handlers.live_save(f, 1, se->opaque);
    }
    return stream_has_error(f) ? -EIO : 0;
}

int save_vm_state_iterate(StateStream *f)
{
    int done = 1;
    for (StateSection *se = sections; se; se = se->next) {
        if (!se->handlers.live_save)
            continue;
        stream_put_byte(f, SECTION_PART);
        stream_put_be32(f, (uint32_t)se->section_id);
        done &= se->handlers.live_save(f, 2, se->opaque) != 0;
    }
    if (done)
        return 1;
    return stream_has_error(f) ? -EIO : 0;
}

int save_vm_state_complete(StateStream *f)
{
    for (StateSection *se = sections; se; se = se->next) {
        if (!se->handlers.live_save)
            continue;
        stream_put_byte(f, SECTION_LAST);
        stream_put_be32(f, (uint32_t)se->section_id);
        se->handlers.live_save(f, 3, se->opaque);
    }
    for (StateSection *se = sections; se; se = se->next) {
        if (!se->handlers.save)
            continue;
        put_section_header(f, SECTION_FULL, se);
        se->handlers.save(f, se->opaque);
    }
    stream_put_byte(f, SECTION_END);
    return stream_has_error(f) ? -EIO : 0;
}

// ---- Loading -------------------------------------------------------------------

static void get_idstr(StateStream *f, char idstr[256])
{
    int len = stream_get_byte(f);
    int got = stream_get_buffer(f, idstr, len);
    idstr[got] = 0;
}

struct LoadedSection {
    StateSection *se;
    int section_id;
    int version;
    LoadedSection *next;
};

static int load_vm_state_v3(StateStream *f)
{
    LoadedSection *loaded = nullptr;
    int result = 0;
    int load_failure = 0;   // first refusal by a section's load
    for (;;) {
        int type = stream_get_byte(f);
        if (type == SECTION_END)
            break;
        if (type == SECTION_START || type == SECTION_FULL) {
            int section_id = (int)stream_get_be32(f);
            char idstr[256];
            get_idstr(f, idstr);
            int instance_id = (int)stream_get_be32(f);
            int version = (int)stream_get_be32(f);
            StateSection *se = state_section_find(idstr, instance_id);
            if (!se) {
                fprintf(stderr, "Unknown savevm section or instance '%s' %d\n", idstr, instance_id);
                result = -EINVAL;
                break;
            }
            if (version > se->version_id) {
                fprintf(stderr, "savevm: unsupported version %d for '%s' v%d\n", version, idstr,
                        se->version_id);
                result = -EINVAL;
                break;
            }
            LoadedSection *l = mem_new_zeroed<LoadedSection>();
            *l = {se, section_id, version, loaded};
            loaded = l;
            // A refused section does not stop the others from loading, but the
            // load as a whole reports it.
            int r = se->handlers.load(f, se->opaque, version);
            if (r < 0 && !load_failure)
                load_failure = r;
        } else if (type == SECTION_PART || type == SECTION_LAST) {
            int section_id = (int)stream_get_be32(f);
            LoadedSection *l = loaded;
            while (l && l->section_id != section_id)
                l = l->next;
            if (!l) {
                fprintf(stderr, "Unknown savevm section %d\n", section_id);
                result = -EINVAL;
                break;
            }
            int r = l->se->handlers.load(f, l->se->opaque, l->version);
            if (r < 0 && !load_failure)
                load_failure = r;
        } else {
            fprintf(stderr, "Unknown savevm section type %d\n", type);
            result = -EINVAL;
            break;
        }
        if (stream_has_error(f))
            break;   // the end of the data: no record will follow
    }
    while (loaded) {
        LoadedSection *next = loaded->next;
        mem_free(loaded);
        loaded = next;
    }
    if (stream_has_error(f))
        return -EIO;
    return result ? result : load_failure;
}

static int load_vm_state_v2(StateStream *f)
{
    int64_t total = (int64_t)stream_get_be64(f);
    int64_t end = stream_tell(f) + total;
    while (stream_tell(f) < end && !stream_has_error(f)) {
        char idstr[256];
        get_idstr(f, idstr);
        int instance_id = (int)stream_get_be32(f);
        int version = (int)stream_get_be32(f);
        uint32_t record_len = stream_get_be32(f);
        int64_t record_start = stream_tell(f);
        StateSection *se = state_section_find(idstr, instance_id);
        if (!se) {
            fprintf(stderr, "vexa: warning: instance 0x%x of device '%s' not present in current VM\n",
                    instance_id, idstr);
        } else {
            int r = se->handlers.load(f, se->opaque, version);
            if (r < 0) {
                fprintf(stderr, "vexa: warning: error while loading state for instance 0x%x of device '%s'\n",
                        instance_id, idstr);
                return r;
            }
        }
        stream_seek(f, record_start + record_len, 0);
    }
    return stream_has_error(f) ? -EIO : 0;
}

int load_vm_state(StateStream *f)
{
    if (stream_get_be32(f) != VM_STATE_MAGIC)
        return -EINVAL;
    uint32_t version = stream_get_be32(f);
    if (version == 3)
        return load_vm_state_v3(f);
    if (version == 2)
        return load_vm_state_v2(f);
    return STATE_ENOTSUP;
}
