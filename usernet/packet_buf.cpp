// Packet buffers of the user-mode stack: a per-stack pool, growth into heap
// blocks, and the Internet checksum.
#include <cstring>

#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Hands out and takes back the buffers that carry datagrams through the stack, and edits their
// contents. packet_buf_get takes one from the stack's free list or allocates it, and puts it on
// the used list; packet_buf_free returns it to the pool or to the heap. The data pointer moves
// within the inline area or a heap block, so a call that can grow a buffer makes earlier pointers
// into it stale.
static void list_remove(PacketBuf **head, PacketBuf *m)
{
    if (m->prev)
        m->prev->next = m->next;
    else if (*head == m)
        *head = m->next;
    if (m->next)
        m->next->prev = m->prev;
    m->next = m->prev = nullptr;
}

static void list_push(PacketBuf **head, PacketBuf *m)
{
    m->prev = nullptr;
    m->next = *head;
    if (*head)
        (*head)->prev = m;
    *head = m;
}

PacketBuf *packet_buf_get(UserNetStack *s)
{
    PacketBuf *m = s->free_list;
    int flags = 0;
    if (m) {
        list_remove(&s->free_list, m);
    } else {
        m = static_cast<PacketBuf *>(mem_alloc(sizeof(PacketBuf)));
        if (!m)
            return nullptr;
        // Buffers beyond the first PB_POOL_KEEP are marked for release, so a burst does not
        // enlarge the pool for good.
        if (++s->allocated > PB_POOL_KEEP)
            flags = PB_DO_FREE;
    }
    m->next = m->prev = nullptr;
    m->flags = PB_ON_USED | flags;
    m->capacity = PB_INLINE_SIZE;
    m->heap = nullptr;
    m->data = m->inline_area;
    m->len = 0;
    m->so = nullptr;
    m->stack = s;
    m->pnext = m->pprev = nullptr;
    m->frag_payload = nullptr;
    m->frag_off = m->frag_len = m->frag_more = 0;
    list_push(&s->used_list, m);
    return m;
}

void packet_buf_free(PacketBuf *m)
{
    if (!m)
        return;
    UserNetStack *s = m->stack;
    if (m->flags & PB_ON_USED)
        list_remove(&s->used_list, m);
    if (m->flags & PB_HEAP) {
        mem_free(m->heap);
        m->heap = nullptr;
    }
    if (m->flags & PB_DO_FREE) {
        s->allocated--;
        mem_free(m);
    } else if (!(m->flags & PB_ON_FREE)) {
        // Overwrites all other flags, so the heap and used marks are gone before the buffer is
        // handed out again.
        m->flags = PB_ON_FREE;
        list_push(&s->free_list, m);
    }
}

void packet_buf_reserve(PacketBuf *m, int size)
{
    if (size < m->capacity)
        return;
    // The offset of data survives the move, the pointer does not. Whatever lies in front of data
    // is copied along.
    int off = (int)(m->data - m->storage());
    if (m->flags & PB_HEAP) {
        m->heap = static_cast<uint8_t *>(mem_realloc(m->heap, (size_t)size));
    } else {
        uint8_t *h = static_cast<uint8_t *>(mem_alloc((size_t)size));
        memcpy(h, m->inline_area, (size_t)(off + m->len));
        m->heap = h;
        m->flags |= PB_HEAP;
    }
    m->data = m->heap + off;
    m->capacity = size;
}

void packet_buf_concat(PacketBuf *a, PacketBuf *b)
{
    // Growing by at least 4096 saves moves when many pieces follow: a 1480-byte b adds 4096, a
    // 5000-byte one adds 5000.
    if (a->room() < b->len)
        packet_buf_reserve(a, a->capacity + (b->len > 4096 ? b->len : 4096));
    memcpy(a->data + a->len, b->data, (size_t)b->len);
    a->len += b->len;
    packet_buf_free(b);
}

// A positive n cuts from the front, a negative one from the end: of 10 bytes, 3 leaves the last 7
// and -3 the first 7. Cutting more than there is leaves an empty buffer.
void packet_buf_trim(PacketBuf *m, int n)
{
    if (n >= 0) {
        if (n > m->len)
            n = m->len;
        m->data += n;
        m->len -= n;
    } else {
        n = -n;
        m->len = n > m->len ? 0 : m->len - n;
    }
}

int packet_buf_copy_range(PacketBuf *dst, PacketBuf *src, int off, int len)
{
    if (dst->room() < len || off < 0 || off + len > src->len)
        return -1;
    memcpy(dst->data + dst->len, src->data + off, (size_t)len);
    dst->len += len;
    return 0;
}

// Searches the used list only; a buffer that usernet_output_enqueue has taken is no longer on it.
PacketBuf *packet_buf_owner(UserNetStack *s, const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (PacketBuf *m = s->used_list; m; m = m->next) {
        uint8_t *st = m->storage();
        if (b >= st && b < st + m->capacity)
            return m;
    }
    return nullptr;
}

uint16_t usernet_checksum_bytes(const uint8_t *p, int len, uint32_t sum)
{
    // Bytes are paired as they lie in memory, whatever the alignment.
    uint64_t acc = sum;
    for (; len >= 2; p += 2, len -= 2)
        acc += (uint32_t)(p[0] | (p[1] << 8));
    if (len)
        acc += p[0];
    // Folds the carries back until 16 bits remain. The bytes 01 02 03 add 0x0201 and 0x0003 to
    // 0x0204, and the result is 0xfdfb.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)~acc;
}

uint16_t usernet_checksum(PacketBuf *m, int len)
{
    if (len > m->len)
        len = m->len;
    if (len <= 0)
        return 0xffff;
    return usernet_checksum_bytes(m->data, len, 0);
}
