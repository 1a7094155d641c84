// CLI11 checks for the value kinds the subcommands take, so that a bad value
// is refused while parsing, with the option's name in the message.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace orvtool {

// A 64-bit number, decimal or 0x hex; rewritten to decimal so that CLI11's
// own conversion (which reads a leading 0 as octal) sees no ambiguity.
CLI::Validator number_value();
// An epoch number, 0 to 2047, as number_value.
CLI::Validator epoch_value();
// Exactly 64 hex digits, optional 0x.
CLI::Validator hash_value();
// A comma list of epochs, "0,1,5".
CLI::Validator epoch_list_value();
// The largest --batch: about 1.7 s of one worker at epoch 0 here (2 s with
// every core busy), so that a batch never holds a search's hits (or its
// stop) for long.
constexpr uint64_t MAX_BATCH = 1u << 20;
// Nonces per worker batch, 1 to MAX_BATCH, as number_value.
CLI::Validator batch_value();
// The --batch help: the range and what the default costs.
std::string batch_help();
// The longest --seconds: about 31 years, far inside what a deadline on the
// steady clock can hold.
constexpr double MAX_SECONDS = 1e9;
// A duration in seconds: a decimal number above 0, at most MAX_SECONDS.
CLI::Validator seconds_value();
// A delay in seconds: 0 (none) or as seconds_value.
CLI::Validator delay_value();
// A comma list of worker counts, each 1 to ORVANDELIX_MAX_THREADS: "1,4,8".
CLI::Validator worker_list_value();

// After a parse error: when it is that the deepest subcommand given has
// subcommands of its own but none was named, the one-line error that says
// so, with the unknown word if there was one and the subcommands it could
// have been ("unknown dags subcommand 'x' (dags subcommands: build, list)");
// "" for any other error, whose own text stands.
std::string subcommand_error(const CLI::App& app, const CLI::ParseError& error);

}  // namespace orvtool
