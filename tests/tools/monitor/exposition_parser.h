// A strict reader of the Prometheus text exposition format (0.0.4), for
// the tests: every line a HELP, a TYPE or a sample; a family's HELP and
// TYPE before its samples and its samples together; names, label names and
// escapes as the format allows; values numbers. Any departure is an error
// naming the line.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvtool::testing {

// Text is read line by line in one pass, and the first departure stops it: the result then carries
// the error along with whatever was collected before. Metadata lines fill the types, sample lines
// are checked against them and stored under their series as written, and two results read at
// different times can be compared for counters that fell. Callers need to look at error before
// they rely on the maps.
struct Exposition {
    std::map<std::string, std::string> types;   // family -> counter, gauge, ...
    // NaN and the infinities are stored as 0, since read_value leaves the number alone for them.
    std::map<std::string, double> samples;      // "name{a=\"b\"}" as written -> value
    std::map<std::string, std::string> labels;  // the same key -> its label set unescaped, "a=b,c=d"
    std::string error;                          // "" when the whole text is valid
};

namespace exposition_detail {

inline bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
inline bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A metric name at text[at], or "" for none.
inline std::string read_name(const std::string& text, size_t& at, bool label) {
    // at moves past the name, so the caller goes on from the character that ended it. For a label
    // a colon ends it too: job:rate is a name only a metric can have.
    const size_t start = at;
    if (at >= text.size() || !name_start(text[at]) || (label && text[at] == ':')) return "";
    while (at < text.size() && name_char(text[at]) && !(label && text[at] == ':')) ++at;
    return text.substr(start, at - start);
}

inline bool read_value(const std::string& text, double* value) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: for 12x strtod stops at the x and the value is refused.
    return end == text.c_str() + text.size();
}

}  // namespace exposition_detail

inline Exposition parse_exposition(const std::string& text) {
    using namespace exposition_detail;
    Exposition out;
    // finished holds the families whose run of samples has ended; the current one stays in family
    // until another name follows.
    std::set<std::string> helped, finished;
    std::string family;  // of the samples being read
    size_t start = 0;
    int number = 0;
    const auto fail = [&](const std::string& why, const std::string& line) {
        out.error = "line " + std::to_string(number) + " (" + line + "): " + why;
        return out;
    };
    if (!text.empty() && text.back() != '\n') return fail("the text does not end with a line feed", "");
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.empty()) continue;
        if (line.rfind("# ", 0) == 0) {
            size_t at = 2;
            const bool help = line.compare(2, 5, "HELP ") == 0;
            const bool type = line.compare(2, 5, "TYPE ") == 0;
            if (!help && !type) continue;  // a comment
            at = 7;
            const std::string name = read_name(line, at, false);
            if (name.empty() || (at < line.size() && line[at] != ' ')) return fail("bad metric name", line);
            // The current family is not in finished yet, hence the second test.
            if (finished.count(name) || family == name)
                return fail("HELP or TYPE after the family's samples", line);
            if (help && !helped.insert(name).second) return fail("a second HELP", line);
            if (type) {
                const std::string kind = at < line.size() ? line.substr(at + 1) : "";
                if (kind != "counter" && kind != "gauge" && kind != "histogram" && kind != "summary" &&
                    kind != "untyped")
                    return fail("unknown type", line);
                if (!out.types.emplace(name, kind).second) return fail("a second TYPE", line);
            }
            continue;
        }
        if (line[0] == '#') continue;
        size_t at = 0;
        const std::string name = read_name(line, at, false);
        if (name.empty()) return fail("bad metric name", line);
        if (!out.types.count(name) || !helped.count(name)) return fail("a sample before its HELP and TYPE", line);
        // For samples a, b, a: b moves a into finished, and the second a is then refused.
        if (name != family) {
            if (!family.empty()) finished.insert(family);
            if (finished.count(name)) return fail("the family's samples are not together", line);
            family = name;
        }
        std::string unescaped;
        if (at < line.size() && line[at] == '{') {
            ++at;
            std::set<std::string> seen;
            while (at < line.size() && line[at] != '}') {
                const std::string label = read_name(line, at, true);
                if (label.empty() || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
                    return fail("bad label", line);
                if (!seen.insert(label).second) return fail("a label twice", line);
                at += 2;
                std::string value;
                while (at < line.size() && line[at] != '"') {
                    if (line[at] == '\\') {
                        if (at + 1 >= line.size()) return fail("an escape at the end", line);
                        const char e = line[at + 1];
                        if (e == '\\' || e == '"')
                            value += e;
                        else if (e == 'n')
                            value += '\n';
                        else
                            return fail("an escape the format does not have", line);
                        // Both characters of the escape are passed at once, so an escaped quote
                        // does not end the value.
                        at += 2;
                    } else {
                        value += line[at++];
                    }
                }
                if (at >= line.size()) return fail("an unterminated label value", line);
                ++at;
                if (!unescaped.empty()) unescaped += ',';
                unescaped += label + "=" + value;
                // A comma before the closing brace is accepted: the loop then ends at the brace.
                if (at < line.size() && line[at] == ',') ++at;
            }
            if (at >= line.size()) return fail("an unterminated label set", line);
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') return fail("no space before the value", line);
        const std::string rest = line.substr(at + 1);
        // A timestamp may follow the value after a space; it is cut off here.
        const std::string value_text = rest.substr(0, rest.find(' '));
        double value = 0;
        if (!read_value(value_text, &value)) return fail("the value is no number", line);
        // For m{a="x"} 3 at is 8, so the key is m{a="x"}, while labels gets a=x. The same labels
        // in another order make another key.
        const std::string key = line.substr(0, at);
        if (!out.samples.emplace(key, value).second) return fail("the same series twice", line);
        out.labels[key] = unescaped;
    }
    return out;
}

// Counters of later lower than in earlier: "" when none is, else the first.
inline std::string counter_went_down(const Exposition& earlier, const Exposition& later) {
    // Driven by the earlier reading: a counter gone from the later one is reported, while one that
    // is new there is not looked at. Keys come in map order, so the first is the lowest key, not
    // the first in the text.
    for (const auto& [key, value] : earlier.samples) {
        // Types are kept by family, so the labels are cut off; without a brace find gives npos and
        // the whole key remains.
        const std::string family = key.substr(0, key.find('{'));
        const auto type = earlier.types.find(family);
        if (type == earlier.types.end() || type->second != "counter") continue;
        const auto now = later.samples.find(key);
        if (now == later.samples.end()) return key + " disappeared";
        if (now->second < value) return key + " went from " + std::to_string(value) + " to " + std::to_string(now->second);
    }
    return "";
}

}  // namespace orvtool::testing
