// ruletab INPUT OUTPUT: evaluates Datalog-style rules over tables kept as text.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "cli/output_file.h"
#include "term/pause.h"

namespace {

// An interrupted run removes its unfinished output, so the previous output file stays intact.
void Interrupted(int signal) {
  if (const char* temporary = ruletab::PendingTemporary()) unlink(temporary);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Whether standard output is /dev/null, where whatever is written goes nowhere.
bool StandardOutputDiscarded() {
  struct stat out {}, null {};
  return fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error we report, not a silent death
  std::signal(SIGXFSZ, SIG_IGN);  // so is a file larger than the limit allows (EFBIG)
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, Interrupted);
  int status = ruletab::Main(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) == 1,
                             StandardOutputDiscarded());
  std::cout.flush();
  std::cerr.flush();
  if (ruletab::PauseWanted(argc, argv)) ruletab::Pause();
  return status;
}
