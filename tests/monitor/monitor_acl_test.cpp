// The acl_* commands on a list a service made: policy, numbered rules,
// insertion by index, removal and reset, with the monitor's own messages.
#include "monitor_test_fixture.h"

#include "display/acl.h"

#include <gtest/gtest.h>

// Runs the acl_* commands as one sequence against a single list, so the reply to a row depends on
// the policy and rules left by the rows before it. The list is created up front because the
// commands report an unknown name, as they do for 'nope', instead of creating it.
TEST(MonitorAcl, CommandsOnAList)
{
    TestMonitor t;
    acl_lookup_or_create("vnc.x509dname");
    struct Case {
        const char *line, *reply;
    } cases[] = {
        {"acl_show nope", "acl: unknown list 'nope'\n"},
        {"acl_show vnc.x509dname", "policy: deny\n"},
        {"acl_policy vnc.x509dname maybe", "acl: unknown policy 'maybe', expected 'deny' or 'allow'\n"},
        {"acl_policy vnc.x509dname allow", "acl: policy set to 'allow'\n"},
        {"acl_add vnc.x509dname bob deny", "acl: added rule at position 1\n"},
        {"acl_add vnc.x509dname eve frob", "acl: unknown policy 'frob', expected 'deny' or 'allow'\n"},
        {"acl_add vnc.x509dname dave allow 1", "acl: added rule at position 2\n"},   // index 1 of 1 appends
        {"acl_add vnc.x509dname alice allow 1", "acl: added rule at position 1\n"},
        {"acl_add vnc.x509dname carol deny 0", "acl: unable to add acl entry\n"},
        {"acl_show vnc.x509dname", "policy: allow\n1: allow alice\n2: deny bob\n3: allow dave\n"},
        {"acl_remove vnc.x509dname eve", "acl: no matching acl entry\n"},
        {"acl_remove vnc.x509dname dave", "acl: removed rule at position 3\n"},
        {"acl_add vnc.x509dname dave deny", "acl: added rule at position 3\n"},
        {"acl_reset vnc.x509dname", "acl: removed all rules\n"},
        {"acl_show vnc.x509dname", "policy: deny\n"},
    };
    // With bob and dave in the list, alice at index 1 goes in front of bob, so the listing reads
    // alice, bob, dave. The refused rows for eve and carol leave no rule behind.
    for (const Case &c : cases)
        EXPECT_EQ(t.run(c.line), c.reply) << c.line;
}
