// The pause at the end of every run: it keeps a console window open until the user has read
// it. Only when standard input and standard output are both terminals does it prompt and wait
// for one key; otherwise (pipes, files, CI) it returns at once.
#ifndef RULETAB_PAUSE_H_
#define RULETAB_PAUSE_H_

namespace ruletab {

void Pause();

}  // namespace ruletab

#endif  // RULETAB_PAUSE_H_
