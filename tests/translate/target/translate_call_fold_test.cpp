// A near CALL translated on into its callee: faults on the push, inside the
// callee, on the RET's pop and on fetching the callee restore the state of
// their own instruction, and the log shows the callee's code in the caller's
// block.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>
#include "translate_fixture.h"
#include "runtime/log.h"

namespace {

// call callee / ud2 / callee: the body given, then ret.
std::vector<uint8_t> call_then_ud2(const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> code = {0xe8, 2, 0, 0, 0, 0x0f, 0x0b};
    for (uint8_t b : body)
        code.push_back(b);
    code.push_back(0xc3);
    return code;
}

}   // namespace

TEST(TranslateCallFold, FaultsInsideAFoldedCallRestoreTheirInstruction)
{
    // Per mode: inc eax, a load from 0x7ffffff0 into ecx, mov esp to 0x400000,
    // the width of the pushed return address.
    struct Mode {
        BareMode mode;
        std::vector<uint8_t> inc, load, high_esp;
        uint32_t word;
    } modes[] = {
        { BARE_PROT32, {0x40}, {0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f}, {0xbc, 0x00, 0x00, 0x40, 0x00}, 4 },
#if VEXA_TARGET_BITS == 64
        { BARE_LONG64, {0xff, 0xc0}, {0x8b, 0x0c, 0x25, 0xf0, 0xff, 0xff, 0x7f}, {0xbc, 0x00, 0x00, 0x40, 0x00}, 8 },
#endif
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.word == 8 ? "64-bit" : "32-bit");
        const uint32_t ret_site = CODE_ADDR + 5, callee = CODE_ADDR + 7, inc_len = uint32_t(m.inc.size());
        const uint32_t slot = 0x8000 - m.word;
        auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // Above the bare machine's RAM every access page-faults.
        struct Case {
            const char *what;
            std::vector<uint8_t> body;
            uint32_t esp, vector, eip, eax, esp_after;
        } cases[] = {
            { "the push", m.inc, 0x400000 + m.word, 14, CODE_ADDR, 0, 0x400000 + m.word },
            { "a load in the callee", cat(m.inc, m.load), 0x8000, 14, callee + inc_len, 1, slot },
            { "the pop", cat(m.inc, m.high_esp), 0x8000, 14, callee + inc_len + 5, 1, 0x400000 },
            { "no fault: back at the return site", m.inc, 0x8000, 6, ret_site, 1, 0x8000 },
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> code = call_then_ud2(c.body);
            bare_machine_init();
            bare_reset(m.mode, CODE_ADDR);
            bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
            memset(bare_ram() + slot, 0xee, m.word);
            bare_cpu()->gpr[R_ESP] = c.esp;
            BareRun r = bare_run();
            EXPECT_EQ(r.end, BARE_END_EXCEPTION);
            EXPECT_EQ(r.vector, (int)c.vector);
            EXPECT_EQ(r.eip, c.eip);
            EXPECT_EQ(bare_cpu()->gpr[R_EAX], c.eax);
            EXPECT_EQ(bare_cpu()->gpr[R_ESP], c.esp_after);
            uint64_t pushed = 0, expect = c.esp == 0x8000 ? ret_site : 0xeeeeeeeeeeeeeeeeull;
            memcpy(&pushed, bare_ram() + slot, m.word);
            EXPECT_EQ(pushed, m.word == 8 ? expect : expect & 0xffffffffu);
        }
    }
}

// A callee on a page the caller's block has not fetched from is not fetched
// ahead: its fetch fault comes after the CALL, at the callee.
TEST(TranslateCallFold, CalleeFetchFaultComesAfterTheCall)
{
    const uint32_t at = BARE_RAM_SIZE - 0x10, callee = BARE_RAM_SIZE + 0x10;
    uint32_t rel = callee - (at + 5);
    const uint8_t code[] = {0xe8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)};
    bare_machine_init();
    bare_reset(BARE_PROT32, at);
    bare_load(at, code, sizeof code);
    bare_cpu()->gpr[R_ESP] = 0x8000;
    BareRun r = bare_run();
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, callee);
    EXPECT_EQ(bare_cpu()->gpr[R_ESP], 0x7ffcu);
    uint32_t pushed;
    memcpy(&pushed, bare_ram() + 0x7ffc, 4);
    EXPECT_EQ(pushed, at + 5);
}

TEST(TranslateCallFold, LogShowsTheCalleeInTheCallersBlock)
{
    char path[] = "/tmp/vexa_fold_logXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_set_filename(path);
    log_set_mask(LOG_IN_ASM);
    // call callee / ud2 / callee: inc eax; ret
    std::vector<uint8_t> code = call_then_ud2({0x40});
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
    bare_cpu()->gpr[R_ESP] = 0x8000;
    BareRun r = bare_run();
    log_set_mask(0);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path);
    EXPECT_EQ(r.vector, 6);
    std::string log = ss.str();
    // One block: the call, the callee's two instructions, then the ud2 of the return site.
    auto at = [&](uint32_t pc) {
        char tag[32];
        snprintf(tag, sizeof tag, "0x%0*x:", int(2 * sizeof(target_ulong)), pc);
        return log.find(tag);
    };
    size_t call = at(CODE_ADDR), inc = at(CODE_ADDR + 7), ret = at(CODE_ADDR + 8), ud2 = at(CODE_ADDR + 5);
    ASSERT_NE(call, std::string::npos) << log;
    ASSERT_NE(inc, std::string::npos) << log;
    ASSERT_NE(ret, std::string::npos) << log;
    ASSERT_NE(ud2, std::string::npos) << log;
    EXPECT_LT(call, inc);
    EXPECT_LT(inc, ret);
    EXPECT_LT(ret, ud2);
    EXPECT_EQ(log.find("IN:", log.find("IN:") + 1), std::string::npos) << "a single block\n" << log;
}

