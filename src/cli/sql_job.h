// The command `ruletab --sql=DIALECT INPUT DIR`: the SQL writer's files put in a folder.
#ifndef RULETAB_CLI_SQL_JOB_H_
#define RULETAB_CLI_SQL_JOB_H_

#include <ostream>
#include <string>
#include <string_view>

namespace ruletab {

// The command `--sql=DIALECT INPUT DIR`: reads INPUT, translates it and writes the files into
// DIR (created when missing). Either every file is written or none is changed. Returns the
// exit status: 0, 1 when a file cannot be read or written or a value is refused, 2 for an
// unknown dialect.
int SqlMain(std::string_view dialect, const std::string& inputName, const std::string& dir,
            bool quiet, std::ostream& err);

}  // namespace ruletab

#endif  // RULETAB_CLI_SQL_JOB_H_
