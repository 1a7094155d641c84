/*
 * Builds the CLI11 validators for option values and words the error for a missing or unknown
 * subcommand. A validator accepts a value by returning an empty string and refuses it by returning
 * the message to show. Those for single numbers also rewrite the text in place, so that the
 * conversion after them reads one canonical form; the hash and list validators leave it as typed.
 */
#include "cli_options.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "hex.h"
#include "session.h"

namespace orvtool {
namespace {

// A comma list whose every item passes check (which returns an error or "").
CLI::Validator list_of(std::string (*check)(const std::string& item), const char* name) {
    return CLI::Validator(
        [check](std::string& text) -> std::string {
            // Stops at the first item refused, so the message is about that item alone.
            for (const std::string_view item : comma_items(text)) {
                const std::string error = check(std::string(item));
                if (!error.empty()) return error;
            }
            return {};
        },
        name);
}

}  // namespace

CLI::Validator number_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            const std::optional<uint64_t> value = parse_u64(text, &error);
            if (!value) return error;
            text = std::to_string(*value);
            return {};
        },
        "NUMBER");
}

CLI::Validator epoch_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const std::string error = check_epoch(text);
            if (!error.empty()) return error;
            // The result is dereferenced untested: this relies on check_epoch refusing whatever
            // parse_u64 cannot read.
            text = std::to_string(*parse_u64(text));
            return {};
        },
        "EPOCH");
}

CLI::Validator hash_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            return parse_hash256(text, &error) ? std::string() : error;
        },
        "HEX64");
}

CLI::Validator batch_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            const std::optional<uint64_t> value = parse_u64(text, &error);
            if (!value) return error;
            // Both ends of the range pass: 1 and MAX_BATCH are accepted, 0 and MAX_BATCH + 1 are
            // not.
            if (*value == 0 || *value > MAX_BATCH)
                return "a batch is 1 to " + with_thousands(MAX_BATCH) + " nonces (2^20), got " + text;
            text = std::to_string(*value);
            return {};
        },
        "NONCES");
}

std::string batch_help() {
    return "Nonces per worker batch, 1 to " + with_thousands(MAX_BATCH) +
           "; a worker sees a stop or a new job only between batches (256: about 0.4 ms per worker at epoch 0 on "
           "a 15-core EPYC)";
}

namespace {

CLI::Validator seconds_from(bool zero_allowed) {
    return CLI::Validator(
        [zero_allowed](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod must consume the whole text, so "5s" is refused. The bounds are negated
            // comparisons because NaN fails every comparison and is refused that way; "inf" fails
            // the upper bound.
            if (text.empty() || end != text.c_str() + text.size() || !(value > 0 || (zero_allowed && value == 0)) ||
                !(value <= MAX_SECONDS))
                return std::string("expected a number of seconds ") + (zero_allowed ? "from 0" : "above 0") +
                       " and at most 1e9, got '" + text + "'";
            // Plain decimal for CLI11's own conversion, which reads fewer forms than strtod.
            char canonical[40];
            // Seventeen significant digits are enough to read back the same double: "0x10" becomes
            // "16" and "1e3" becomes "1000".
            std::snprintf(canonical, sizeof canonical, "%.17g", value);
            text = canonical;
            return {};
        },
        "SECONDS");
}

}  // namespace

CLI::Validator seconds_value() { return seconds_from(false); }

CLI::Validator delay_value() { return seconds_from(true); }

CLI::Validator epoch_list_value() { return list_of(check_epoch, "EPOCHS"); }

CLI::Validator worker_list_value() {
    return list_of(
        [](const std::string& item) -> std::string {
            std::string error;
            const std::optional<uint64_t> n = parse_u64(item, &error);
            if (!n) return error;
            if (*n == 0 || *n > ORVANDELIX_MAX_THREADS)
                return "thread counts must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + ", got " +
                       std::to_string(*n);
            return {};
        },
        "LIST");
}

std::string subcommand_error(const CLI::App& app, const CLI::ParseError& error) {
    // An empty result means there is nothing to say here about subcommands, as for every other
    // kind of parse error.
    if (dynamic_cast<const CLI::RequiredError*>(&error) == nullptr) return {};
    // Without a filter, get_subcommands() gives the subcommands parsed from the command line, so
    // this walks down to the last one the user named.
    const CLI::App* deepest = &app;
    while (!deepest->get_subcommands().empty()) deepest = deepest->get_subcommands().front();
    std::string names;
    // With a filter it goes through the defined subcommands instead, and this one accepts them
    // all, so names lists every choice.
    for (const CLI::App* sub : deepest->get_subcommands([](const CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    // A command with no subcommands of its own lacks something else, such as a required option.
    if (names.empty()) return {};

    // The group's own name in the message, but for the program's top level.
    const std::string group = deepest == &app ? std::string() : deepest->get_name() + " ";
    // Words no option took fall through to the top level.
    for (const std::string& word : app.remaining(true))
        if (!word.empty() && word[0] != '-')
            return "unknown " + group + "subcommand '" + word + "' (" + group + "subcommands: " + names + ")";
    // Reached when no stray word was left over: `dags` alone gives "dags needs a subcommand: " and
    // its list.
    if (group.empty()) return "a subcommand is required: " + names;
    return group + "needs a subcommand: " + names;
}

}  // namespace orvtool
