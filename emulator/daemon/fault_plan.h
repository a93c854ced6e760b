// The fault plan: rules that make the emulated secure world fail on purpose, so that tests
// can drive every error path of a client through the real binaries.
//
// One rule a line; '#' starts a comment; blank lines are ignored. Numbers are decimal or
// 0x-hex; UUIDs are the text form in either case; K is a slot, 0..3; HEX is an even number
// of hex digits (possibly none).
//
//   init [nth=N] fail CODE
//   open UUID [nth=N] fail CODE [origin=O]
//   open UUID [nth=N] hangup
//   invoke UUID CMD [nth=N] fail CODE [origin=O]
//   invoke UUID CMD [nth=N] reply [result=R] [origin=O] [aK=V] [bK=V] [memK=HEX] [sizeK=N]
//   invoke UUID CMD [nth=N] patch [result=R] [origin=O] [aK=V] [bK=V] [memK@OFF=HEX] [sizeK=N]
//   invoke UUID CMD [nth=N] die
//   invoke UUID CMD [nth=N] hangup
//
// fail:   the call returns CODE (non-zero) with origin O (default 4, TRUSTED_APP); no TA runs.
// reply:  no TA runs; the reply carries the given fields, everything else zero: result R
//         (default 0), origin O (default 4), output values, output memory (memK copied from
//         offset 0, cut at the client's size), reported sizes (sizeK, else the length of memK,
//         else the client's size).
// patch:  the TA runs, then the given fields of its reply are overwritten (memK@OFF writes at
//         offset OFF, cut at the client's size).
// die:    the session ends as if its TA instance had panicked: TEEC_ERROR_TARGET_DEAD from
//         TEE, now and for every later call on the session.
// hangup: the daemon drops the connection without answering.
//
// Origins may be any 32-bit value and reach the client unchanged. A call is counted by every
// rule whose target it matches (init; open of UUID; invoke of UUID and CMD), from 1 over the
// daemon's life; a rule with nth=N applies only to the Nth of those calls. Of the rules that
// apply to a call, the first in the file decides it.
#pragma once

#include <tee_client_api.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::daemon {

enum class RuleTarget { Init, Open, Invoke };
enum class RuleAction { Fail, Hangup, Reply, Patch, Die };

struct SlotFields {
    std::optional<uint32_t> a;
    std::optional<uint32_t> b;
    std::optional<std::vector<uint8_t>> memory;
    uint64_t memory_offset = 0; // patch: where memory is written
    std::optional<uint64_t> size;
};

struct ReplyFields {
    std::optional<uint32_t> result;
    std::optional<uint32_t> origin;
    std::array<SlotFields, TEEC_CONFIG_PAYLOAD_REF_COUNT> slots{};
};

struct FaultRule {
    size_t line = 0;
    RuleTarget target = RuleTarget::Init;
    TEEC_UUID uuid{};
    uint32_t command = 0;
    std::optional<uint64_t> nth;
    RuleAction action = RuleAction::Fail;
    uint32_t code = 0;                         // fail
    uint32_t origin = TEEC_ORIGIN_TRUSTED_APP; // fail
    ReplyFields fields;                        // reply, patch
};

class FaultPlan {
public:
    FaultPlan();
    // An error names the line: "line 3: unknown action 'explode'".
    static std::expected<FaultPlan, std::string> parse(std::string_view text);

    // The rule deciding this call, or null when the secure world behaves normally. Safe to
    // call from several connections at once; the rules outlive every connection.
    const FaultRule* on_init();
    const FaultRule* on_open(const TEEC_UUID& uuid);
    const FaultRule* on_invoke(const TEEC_UUID& uuid, uint32_t command);

    size_t size() const { return rules_.size(); }

private:
    template <typename Matches>
    const FaultRule* decide(Matches&& matches);

    std::vector<FaultRule> rules_;
    std::vector<uint64_t> counts_;
    std::unique_ptr<std::mutex> mutex_;
};

} // namespace emu::daemon
