#include "cli_options.h"

#include "hex.h"
#include "session.h"

namespace orvtool {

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

CLI::Validator epoch_list_value() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t start = 0;
            while (start <= text.size()) {
                const size_t comma = std::min(text.find(',', start), text.size());
                const std::string error = check_epoch(text.substr(start, comma - start));
                if (!error.empty()) return error;
                start = comma + 1;
            }
            return {};
        },
        "EPOCHS");
}

}  // namespace orvtool
