// The command `ruletab --sql=DIALECT INPUT DIR`: the SQL writer's files put in a folder.
#ifndef RULETAB_CLI_SQL_JOB_H_
#define RULETAB_CLI_SQL_JOB_H_

#include <ostream>

#include "cli/options.h"

namespace ruletab {

// The command `--sql=DIALECT INPUT DIR` (options.sql set, two file names): reads INPUT ("-":
// standard input), gives the warnings a run gives (the engine evaluates the program, writing
// nothing), translates it and writes the files into DIR (created when missing). The earlier
// job's output.txt and script.sql go first, and the new script.sql comes last, so that a
// folder never holds a job that looks complete but is not this input's. Returns the exit
// status: 0; 1 when a file cannot be read or written or a value is refused; 2 for an unknown
// dialect, DIR "-", or an option --sql cannot honour (--explain); 3 after warnings with
// --strict.
int SqlMain(const Options& options, std::ostream& err);

}  // namespace ruletab

#endif  // RULETAB_CLI_SQL_JOB_H_
