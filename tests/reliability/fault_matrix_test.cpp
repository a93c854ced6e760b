// The fault matrix: every TEE Client API step either program takes that can fail, made to fail
// with every result code (and codes nobody defined) from every origin, through the real
// binaries. Each failure must end the run with exactly one error line naming the code and the
// origin as the access layer shows it, exit status 1, every session closed before its context
// is finalised, and nothing left behind: no blob, no connection held open in the daemon.
//
// One daemon serves a whole row (one step): its fault plan holds one rule per case, each
// applying to the Nth call of that step (nth=N), so the Nth run of the program meets case N.
#include "reliability.h"
#include "result_texts.h"

#include <counter_ta_protocol.h>
#include <sealing_ta_protocol.h>

#include <fmt/format.h>

using namespace reliability;
using testsupport::TempDir;

namespace {

// Every result code with the text the programs must show, and codes outside the table, which
// keep their value and get the generic text.
const std::vector<std::pair<uint32_t, std::string>>& result_codes()
{
    static const std::vector<std::pair<uint32_t, std::string>> codes = [] {
        std::vector<std::pair<uint32_t, std::string>> all;
        for (const testsupport::ResultText& known : testsupport::KNOWN_RESULT_TEXTS)
            all.emplace_back(known.code, known.message);
        for (uint32_t unknown : {0x00000001u, 0xFFFF3025u, 0x80000000u, 0xFFFFFFFFu})
            all.emplace_back(unknown, "Unknown error.");
        return all;
    }();
    return codes;
}

enum class Program { Keystow, Bumpcheck };
enum class Step { Init, Open, Invoke };

struct Row {
    const char* name;
    Program program;
    Step step;
    std::vector<std::string> args; // "@" stands for a file the row prepares
    uint32_t command = 0;
    bool provisioned = false; // the device has a root key before the row
};

const Row ROWS[] = {
    {"keystow_context", Program::Keystow, Step::Init, {"info"}},
    {"bumpcheck_context", Program::Bumpcheck, Step::Init, {}},
    {"keystow_open", Program::Keystow, Step::Open, {"rotate"}},
    {"bumpcheck_open", Program::Bumpcheck, Step::Open, {}},
    {"info_0x00", Program::Keystow, Step::Invoke, {"info"}, SEALING_TA_CMD_INFO},
    {"provision_0x01", Program::Keystow, Step::Invoke, {"provision"}, SEALING_TA_CMD_PROVISION},
    {"seal_0x10", Program::Keystow, Step::Invoke, {"seal", "@"}, SEALING_TA_CMD_SEAL, true},
    {"unseal_0x11", Program::Keystow, Step::Invoke, {"unseal", "@.blob"}, SEALING_TA_CMD_UNSEAL, true},
    {"rotate_0x20", Program::Keystow, Step::Invoke, {"rotate"}, SEALING_TA_CMD_ROTATE, true},
    {"zeroize_0x30", Program::Keystow, Step::Invoke, {"zeroize"}, SEALING_TA_CMD_ZEROIZE, true},
    {"selftest_0xF0", Program::Keystow, Step::Invoke, {"selftest"}, SEALING_TA_CMD_SELFTEST, true},
    {"counter_0", Program::Bumpcheck, Step::Invoke, {}, COUNTER_TA_CMD_INC_VALUE},
};

struct Case {
    uint32_t code;
    std::string message;
    uint32_t origin; // as planned
};

// The cases of a row. Context creation has no origin. Code i meets the origins congruent to
// i modulo `stride`, so every row sees every code and every origin; a stride of 1 is the full
// product (23 codes x 10 origins per row).
std::vector<Case> cases_of(const Row& row, long stride)
{
    std::vector<Case> cases;
    const auto& codes = result_codes();
    for (size_t i = 0; i < codes.size(); ++i) {
        if (row.step == Step::Init) {
            cases.push_back({codes[i].first, codes[i].second, 0});
            continue;
        }
        for (uint32_t origin = static_cast<uint32_t>(i % stride); origin <= 9;
             origin += static_cast<uint32_t>(stride))
            cases.push_back({codes[i].first, codes[i].second, origin});
    }
    return cases;
}

std::string target_of(const Row& row)
{
    const char* uuid = row.program == Program::Keystow ? SEALING_UUID : COUNTER_UUID;
    switch (row.step) {
    case Step::Init:
        return "init";
    case Step::Open:
        return fmt::format("open {}", uuid);
    case Step::Invoke:
        return fmt::format("invoke {} {:#x}", uuid, row.command);
    }
    return "";
}

std::string plan_of(const Row& row, const std::vector<Case>& cases)
{
    std::string plan;
    for (size_t n = 0; n < cases.size(); ++n) {
        plan += fmt::format("{} nth={} fail {:#x}", target_of(row), n + 1, cases[n].code);
        if (row.step != Step::Init)
            plan += fmt::format(" origin={}", cases[n].origin);
        plan += "\n";
    }
    return plan;
}

std::string expected_error(const Row& row, const Case& c)
{
    // The access layer shows an origin outside the four defined ones as 5.
    const uint32_t shown = row.step == Step::Init                                               ? 0
                           : c.origin >= TEEC_ORIGIN_API && c.origin <= TEEC_ORIGIN_TRUSTED_APP ? c.origin
                                                                                                : 5;
    const char* prefix = row.program == Program::Keystow ? "ERROR: " : "Error: ";
    return fmt::format("{}{} (error code {:#x}, origin {:#x})\n", prefix, c.message, c.code, shown);
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EveryCodeFromEveryOriginIsReportedAndReleased)
{
    const Row& row = GetParam();
    // The full product takes under a minute; under a sanitizer every run costs many times more.
    const long stride = scale("FAULT_STRIDE", built_with_sanitizer() ? 3 : 1);
    const std::vector<Case> cases = cases_of(row, stride);
    SecureWorld world({.plan = plan_of(row, cases)});
    TempDir dir;
    const std::string input = dir.file("secret");
    testsupport::write_file(input, "fault matrix secret");
    if (row.provisioned) {
        // Set-up calls must not count towards the row's rules: they use other commands, and
        // the seal a row of unseal needs runs before its rules' command is ever sent.
        ASSERT_EQ(keystow(world, {"provision"}).exit_code, 0);
        if (row.command == SEALING_TA_CMD_UNSEAL) {
            ASSERT_EQ(keystow(world, {"seal", input}).exit_code, 0);
        }
    }
    const std::vector<std::string> files_before = entries_of(dir.path());
    std::vector<std::string> args;
    for (const std::string& arg : row.args)
        args.push_back(arg.starts_with("@") ? input + arg.substr(1) : arg);

    const int idle_descriptors = descriptors_at_rest(world);
    size_t failures = 0;
    for (const Case& c : cases) {
        world.clear_trace();
        RunResult r = row.program == Program::Keystow ? keystow(world, args) : bumpcheck(world, args);
        const std::string want = expected_error(row, c);
        const auto trace = world.trace();
        const bool ok =
            r.exit_code == 1 && r.err == want && released_in_order(trace) &&
            (row.program == Program::Bumpcheck || row.command == SEALING_TA_CMD_SELFTEST || r.out.empty());
        if (!ok && ++failures <= 5) {
            ADD_FAILURE() << fmt::format("code {:#x} origin {}: exit {} (want 1)\nstderr: {}want:   {}",
                                         c.code, c.origin, r.exit_code, r.err, want)
                          << released_in_order(trace).message();
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << cases.size() << " cases";
    EXPECT_EQ(entries_of(dir.path()), files_before) << "a failed run leaves no file behind";
    EXPECT_EQ(descriptors_at_rest(world), idle_descriptors)
        << "the daemon still holds connections of finished runs";
    figure(fmt::format("fault matrix {} cases", row.name), static_cast<long>(cases.size()));
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
