#include "pool_text.h"

namespace orvtool::mine {

namespace {

// Set once, before any thread of the run starts; read-only afterwards.
std::string g_hidden;

}  // namespace

void hide_in_pool_text(const std::string& secret) { g_hidden = secret.size() >= 4 ? secret : std::string(); }

std::string printable(const std::string& text) {
    // A pool may quote the login back (a refusal, a notice): the password
    // goes before anything else is looked at.
    std::string source = text;
    if (!g_hidden.empty())
        for (size_t at = source.find(g_hidden); at != std::string::npos; at = source.find(g_hidden, at + 3))
            source.replace(at, g_hidden.size(), "***");
    static constexpr size_t kLimit = 200;
    std::string out;
    for (const char c : source) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x20 && byte <= 0x7e;
        if (out.size() + (plain ? 1 : 4) > kLimit) {
            out += "...";
            break;
        }
        if (plain) {
            out += c;
        } else {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    return out;
}

}  // namespace orvtool::mine
