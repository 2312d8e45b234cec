// Access lists. Each rule keeps the address of the link that points to it,
// so unlinking needs no walk; the tail link must follow every unlink of the
// last rule, or the next append writes through a freed rule.
#include "display/acl.h"

#include "runtime/cutils.h"

#include <cstring>

// Holds pointers, so growing the array leaves the lists themselves, and the addresses their rules
// keep, where they were.
static AccessList **lists;
static int list_count;

AccessList *acl_lookup(const char *name)
{
    for (int i = 0; i < list_count; i++)
        if (!strcmp(lists[i]->name, name))
            return lists[i];
    return nullptr;
}

AccessList *acl_lookup_or_create(const char *name)
{
    if (AccessList *acl = acl_lookup(name))
        return acl;
    AccessList *acl = mem_new_zeroed<AccessList>();
    acl->name = text_dup(name);
    // A new list refuses everyone until a rule or a changed default says otherwise.
    acl->default_deny = 1;
    acl->tail_link = &acl->first;
    lists = static_cast<AccessList **>(mem_realloc(lists, sizeof(*lists) * (list_count + 1)));
    lists[list_count++] = acl;
    return acl;
}

// The first rule whose text equals `party` exactly decides, so order matters: a deny placed ahead
// of an allow for the same name wins. 1 means allowed.
int acl_check_party(AccessList *acl, const char *party)
{
    for (AccessRule *r = acl->first; r; r = r->next)
        if (!strcmp(r->match, party))
            return r->deny ? 0 : 1;
    return acl->default_deny ? 0 : 1;
}

static AccessRule *new_rule(int deny, const char *match)
{
    AccessRule *r = mem_new_zeroed<AccessRule>();
    r->match = text_dup(match);
    r->deny = deny;
    return r;
}

// Returns the new count, which is also the rule's position counted from 1.
int acl_add_rule(AccessList *acl, int deny, const char *match)
{
    AccessRule *r = new_rule(deny, match);
    r->prev_link = acl->tail_link;
    *acl->tail_link = r;
    acl->tail_link = &r->next;
    return (int)++acl->count;
}

int acl_insert_rule(AccessList *acl, int deny, const char *match, int position)
{
    if (position <= 0)
        return -1;
    if ((uint32_t)position >= acl->count)
        return acl_add_rule(acl, deny, match);
    // Cannot run off the list, since position is below count here.
    AccessRule *at = acl->first;
    for (int i = 1; i < position; i++)
        at = at->next;
    AccessRule *r = new_rule(deny, match);
    // The link that led to `at` must be copied to the new rule before `at` is pointed at r->next.
    r->prev_link = at->prev_link;
    r->next = at;
    *at->prev_link = r;
    at->prev_link = &r->next;
    acl->count++;
    return position;
}

static void unlink_rule(AccessList *acl, AccessRule *r)
{
    *r->prev_link = r->next;
    if (r->next)
        r->next->prev_link = r->prev_link;
    else
        acl->tail_link = r->prev_link;
    mem_free(r->match);
    mem_free(r);
    acl->count--;
}

// Removes the first match only and returns the position it had, or -1. The loop must end there, as
// `r` has been freed.
int acl_drop_rule(AccessList *acl, const char *match)
{
    int position = 1;
    for (AccessRule *r = acl->first; r; r = r->next, position++) {
        if (!strcmp(r->match, match)) {
            unlink_rule(acl, r);
            return position;
        }
    }
    return -1;
}

void acl_clear(AccessList *acl)
{
    while (acl->first)
        unlink_rule(acl, acl->first);
    acl->default_deny = 1;
}
