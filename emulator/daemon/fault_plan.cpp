/*
 * Reads a text plan of faults, one rule to a line, and later picks the rule that applies to a
 * call. FaultPlan::parse() cuts off comments, splits the line into words and has parse_rule() take
 * the target first, then nth=, then the action, because the target decides which actions are
 * allowed. The on_ methods share decide(), which counts matches per rule under a mutex, so calls
 * from several threads get one common numbering. They only choose a rule; acting on it is left to
 * the caller.
 */
#include "fault_plan.h"

#include <base/try.h>
#include <base/uuid_text.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

namespace emu::daemon {
namespace {

using ParseError = std::unexpected<std::string>;

// The words are views into the line, so its text must outlive them. Runs of blanks give no empty
// words, and a carriage return counts as a blank so that lines ending in CRLF parse alike.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Decimal, or hexadecimal after 0x. A leading zero does not mean octal: 010 is ten.
std::expected<uint64_t, std::string> parse_number(std::string_view text, uint64_t max)
{
    int base = 10;
    std::string_view digits = text;
    // A bare 0x is too short to lose its prefix; it is read as decimal, stops at the x and is
    // refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // A number that does not fit 64 bits also fails here and is reported as not a number; the
    // range message below is for one that fits but exceeds max.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return ParseError("not a number: " + quoted(text));
    if (value > max)
        return ParseError("number out of range: " + quoted(text));
    return value;
}

std::expected<uint32_t, std::string> parse_u32(std::string_view text)
{
    auto value = parse_number(text, UINT32_MAX);
    if (!value)
        return ParseError(value.error());
    return static_cast<uint32_t>(*value);
}

// Two digits make a byte: 0aff gives 10 and 255. Empty text gives an empty vector, so mem0= counts
// as a field that was given.
std::expected<std::vector<uint8_t>, std::string> parse_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return ParseError("odd number of hex digits: " + quoted(text));
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The end is checked as well because from_chars is content with one digit: in f- it would
        // read the f and stop without an error.
        auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        if (error != std::errc() || end != text.data() + 2 * i + 2)
            return ParseError("not hex: " + quoted(text));
    }
    return bytes;
}

// "a2" -> ('a', 2) for a key with a slot digit after `name`.
std::optional<size_t> slot_of(std::string_view key, std::string_view name)
{
    // Exactly one character may follow the name, so size10 is not taken for slot 1.
    if (key.size() != name.size() + 1 || key.substr(0, name.size()) != name)
        return std::nullopt;
    char digit = key.back();
    // A TEE operation has four parameters, numbered 0 to 3.
    if (digit < '0' || digit > '3')
        return std::nullopt;
    return static_cast<size_t>(digit - '0');
}

// Reads the key=value fields after `reply` or `patch` into `fields`.
std::expected<void, std::string> parse_fields(std::span<const std::string_view> words, RuleAction action,
                                              ReplyFields& fields)
{
    for (std::string_view word : words) {
        size_t equals = word.find('=');
        if (equals == std::string_view::npos)
            return ParseError("expected key=value, got " + quoted(word));
        std::string_view key = word.substr(0, equals);
        std::string_view value = word.substr(equals + 1);
        auto duplicate = [&] { return ParseError("field given twice: " + quoted(key)); };
        // The optional itself remembers whether the field was seen, so a repeated one is refused
        // instead of silently replacing the first.
        auto set_u32 = [&](std::optional<uint32_t>& target) -> std::expected<void, std::string> {
            if (target)
                return duplicate();
            auto number = parse_u32(value);
            if (!number)
                return ParseError(number.error());
            target = *number;
            return {};
        };
        std::expected<void, std::string> done;
        if (key == "result") {
            done = set_u32(fields.result);
        } else if (key == "origin") {
            done = set_u32(fields.origin);
        } else if (auto slot = slot_of(key, "a")) {
            done = set_u32(fields.slots[*slot].a);
        } else if (auto slot = slot_of(key, "b")) {
            done = set_u32(fields.slots[*slot].b);
        } else if (auto slot = slot_of(key, "size")) {
            // Sizes span 64 bits, so set_u32 does not serve and the duplicate test is repeated
            // here.
            if (fields.slots[*slot].size)
                return duplicate();
            auto number = parse_number(value, UINT64_MAX);
            if (!number)
                return ParseError(number.error());
            fields.slots[*slot].size = *number;
        } else if (key.starts_with("mem")) {
            // The offset sits in the key, before the equals sign. In mem1@0x10=beef the key is
            // mem1@0x10, slot_key becomes mem1, the offset 16 and the bytes 0xbe and 0xef.
            std::string_view slot_key = key;
            std::optional<uint64_t> offset;
            size_t at = key.find('@');
            if (at != std::string_view::npos) {
                slot_key = key.substr(0, at);
                auto number = parse_number(key.substr(at + 1), UINT64_MAX);
                if (!number)
                    return ParseError(number.error());
                offset = *number;
            }
            auto slot = slot_of(slot_key, "mem");
            if (!slot)
                return ParseError("unknown field " + quoted(key));
            if (action == RuleAction::Reply && offset)
                return ParseError("reply writes memory from offset 0: use " + std::string(slot_key) + "=HEX");
            if (action == RuleAction::Patch && !offset)
                return ParseError("patch needs an offset: " + std::string(slot_key) + "@OFF=HEX");
            // A slot holds one run of bytes, so a second one is refused even at a different
            // offset.
            if (fields.slots[*slot].memory)
                return duplicate();
            auto bytes = parse_hex(value);
            if (!bytes)
                return ParseError(bytes.error());
            fields.slots[*slot].memory = std::move(*bytes);
            fields.slots[*slot].memory_offset = offset.value_or(0);
        } else {
            return ParseError("unknown field " + quoted(key));
        }
        if (!done)
            return done;
    }
    return {};
}

// Reads the target (init, open UUID, invoke UUID COMMAND) into `rule`; returns how many words it took.
std::expected<size_t, std::string> parse_target(std::span<const std::string_view> words, FaultRule& rule)
{
    // There is a first word because parse() skips lines without words.
    std::string_view target = words[0];
    // Counts the words used up: 1 for init, 2 for open and 3 for invoke. The caller continues
    // after them.
    size_t next = 1;
    if (target == "init") {
        rule.target = RuleTarget::Init;
        return next;
    }
    if (target != "open" && target != "invoke")
        return ParseError("unknown rule " + quoted(target) + " (expected init, open or invoke)");
    rule.target = target == "open" ? RuleTarget::Open : RuleTarget::Invoke;
    if (words.size() <= next)
        return ParseError(std::string(target) + " needs a TA's UUID");
    auto uuid = base::parse_uuid_as<TEEC_UUID>(words[next]);
    if (!uuid)
        return ParseError("not a UUID: " + quoted(words[next]));
    rule.uuid = *uuid;
    ++next;
    if (rule.target == RuleTarget::Invoke) {
        if (words.size() <= next)
            return ParseError("invoke needs a command number after the UUID");
        auto command = parse_u32(words[next]);
        if (!command)
            return ParseError(command.error());
        rule.command = *command;
        ++next;
    }
    return next;
}

// nth=N may stand anywhere after the target: takes it into `rule` and returns the other words.
std::expected<std::vector<std::string_view>, std::string> take_nth(std::span<const std::string_view> words,
                                                                   FaultRule& rule)
{
    // With nth= removed, the action parsers need not know about it: fail nth=2 5 leaves fail and
    // 5, in their order.
    std::vector<std::string_view> rest;
    for (std::string_view word : words) {
        if (!word.starts_with("nth=")) {
            rest.push_back(word);
            continue;
        }
        if (rule.nth)
            return ParseError("nth given twice");
        auto nth = parse_number(word.substr(4), UINT64_MAX);
        if (!nth)
            return ParseError(nth.error());
        // decide() raises a rule's count before comparing, so the first match is 1 and a rule with
        // 0 would never apply.
        if (*nth == 0)
            return ParseError("nth counts from 1");
        rule.nth = *nth;
    }
    return rest;
}

// fail CODE [origin=N]; origin= only where the call has a TA to blame.
std::expected<void, std::string> parse_fail(std::span<const std::string_view> arguments, FaultRule& rule)
{
    rule.action = RuleAction::Fail;
    if (arguments.empty())
        return ParseError("fail needs a result code");
    auto code = parse_u32(arguments[0]);
    if (!code)
        return ParseError(code.error());
    if (*code == TEEC_SUCCESS)
        return ParseError("fail needs a non-zero code (reply answers with success)");
    rule.code = *code;
    bool origin_given = false;
    for (std::string_view extra : arguments.subspan(1)) {
        if (rule.target == RuleTarget::Init || !extra.starts_with("origin=") || origin_given)
            return ParseError("unexpected " + quoted(extra) + " after fail CODE");
        origin_given = true;
        auto origin = parse_u32(extra.substr(7));
        if (!origin)
            return ParseError(origin.error());
        rule.origin = *origin;
    }
    return {};
}

// The action and its arguments, as far as the rule's target allows it.
std::expected<void, std::string> parse_action(std::span<const std::string_view> rest, std::string_view target,
                                              FaultRule& rule)
{
    // This happens when the line holds a target and perhaps nth=, but nothing else.
    if (rest.empty())
        return ParseError("missing action");
    std::string_view action = rest[0];
    std::span<const std::string_view> arguments = rest.subspan(1);
    auto no_arguments = [&](RuleAction chosen) -> std::expected<void, std::string> {
        rule.action = chosen;
        if (!arguments.empty())
            return ParseError("unexpected " + quoted(arguments[0]) + " after " + quoted(action));
        return {};
    };
    if (action == "fail")
        return parse_fail(arguments, rule);
    if (action == "hangup" && rule.target != RuleTarget::Init)
        return no_arguments(RuleAction::Hangup);
    if (rule.target == RuleTarget::Invoke) {
        if (action == "die")
            return no_arguments(RuleAction::Die);
        if (action == "reply" || action == "patch") {
            rule.action = action == "reply" ? RuleAction::Reply : RuleAction::Patch;
            // A reply or patch without fields is accepted: the loop has nothing to read and the
            // fields stay unset.
            return parse_fields(arguments, rule.action, rule.fields);
        }
    }
    // Indexed by the numeric value of the rule's target, so the order must match the RuleTarget
    // enumerators, and a new target needs its own text. An action that exists but is not allowed
    // for this target is also reported here.
    static const char* const ACTIONS[] = {"fail", "fail or hangup", "fail, reply, patch, die or hangup"};
    return ParseError("unknown action " + quoted(action) + " for " + std::string(target) + " (expected " +
                      ACTIONS[static_cast<int>(rule.target)] + ")");
}

// The order matters: parse_target() sets rule.target, which parse_action() reads to decide what is
// allowed. The words are views, but what gets stored in the rule is numbers and bytes.
std::expected<FaultRule, std::string> parse_rule(std::vector<std::string_view> words)
{
    FaultRule rule;
    size_t next = KEYSTOW_TRY(parse_target(words, rule));
    std::vector<std::string_view> rest = KEYSTOW_TRY(take_nth(std::span(words).subspan(next), rule));
    KEYSTOW_TRY(parse_action(rest, words[0], rule));
    return rule;
}

} // namespace

// A std::mutex cannot be moved, while parse() returns the plan by value; behind a pointer it moves
// along. A plan that has been moved from has no mutex left and must not be asked for decisions.
FaultPlan::FaultPlan() : mutex_(std::make_unique<std::mutex>())
{
}

// Stops at the first bad line and puts its number before the error. Blank and comment lines are
// counted too, so the number agrees with what an editor shows.
std::expected<FaultPlan, std::string> FaultPlan::parse(std::string_view text)
{
    FaultPlan plan;
    size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline has to empty the text explicitly: npos + 1 wraps to 0, and
        // the same line would be parsed forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The # cuts the line wherever it stands, even inside a word; without one, npos keeps the
        // whole line.
        line = line.substr(0, line.find('#'));
        auto words = split_words(line);
        if (words.empty())
            continue;
        auto rule = parse_rule(std::move(words));
        if (!rule)
            return ParseError("line " + std::to_string(line_number) + ": " + rule.error());
        rule->line = line_number;
        plan.rules_.push_back(std::move(*rule));
    }
    // Counters and rules share their index, so the counters are made once the last rule is in.
    plan.counts_.assign(plan.rules_.size(), 0);
    return plan;
}

// Counts the call for each rule that matches, also for those after the one chosen, so nth refers
// to matching calls and not to calls the rule decided. Take a rule with nth=2 followed by one
// without nth for the same target: the first call goes to the second rule, the second call to the
// first, and both counts are then 2.
template <typename Matches>
const FaultRule* FaultPlan::decide(Matches&& matches)
{
    std::lock_guard lock(*mutex_);
    const FaultRule* decision = nullptr;
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (!matches(rules_[i]))
            continue;
        uint64_t count = ++counts_[i];
        // The earliest rule in the plan wins. Without nth a rule applies to each match; with it,
        // to that one match only.
        if (!decision && (!rules_[i].nth || *rules_[i].nth == count))
            decision = &rules_[i];
    }
    // Null means that no fault applies. The pointer is used after the lock is released, which
    // works because the rules do not change after parsing; it must not outlive the plan.
    return decision;
}

const FaultRule* FaultPlan::on_init()
{
    return decide([](const FaultRule& rule) { return rule.target == RuleTarget::Init; });
}

const FaultRule* FaultPlan::on_open(const TEEC_UUID& uuid)
{
    return decide([&](const FaultRule& rule) {
        return rule.target == RuleTarget::Open && base::same_uuid(rule.uuid, uuid);
    });
}

const FaultRule* FaultPlan::on_invoke(const TEEC_UUID& uuid, uint32_t command)
{
    // The UUID and the command must both match, so one rule covers a single command of one TA and
    // has its own count.
    return decide([&](const FaultRule& rule) {
        return rule.target == RuleTarget::Invoke && rule.command == command &&
               base::same_uuid(rule.uuid, uuid);
    });
}

} // namespace emu::daemon
