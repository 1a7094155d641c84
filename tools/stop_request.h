// What a request to stop (StopRequestScope: Ctrl-C, SIGTERM, SIGHUP; on
// Windows Ctrl-C, Ctrl-Break, the console's close) means for a command.
// Every signal takes the same path in every command; only the exit status
// of a command it cuts short and the words for it tell which one came.
//
// A command that runs until stopped and reports at the stop (mine, search)
// ends as at Ctrl-C, status 0, whatever the signal: the stop is its end. One
// that a stop cuts short (a DAG build, a load, bench) ends with 128 + the
// signal's Linux number: 130 (SIGINT), 143 (SIGTERM), 129 (SIGHUP), what a
// shell's $? and a service manager read; Windows gives the same figures to
// Ctrl-C, Ctrl-Break and the console's close.
#pragma once

#include <string>

#include "tool_os.h"

namespace orvtool {

// The status of a command the stop cut short (none: as Ctrl-C).
int cut_short_status(StopSignal signal);

// "interrupted" for Ctrl-C, as the tool has always said;
// "interrupted by SIGTERM" and so on for the others.
std::string interrupted_text(StopSignal signal);

// From a stop request's handler: "\norvandelix: <interrupted_text>" and
// "; <detail>" when detail is not null, as one line on standard error, then
// the process ends at once with cut_short_status. Only calls a handler may make.
[[noreturn]] void end_cut_short_now(StopSignal signal, const char* detail);

}  // namespace orvtool
