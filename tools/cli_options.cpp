#include "cli_options.h"

#include <cmath>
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
            if (*value == 0 || *value > MAX_BATCH)
                return "--batch must be 1 to " + std::to_string(MAX_BATCH) + ", got " + text;
            text = std::to_string(*value);
            return {};
        },
        "NONCES");
}

CLI::Validator seconds_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || !std::isfinite(value))
                return "seconds must be a number above 0, got '" + text + "'";
            return {};
        },
        "SECONDS");
}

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

}  // namespace orvtool
