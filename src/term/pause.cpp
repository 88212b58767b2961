/*
 * Prompts, then waits for one byte of input, with line mode and echo off only for that read.
 */
#include "term/pause.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ruletab {

void Pause() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);

  termios saved;
  const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios once = saved;
    once.c_lflag &= ~(ICANON | ECHO);
    once.c_cc[VMIN] = 1;
    once.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &once);
  }
  char key;
  // A read cut short by a signal is retried; end of input or any other error ends the wait at
  // once.
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace ruletab
