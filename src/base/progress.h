// How far a run has come, told to whoever shows it.
//
// The text layer and the engine report every step through this interface and know nothing of
// what is done with it: the command line draws a status line on a terminal (StatusLine), a
// library caller may count or ignore. The base class does nothing, so a run nobody watches
// passes one and callers report unconditionally. stage() is called every few thousand rows:
// implementations keep it cheap.
#ifndef RULETAB_BASE_PROGRESS_H_
#define RULETAB_BASE_PROGRESS_H_

#include <cstddef>

namespace ruletab {

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void reading(std::size_t /*bytesDone*/, std::size_t /*bytesTotal*/) {}
  virtual void evaluating(std::size_t /*rule*/, std::size_t /*rules*/, std::size_t /*rowsSoFar*/) {}
  virtual void evaluatingPass(std::size_t /*pass*/, std::size_t /*rule*/, std::size_t /*rules*/,
                              std::size_t /*rowsSoFar*/) {}
  // Inside the rule last reported: the stage it is at ("scanning", "joining") and its rows.
  virtual void stage(const char* /*what*/, std::size_t /*rows*/) {}
  virtual void writing(std::size_t /*table*/, std::size_t /*tables*/) {}
  virtual void done() {}  // the run has nothing more to report
};

}  // namespace ruletab

#endif  // RULETAB_BASE_PROGRESS_H_
