// One registration function per subcommand group; main.cpp wires them.
// Each sets exit_status when its subcommand runs, and raises ToolError for
// a failure that ends the run.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

namespace orvtool {

void add_info_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_seeds_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_hash_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_load_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_search_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_bench_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_verify_command(CLI::App& app, const GlobalOptions& global, int& exit_status);
void add_dags_command(CLI::App& app, int& exit_status);
void add_mine_command(CLI::App& app, const GlobalOptions& global, int& exit_status);

}  // namespace orvtool
