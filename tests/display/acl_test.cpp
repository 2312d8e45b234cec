// Access lists: first match wins, exact text, policy fallback, insertion
// positions, and appends after the last rule was removed or cleared.
#include "display/acl.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Walks the links from first and writes a sign ("-" for a deny rule), the text and a space for
// each rule, so an expected string fixes order, sign and trailing space together.
std::string rules(AccessList *acl)
{
    std::string s;
    for (AccessRule *r = acl->first; r; r = r->next)
        s += std::string(r->deny ? "-" : "+") + r->match + " ";
    return s;
}

} // namespace

TEST(Acl, MatchingAndPolicy)
{
    AccessList *acl = acl_lookup_or_create("match");
    EXPECT_EQ(acl_lookup_or_create("match"), acl);
    EXPECT_EQ(acl_lookup("match"), acl);
    EXPECT_EQ(acl_lookup("none"), nullptr);
    EXPECT_EQ(acl_check_party(acl, "anyone"), 0) << "a new list denies";
    // Both rules have the same text and opposite signs, so the check below shows which position
    // decided. The result is the 1-based position of the new rule.
    EXPECT_EQ(acl_add_rule(acl, 0, "bob"), 1);
    EXPECT_EQ(acl_add_rule(acl, 1, "bob"), 2);
    EXPECT_EQ(acl_check_party(acl, "bob"), 1) << "the first match wins";
    EXPECT_EQ(acl_check_party(acl, "Bob"), 0) << "case counts; the policy decides";
    acl->default_deny = 0;
    EXPECT_EQ(acl_check_party(acl, "Bob"), 1);
    acl_clear(acl);
    EXPECT_EQ(acl->default_deny, 1) << "clear resets an allow policy";
    EXPECT_EQ(acl->count, 0u);
}

TEST(Acl, InsertPositions)
{
    AccessList *acl = acl_lookup_or_create("insert");
    EXPECT_EQ(acl_insert_rule(acl, 0, "x", 0), -1);
    EXPECT_EQ(acl_insert_rule(acl, 0, "a", 1), 1) << "into an empty list appends";
    EXPECT_EQ(acl_add_rule(acl, 0, "b"), 2);
    EXPECT_EQ(acl_insert_rule(acl, 1, "c", 1), 1);
    EXPECT_EQ(rules(acl), "-c +a +b ");
    // Position 2 counts from 1: d goes in before a, the second rule of "-c +a +b ".
    EXPECT_EQ(acl_insert_rule(acl, 0, "d", 2), 2);
    EXPECT_EQ(rules(acl), "-c +d +a +b ");
    EXPECT_EQ(acl_insert_rule(acl, 0, "e", 4), 5) << "a position equal to the count appends";
    EXPECT_EQ(acl_insert_rule(acl, 0, "f", 99), 6);
    EXPECT_EQ(rules(acl), "-c +d +a +b +e +f ");
    EXPECT_EQ(acl->count, 6u);
}

TEST(Acl, RemovalKeepsTheTailLink)
{
    AccessList *acl = acl_lookup_or_create("remove");
    EXPECT_EQ(acl_drop_rule(acl, "x"), -1);
    acl_add_rule(acl, 0, "only");
    EXPECT_EQ(acl_drop_rule(acl, "only"), 1);
    // The dropped rule was first and last at once. If the tail link still pointed at it, "next"
    // could not be reached from first.
    EXPECT_EQ(acl_add_rule(acl, 0, "next"), 1) << "append after the only rule went";
    EXPECT_EQ(rules(acl), "+next ");

    acl_add_rule(acl, 1, "dup");
    acl_add_rule(acl, 0, "dup");
    // The deny rule at position 2 goes and the allow rule moves up from 3 to 2, so the second drop
    // returns 2 as well.
    EXPECT_EQ(acl_drop_rule(acl, "dup"), 2) << "the first of two";
    EXPECT_EQ(rules(acl), "+next +dup ");
    EXPECT_EQ(acl_drop_rule(acl, "dup"), 2) << "the last rule";
    EXPECT_EQ(acl_add_rule(acl, 1, "tail"), 2);
    EXPECT_EQ(rules(acl), "+next -tail ");

    acl_clear(acl);
    EXPECT_EQ(acl->first, nullptr);
    EXPECT_EQ(acl_add_rule(acl, 0, "fresh"), 1) << "append after a clear";
    EXPECT_EQ(rules(acl), "+fresh ");
    EXPECT_EQ(acl_check_party(acl, "fresh"), 1);
}
