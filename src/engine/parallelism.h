// How the engine shares its work among threads: one set of numbers that every join, sort, scan
// and reading of a table is handed, so that tests can make each of them split small inputs the
// way a large run splits large ones.
//
// The numbers only say how the work is split: every result, to the byte and to the id, is the
// same for any of them.
#ifndef RULETAB_ENGINE_PARALLELISM_H_
#define RULETAB_ENGINE_PARALLELISM_H_

#include <cstddef>

namespace ruletab {

// How many threads a join or a sort may use, and from how many rows on it splits its work
// among them. The result is the same for any number of threads.
struct Parallelism {
  unsigned threads = 1;
  std::size_t minRows = 1 << 15;  // fewer rows to probe are not worth a thread
  // A scan of a table's text hands each thread about this many bytes of whole lines a round.
  std::size_t pieceBytes = std::size_t{1} << 20;
  // A sort of at least this many rows splits them first on two bytes of their text at once.
  std::size_t pairRows = std::size_t{1} << 20;
  // A sort moves a bucket of up to this many rows through scratch room of its size (a bucket
  // that fits in the caches), and a larger one in place.
  std::size_t scratchRows = std::size_t{1} << 17;
  // A hash index larger than this is built, and probed, in parts of about this size: about
  // half of a core's second-level cache.
  std::size_t indexPartBytes = std::size_t{1} << 20;
};

}  // namespace ruletab

#endif  // RULETAB_ENGINE_PARALLELISM_H_
