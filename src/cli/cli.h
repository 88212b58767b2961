// The command line: `ruletab [options] INPUT OUTPUT`. Parses the options, reads INPUT (a file
// read whole or mapped in place, or standard input), prepares OUTPUT (cli/output_file.h), runs
// the engine and turns what happened into messages on standard error and an exit status. A
// thin client of the engine: every rule of the language lives below it.
#ifndef RULETAB_CLI_CLI_H_
#define RULETAB_CLI_CLI_H_

#include <ostream>

namespace ruletab {

// The whole command: arguments, files, the run and the exit status (0 success, 1 a file or
// write failed, 2 bad usage, 3 warnings under --strict). INPUT "-" is standard input; OUTPUT "-"
// writes the result to standard output only. `errIsTerminal` turns on colour (unless NO_COLOR
// is set) and the status line. `consoleDiscarded`: what goes to `console` is thrown away
// (standard output is /dev/null), so the tables need not be written there. The pause is left to
// the caller (see PauseWanted).
int Main(int argc, const char* const* argv, std::ostream& console, std::ostream& err,
         bool errIsTerminal = false, bool consoleDiscarded = false);

// Whether the run should end with the pause at a terminal (not with --no-pause).
bool PauseWanted(int argc, const char* const* argv);

}  // namespace ruletab

#endif  // RULETAB_CLI_CLI_H_
