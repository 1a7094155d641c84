// What a pool wrote, as this tool shows it anywhere: on a terminal, in a
// log, in a JSON line.
#pragma once

#include <string>

namespace orvtool::mine {

// Text from a pool made safe for a terminal, a log or a JSON line, the one
// way all of it is shown: the hidden secret (if set) replaced by "***"
// first, then every byte outside 0x20-0x7e written as \xNN, the result
// cut at 200 characters with "..." after it.
std::string printable(const std::string& text);
// The run's pool password: hidden from every printable() text from now on
// (a secret of under 4 bytes, such as the customary "x", is not: it would
// mask ordinary words). Call before the run's threads start.
void hide_in_pool_text(const std::string& secret);

}  // namespace orvtool::mine
