// Socket records of the user-mode stack's flows.
#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Creates, finds and frees the per-flow records that hang on the stack's TCP and UDP lists. A new
// record is on no list and has no host socket. Freeing one clears the lookup caches, the queued
// datagrams' references to it and its buffers, but leaves closing fd to the caller.
UserNetSocket *usernet_socket_new(UserNetStack *s)
{
    UserNetSocket *so = mem_new_zeroed<UserNetSocket>();
    so->state = SS_NO_HOST_REF;
    so->fd = -1;
    so->stack = s;
    so->poll_index = -1;
    return so;
}

static void unlink_from(UserNetSocket **head, UserNetSocket *so)
{
    if (so->prev)
        so->prev->next = so->next;
    else if (*head == so)
        *head = so->next;
    if (so->next)
        so->next->prev = so->prev;
    so->next = so->prev = nullptr;
}

void usernet_socket_free(UserNetSocket *so)
{
    UserNetStack *s = so->stack;
    if (s->tcp_cache == so)
        s->tcp_cache = nullptr;
    if (s->udp_cache == so)
        s->udp_cache = nullptr;
    packet_buf_free(so->saved);
    usernet_output_forget_socket(s, so);
    // proto picks the list, so it must not change while the record is linked. A record that was
    // never linked changes neither list.
    if (so->proto == 6)
        unlink_from(&s->tcp_list, so);
    else
        unlink_from(&s->udp_list, so);
    mem_free(so->snd.data);
    mem_free(so->rcv.data);
    mem_free(so);
}

UserNetSocket *usernet_socket_lookup(UserNetSocket *head, uint32_t laddr, uint16_t lport,
                                     uint32_t faddr, uint16_t fport)
{
    for (UserNetSocket *so = head; so; so = so->next)
        if (so->lport == lport && so->laddr == laddr && so->faddr == faddr && so->fport == fport)
            return so;
    return nullptr;
}
