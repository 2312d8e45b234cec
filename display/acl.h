// Named access lists: allow and deny rules matched exactly against a party
// text, with a default policy. Lists live for the whole program.
#pragma once
#include <cstdint>

struct AccessRule {
    char *match;            // own copy
    int deny;               // 1 deny, 0 allow
    AccessRule *next;
    AccessRule **prev_link; // the link that points here
};

struct AccessList {
    char *name;             // own copy, unique
    uint32_t count;         // rules
    AccessRule *first;
    AccessRule **tail_link; // where the next appended rule goes
    int default_deny;       // policy when no rule matches: 1 deny, 0 allow
};

AccessList *acl_lookup_or_create(const char *name);   // new lists deny all
AccessList *acl_lookup(const char *name);              // nullptr when none
int acl_check_party(AccessList *acl, const char *party);   // 1 allowed, 0 denied
int acl_add_rule(AccessList *acl, int deny, const char *match);   // the new count
// Before the rule at 1-based position; past the end appends (the new count);
// -1 for a position below 1.
int acl_insert_rule(AccessList *acl, int deny, const char *match, int position);
int acl_drop_rule(AccessList *acl, const char *match);   // position removed, -1 when none
void acl_clear(AccessList *acl);                          // no rules, policy deny
