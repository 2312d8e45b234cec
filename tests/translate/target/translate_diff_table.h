// Rows of the differential tables of the shift, multiply and string tests: one
// instruction sequence, the flags it defines, and the operand sets it runs over.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "diff_runner.h"

struct DiffRow {
    std::string what;
    std::vector<uint8_t> code;
    uint32_t mask;   // defined flags
};

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the row with (eax, ebx, ecx, edx) under both flag images; failures are
// reported up to a limit and counted.
inline void diff_check(const DiffRow &row, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, int *failures)
{
    for (uint32_t flags : {0u, 0x8d5u}) {
        DiffResult r = diff_run(row.code.data(), (uint32_t)row.code.size(), eax, ebx, ecx, edx, flags, row.mask);
        if (!r.mismatch.empty() && (*failures)++ < 12)
            ADD_FAILURE() << row.what << " eax=" << std::hex << eax << " ebx=" << ebx << " ecx=" << ecx
                          << " edx=" << edx << " flags=" << flags << ": " << r.mismatch;
    }
}

inline const uint32_t diff_values[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                                       0x7fffffff, 0x80000000, 0xffffffff, 0x12345678};

// Runs each snippet with its operand `room` bytes before the end of a page
// whose next page is not mapped, for each room; reports (up to a limit) and
// counts the runs that fault on one side only.
inline int edge_mismatches(const std::vector<std::vector<uint8_t>> &codes, std::initializer_list<uint32_t> rooms,
                           const DiffVec &vec)
{
    int failures = 0;
    for (const auto &code : codes)
        for (uint32_t room : rooms) {
            DiffEdge e = diff_edge_run(code.data(), uint32_t(code.size()), room, vec);
            if (e.native_fault == e.emulated_fault && e.detail.empty())
                continue;
            if (failures++ < 20) {
                std::string bytes;
                for (uint8_t b : code) {
                    char t[4];
                    snprintf(t, sizeof t, "%02x ", b);
                    bytes += t;
                }
                ADD_FAILURE() << bytes << "with " << room << " bytes before the end: host "
                              << (e.native_fault ? "faults" : "does not fault") << ", emulated "
                              << (e.emulated_fault ? "faults" : "does not fault") << " " << e.detail;
            }
        }
    return failures;
}
