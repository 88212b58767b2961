#include "engine/intern_rounds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "text/byte_masks.h"

namespace ruletab {

std::size_t ValuesToCome(std::size_t looked, std::size_t added, double parts) {
  const double k = static_cast<double>(looked), v = static_cast<double>(added);
  double linear = v * parts;
  if (!(linear < 1e18)) linear = 1e18;
  // n distinct values drawn k times show n (1 - e^(-k/n)) of them; that grows with n, so the
  // n that shows v is found by halving (too few repeats to tell: the linear judgement).
  if (added == 0 || looked < added + 64) return static_cast<std::size_t>(linear);
  double low = v, high = linear;
  auto shows = [k](double n) { return n * -std::expm1(-k / n); };
  if (shows(high) <= v) return static_cast<std::size_t>(linear);
  for (int i = 0; i < 64 && high - low > 1; ++i) {
    const double mid = (low + high) / 2;
    (shows(mid) < v ? low : high) = mid;
  }
  return static_cast<std::size_t>(high);
}

std::size_t ValueTally::toCome(double parts) const {
  // Which new values each column looked for, one bit per id the part made.
  Id end = firstNew_;
  for (const std::vector<Id>& column : ids_)
    for (Id id : column) end = std::max(end, id + 1);
  const std::size_t bits = end - firstNew_, words = (bits + 63) / 64;
  std::vector<std::vector<std::uint64_t>> seen(ids_.size(), std::vector<std::uint64_t>(words));
  std::vector<double> shown(ids_.size()), held(ids_.size());  // per column: distinct, judged in all
  double sum = 0, largest = 0;
  for (std::size_t c = 0; c < ids_.size(); ++c) {
    for (Id id : ids_[c])
      if (id >= firstNew_) seen[c][(id - firstNew_) / 64] |= std::uint64_t{1} << ((id - firstNew_) % 64);
    std::size_t distinct = 0;
    for (std::uint64_t w : seen[c]) distinct += std::popcount(w);
    shown[c] = static_cast<double>(distinct);
    held[c] = static_cast<double>(ValuesToCome(ids_[c].size(), distinct, parts));
    sum += held[c];
    largest = std::max(largest, held[c]);
  }
  // Two columns whose parts hold `both` values alike share about both * (held / shown) of the
  // one * (held / shown) of the other (a value of each is in its part with chance shown / held).
  for (std::size_t c = 0; c < ids_.size(); ++c)
    for (std::size_t d = c + 1; d < ids_.size(); ++d) {
      if (shown[c] == 0 || shown[d] == 0) continue;
      std::size_t both = 0;
      for (std::size_t w = 0; w < words; ++w) both += std::popcount(seen[c][w] & seen[d][w]);
      const double shared = static_cast<double>(both) * (held[c] / shown[c]) * (held[d] / shown[d]);
      sum -= std::min({shared, held[c], held[d]});
    }
  return static_cast<std::size_t>(std::max(sum, largest));
}

void InternLines(std::string_view text, std::size_t lines, std::vector<std::vector<Id>>& columns,
                 ValueStore& store, Parallelism parallelism) {
  const std::size_t width = columns.size();
  Relation source;  // the lines, as a text-only relation
  source.columns.resize(width);
  source.verbatim = text;
  source.rows = lines;
  source.textOnly = true;
  // Threads fill different pieces at once: each on a line of memory of its own, which would
  // otherwise go back and forth between their cores at every line.
  struct alignas(64) Piece {
    std::vector<std::string_view> values;  // row by row
    std::vector<Id> ids;
  };
  std::vector<Piece> pieces;
  std::vector<std::string_view> missing;
  std::vector<Id> missingIds;
  for (std::vector<Id>& column : columns) column.reserve(column.size() + lines);
  InternInRounds(
      source, store, parallelism, false, pieces,
      [&](const RoundPiece& piece, Piece& state) {
        state.values.clear();
        std::vector<std::string_view> fields(width);
        for (VerbatimCutter cutter(piece.text, width); cutter.next(fields.data());)
          state.values.insert(state.values.end(), fields.begin(), fields.end());
      },
      [&](const RoundPiece&, Piece& state) {
        state.ids.resize(state.values.size());
        store.find(state.values.data(), state.values.size(), state.ids.data());
      },
      [&](const RoundPiece&, const Piece& state) {
        return static_cast<std::size_t>(std::count(state.ids.begin(), state.ids.end(), kNoId));
      },
      [&](const RoundPiece&, Piece& state, ValueTally* tally) {
        missing.clear();
        for (std::size_t i = 0; i < state.ids.size(); ++i)
          if (state.ids[i] == kNoId) missing.push_back(state.values[i]);
        missingIds.resize(missing.size());
        store.intern(missing.data(), missing.size(), missingIds.data());
        for (std::size_t i = 0, k = 0; i < state.ids.size(); ++i) {
          if (state.ids[i] == kNoId) {
            state.ids[i] = missingIds[k++];
            if (tally != nullptr) tally->count(i % width, state.ids[i]);
          }
          columns[i % width].push_back(state.ids[i]);
        }
      });
}

}  // namespace ruletab
