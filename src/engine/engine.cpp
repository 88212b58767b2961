#include "engine/engine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "base/progress.h"
#include "engine/explain.h"
#include "engine/fixpoint.h"
#include "engine/head_merge.h"
#include "engine/plan.h"
#include "engine/parallelism.h"
#include "engine/relation.h"
#include "engine/relation_reader.h"
#include "engine/relation_writer.h"
#include "engine/row_warnings.h"
#include "engine/sort.h"
#include "engine/value_store.h"
#include "front/analysis.h"
#include "front/catalogue.h"
#include "front/program.h"
#include "reference/literal.h"
#include "text/lines.h"
#include "text/table_text.h"

namespace ruletab {

namespace {

// The tables of the fast evaluation: their names and columns (what rules are analysed
// against) and, at the same positions, their rows as interned ids.
struct CompactTables {
  Catalogue schemas;                // names and columns
  std::vector<Relation> relations;  // relations[i] holds the rows of schemas[i]

  // Reads every table; the rows of a table whose name is not in `named` are interned only when
  // their text cannot be kept as it stands.
  void read(LineReader& in, ValueStore& store, const std::unordered_set<std::string>& named,
            Parallelism parallelism) {
    auto needsIds = [&](std::string_view name) { return named.contains(std::string(name)); };
    while (!in.eof()) {
      std::string name(kUnknown);
      std::vector<std::string> columns;
      Relation relation;
      if (!ReadRelation(in, store, name, columns, relation, needsIds, parallelism)) continue;
      add(std::move(name), std::move(columns), std::move(relation));
    }
  }
  // The rows of every table, for --explain.
  std::size_t rows() const {
    std::size_t rows = 0;
    for (const Relation& relation : relations) rows += relation.rows;
    return rows;
  }
  void add(std::string name, std::vector<std::string> columns, Relation relation) {
    relation.columns.resize(columns.size());
    schemas.push_back({std::move(name), std::move(columns)});
    relations.push_back(std::move(relation));
  }
  // Analyses a rule against the tables, appending its head table when the rule creates it.
  AnalysedRule analyse(const RuleLine& rule, Diagnostics* diag, const RuleContext& context,
                       ValueStore& store) {
    AnalysedRule analysed = Analyse(rule.text, rule.line, schemas, diag, context);
    if (analysed.head.created) add(analysed.head.table, analysed.head.columns, Relation{});
    // A table sorted as text is read by a scan only once it has ids.
    for (const AnalysedRule::Atom& atom : analysed.atoms)
      if (atom.position && relations[*atom.position].textSorted)
        Materialise(relations[*atom.position], store);
    auto holds = [&](std::size_t table, std::size_t column, std::string_view value) {
      return Holds(relations[table], column, value, store);
    };
    const RuleWarnings warn(diag, rule.line, rule.text);
    WarnQuotedConstants(analysed, holds, warn);
    if (diag != nullptr) {
      WarnFractions(analysed, [&](std::size_t table, std::size_t column) {
        return LeastFraction(relations[table], column, store);
      }, warn);
      WarnUntestedComparisons(analysed, relations, store, warn);
    }
    return analysed;
  }
  const std::vector<std::string>& columnNames(std::size_t i) const { return schemas[i].columns; }
  // Writes every table to the console (unless it is null: nothing would see it) and to
  // `file`, which already holds the first `fileHas` of them (see WriteAhead).
  void write(std::ostream* console, std::ostream* file, const ValueStore& store, Progress& progress,
             unsigned threads, std::size_t fileHas = 0) {
    std::size_t i = 0;
    auto writeUntil = [&](std::size_t end, std::ostream* first, std::ostream* second) {
      if (first == nullptr) {
        i = end;
        return;
      }
      RelationWriter writer(store, *first, second, threads);
      for (; i < end; ++i) {
        progress.writing(i + 1, schemas.size());
        writer.write(schemas[i].name, columnNames(i), relations[i]);
      }
    };
    writeUntil(std::min(fileHas, schemas.size()), console, nullptr);
    if (console != nullptr) writeUntil(schemas.size(), console, file);
    else writeUntil(schemas.size(), file, nullptr);
  }
};

// The tables ahead of the first one that a rule writes, written to the output file on a
// thread of their own while the rules run. Rules change none of them, so their text is what
// it was when they were read, and writing a large input's text again is much of a run's time
// on one core while the rules leave the other idle at times. Only their text as read is
// written (a table whose rows are no longer that text ends the tables written ahead: the store
// that formats ids is the rules' to change), from copies of the views and pages made before
// the thread starts, so that the thread reads nothing the rules' thread writes. The console
// still gets every table after the rules: the refused rows the rules report there come first.
// The file is the thread's until finish() or the destructor; the tables' text and pages must
// outlive it.
class WriteAhead {
 public:
  WriteAhead(const CompactTables& tables, const std::unordered_set<std::string>& written,
             const ValueStore& store, std::ostream* file) {
    if (file == nullptr) return;
    for (std::size_t i = 0; i < tables.schemas.size(); ++i) {
      const Relation& relation = tables.relations[i];
      const bool asRead = !relation.textSorted && (!relation.verbatim.empty() || relation.rows == 0);
      if (written.contains(tables.schemas[i].name) || !asRead) break;
      Ahead& ahead = tables_.emplace_back();
      ahead.name = tables.schemas[i].name;
      ahead.columns = tables.columnNames(i);
      ahead.text.columns.resize(relation.arity());
      ahead.text.textOnly = true;
      ahead.text.rows = relation.rows;
      ahead.text.verbatim = relation.verbatim;
      ahead.text.pages = relation.pages;
    }
    if (tables_.empty()) return;
    try {
      thread_ = std::thread([this, &store, file] {
        try {
          RelationWriter writer(store, *file, nullptr);
          for (const Ahead& ahead : tables_) writer.write(ahead.name, ahead.columns, ahead.text);
        } catch (...) {
          failed_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      tables_.clear();  // no thread to be had: every table is written after the rules
    }
  }
  ~WriteAhead() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the file to hold the tables written ahead; returns how many there are, or
  // rethrows what stopped the writing (the input file changed, no memory).
  std::size_t finish() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
    return tables_.size();
  }

 private:
  struct Ahead {
    std::string name;
    std::vector<std::string> columns;
    Relation text;  // the table's text as read and its pages, and no ids
  };
  std::vector<Ahead> tables_;  // in the order of the output, from the first
  std::thread thread_;
  std::exception_ptr failed_;  // what stopped the thread's writing, read after it is joined
};

// Every rule once, in order, by its plan. `read` counts the atoms that read each table.
bool EvaluateOnce(const RuleSection& section, CompactTables& tables, ValueStore& store,
                  std::ostream& console, Diagnostics& diag, Progress& progress,
                  ExplainLog* explain, Parallelism parallelism,
                  const std::unordered_map<std::string, int>& read) {
  const std::vector<RuleLine>& rules = section.rules;
  const ProgramHeads heads = HeadsOf(rules);
  std::size_t derived = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RuleLine& rule = rules[i];
    progress.evaluating(i + 1, rules.size(), derived);
    const StageClock::time_point started = StageClock::now();
    const bool done = WithinMemory(rule, diag, false, [&] {
      Diagnostics* warnings = section.warningsFor(i, diag);
      const AnalysedRule analysed = tables.analyse(rule, warnings, {&heads, false, section.tableLinesFrom()}, store);
      const std::size_t before = tables.relations[analysed.head.position].rows;
      const RulePlan plan = MakePlan(analysed, tables.relations, store);
      const Execution run = EvalFast(analysed, plan, tables.relations, store, console,
                                     RuleWarnings(warnings, rule.line, rule.text),
                                     explain != nullptr, &progress, parallelism,
                                     read.contains(analysed.head.table));
      if (explain != nullptr) explain->rule(analysed, plan, run, SecondsSince(started));
      derived += run.headAfter > before ? run.headAfter - before : 0;
    });
    if (!done) return false;
  }
  return true;
}

// The strongly connected components of the graph `next` (a rule leads to every rule that reads
// the table it writes): per rule, its component's number; `count` gets their number. Tarjan's
// algorithm, without recursion (a program may have many rules).
std::vector<std::size_t> Components(const std::vector<std::vector<std::size_t>>& next, std::size_t& count) {
  const std::size_t n = next.size();
  std::vector<std::size_t> index(n, SIZE_MAX), low(n, 0), group(n, SIZE_MAX), stack;
  std::vector<bool> onStack(n, false);
  std::size_t counter = 0;
  count = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != SIZE_MAX) continue;
    std::vector<std::pair<std::size_t, std::size_t>> calls{{root, 0}};  // (rule, next edge)
    index[root] = low[root] = counter++;
    stack.push_back(root);
    onStack[root] = true;
    while (!calls.empty()) {
      auto& [v, e] = calls.back();
      if (e < next[v].size()) {
        const std::size_t w = next[v][e++];
        if (index[w] == SIZE_MAX) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = true;
          calls.emplace_back(w, 0);
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        for (std::size_t w = SIZE_MAX; w != v;) {
          w = stack.back();
          stack.pop_back();
          onStack[w] = false;
          group[w] = count;
        }
        ++count;
      }
      const std::size_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
    }
  }
  return group;
}

// The groups of rules that depend on each other (the strongly connected components of the
// graph in which a rule leads to every rule that reads the table it writes), in an order in
// which every group comes after the groups whose tables it reads, the one with the earliest
// rule first where there is a choice; each group's rules in file order. `reads[i]` lists the
// tables rule i reads, `writes[i]` the one it writes. Also says which groups are recursive
// (more than one rule, or a rule that reads its own head).
std::vector<std::vector<std::size_t>> DependencyGroups(
    const std::vector<std::vector<std::size_t>>& reads, const std::vector<std::size_t>& writes,
    std::vector<bool>& recursive) {
  const std::size_t n = writes.size();
  std::unordered_map<std::size_t, std::vector<std::size_t>> readers;  // table -> the rules reading it
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t table : reads[s]) {
      std::vector<std::size_t>& rules = readers[table];
      if (rules.empty() || rules.back() != s) rules.push_back(s);
    }
  std::vector<std::vector<std::size_t>> next(n);  // rule -> the rules that read its table, in order
  for (std::size_t r = 0; r < n; ++r)
    if (const auto found = readers.find(writes[r]); found != readers.end()) next[r] = found->second;
  std::size_t groups = 0;
  const std::vector<std::size_t> group = Components(next, groups);
  std::vector<std::vector<std::size_t>> members(groups);
  for (std::size_t r = 0; r < n; ++r) members[group[r]].push_back(r);
  std::vector<std::size_t> waiting(groups, 0);  // groups it reads that are not yet placed
  std::vector<std::vector<std::size_t>> after(groups);
  recursive.assign(groups, false);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t s : next[r]) {
      if (group[r] == group[s]) {
        recursive[group[r]] = true;
        continue;
      }
      after[group[r]].push_back(group[s]);
      ++waiting[group[s]];
    }
  // The groups in dependency order, the earliest first rule first among those ready.
  std::vector<std::vector<std::size_t>> ordered;
  std::vector<bool> recursiveOrdered;
  auto laterFirstRule = [&](std::size_t a, std::size_t b) { return members[a][0] > members[b][0]; };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(laterFirstRule)> ready(laterFirstRule);
  for (std::size_t g = 0; g < groups; ++g)
    if (waiting[g] == 0) ready.push(g);
  while (!ready.empty()) {
    const std::size_t g = ready.top();
    ready.pop();
    ordered.push_back(members[g]);
    recursiveOrdered.push_back(recursive[g]);
    for (std::size_t h : after[g])
      if (--waiting[h] == 0) ready.push(h);
  }
  recursive = recursiveOrdered;
  return ordered;
}

// The rules pass after pass, semi-naively, until a pass adds no row; then every head table is
// sorted as a single pass leaves it. Warnings come from the first pass only, which runs every
// rule in file order. After it, each group of rules that depend on each other runs to its own
// fixpoint in dependency order (DependencyGroups), so that a rule after a recursive group runs
// once more, not once per pass of it; the tables reached are the same least fixpoint, and
// their rows are sorted at the end, so the bytes are those of passes over every rule. A rule
// whose tables have no new row since its last run is skipped. Where a rule's rows are refused
// for their width (it reports them on every pass) and with `naive`, every pass runs every rule
// in file order.
class FixpointPasses {
 public:
  FixpointPasses(const RuleSection& section, CompactTables& tables, ValueStore& store, std::ostream& console,
                 Diagnostics& diag, Progress& progress, ExplainLog* explain, bool naive, Parallelism parallelism)
      : section_(section), rules_(section.rules), tables_(tables), store_(store), console_(console), diag_(diag),
        progress_(progress), explain_(explain), naive_(naive), parallelism_(parallelism),
        programHeads_(HeadsOf(rules_)), states_(rules_.size()), writes_(rules_.size(), SIZE_MAX),
        reads_(rules_.size()), bodyNames_(rules_.size()) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      bodyNames_[i] = TablesNamed(rules_[i].text);
      bodyNames_[i].erase(bodyNames_[i].begin());
    }
    // A relation is fixed when no rule's head names it (a table a rule makes is not).
    std::unordered_set<std::string> headNames;
    for (const RuleLine& rule : rules_) headNames.insert(TablesNamed(rule.text)[0]);
    for (const auto& schema : tables_.schemas) fixed_.push_back(!headNames.contains(schema.name));
  }

  // False when a rule's result could not be held.
  bool run() {
    ++pass_;  // the first pass: every rule, in file order
    for (std::size_t i = 0; i < rules_.size(); ++i)
      if (!step(i)) return false;
    // Tables made by rules after a rule's run in the first pass: as it ran, they had no row.
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      for (std::size_t r : namedBy(i))
        if (std::find(reads_[i].begin(), reads_[i].end(), r) == reads_[i].end()) states_[i].reads.emplace_back(r, 0);
      reads_[i] = namedBy(i);
    }
    const bool everyRule =
        naive_ || std::any_of(states_.begin(), states_.end(), [](const RuleState& s) { return s.refused; });
    if (!(everyRule ? passesOverEveryRule() : passesByGroup())) return false;
    if (explain_ != nullptr) explain_->passes(pass_);
    sortHeads();
    return true;
  }

 private:
  // The relations rule i's body names, as they are now (a name may be made by a later rule),
  // in the order of the relations.
  std::vector<std::size_t> namedBy(std::size_t i) {
    for (; schemasByName_.indexed < tables_.schemas.size(); ++schemasByName_.indexed)
      schemasByName_.positions[tables_.schemas[schemasByName_.indexed].name].push_back(schemasByName_.indexed);
    std::vector<std::size_t> named;
    for (const std::string& name : bodyNames_[i])
      if (const auto found = schemasByName_.positions.find(name); found != schemasByName_.positions.end())
        named.insert(named.end(), found->second.begin(), found->second.end());
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    return named;
  }

  // Runs rule i once in the current pass; false when its result could not be held.
  bool step(std::size_t i) {
    const RuleLine& rule = rules_[i];
    RuleState& state = states_[i];
    progress_.evaluatingPass(pass_, i + 1, rules_.size(), derived_);
    if (naive_) {
      state.seen.clear();  // a first run again: every row is read
    } else if (state.unchanged(tables_.relations)) {
      if (explain_ != nullptr) explain_->skipped(pass_, rule);
      return true;
    }
    Diagnostics* warnings = pass_ == 1 ? section_.warningsFor(i, diag_) : nullptr;
    const StageClock::time_point started = StageClock::now();
    return WithinMemory(rule, diag_, false, [&] { evaluate(i, warnings, started); });
  }

  void evaluate(std::size_t i, Diagnostics* warnings, StageClock::time_point started) {
    const RuleLine& rule = rules_[i];
    RuleState& state = states_[i];
    const AnalysedRule analysed =
        tables_.analyse(rule, warnings, {&programHeads_, true, section_.tableLinesFrom()}, store_);
    const RulePlan plan = MakePlan(analysed, tables_.relations, store_);
    heads_.resize(tables_.relations.size());
    std::unique_ptr<HeadRows>& head = heads_[plan.head];
    if (!head) head = std::make_unique<HeadRows>(tables_.relations[plan.head], parallelism_);
    writes_[i] = plan.head;
    reads_[i] = namedBy(i);
    // Scans are kept for rules that read a table some rule writes: those run again.
    bool keep = !naive_;
    if (keep) {
      if (state.keep.fixed.empty()) state.keep.fixed = fixed_;
      keep = std::any_of(reads_[i].begin(), reads_[i].end(),
                         [&](std::size_t r) { return r >= fixed_.size() || !fixed_[r]; });
    }
    state.reads.clear();
    for (std::size_t r : reads_[i]) state.reads.emplace_back(r, tables_.relations[r].rows);
    const PassResult result = RunSemiNaive(analysed, plan, tables_.relations, store_, *head, state, keep, console_,
                                           RuleWarnings(warnings, rule.line, rule.text), parallelism_);
    derived_ += result.added;
    added_ = added_ || result.added > 0;
    if (explain_ != nullptr) explain_->pass(pass_, rule, analysed, plan, result, SecondsSince(started));
  }

  // Pass after pass over every rule in file order, until one adds no row.
  bool passesOverEveryRule() {
    while (added_) {
      added_ = false;
      ++pass_;
      for (std::size_t i = 0; i < rules_.size(); ++i)
        if (!step(i)) return false;
    }
    return true;
  }

  // Each group of rules that depend on each other to its own fixpoint, in dependency order.
  bool passesByGroup() {
    std::vector<bool> recursive;
    const std::vector<std::vector<std::size_t>> groups = DependencyGroups(reads_, writes_, recursive);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      do {  // a pass over the group, while one of its rules has new rows to read
        if (std::all_of(groups[g].begin(), groups[g].end(),
                        [&](std::size_t i) { return states_[i].unchanged(tables_.relations); }))
          break;
        added_ = false;
        ++pass_;
        for (std::size_t i : groups[g])
          if (!step(i)) return false;
      } while (added_ && recursive[g]);
    }
    return true;
  }

  // Every head table sorted as a single pass leaves it, once the passes' state is let go.
  void sortHeads() {
    std::vector<bool> isHead(heads_.size());
    for (std::size_t h = 0; h < heads_.size(); ++h) isHead[h] = heads_[h] != nullptr;
    heads_.clear();   // their memory is the sort's
    states_.clear();  // and so is that of the kept scans
    for (std::size_t h = 0; h < isHead.size(); ++h)
      if (isHead[h]) {
        SortUnique(tables_.relations[h], store_, parallelism_);
        tables_.relations[h].verbatim = {};
      }
  }

  const RuleSection& section_;
  const std::vector<RuleLine>& rules_;
  CompactTables& tables_;
  ValueStore& store_;
  std::ostream& console_;
  Diagnostics& diag_;
  Progress& progress_;
  ExplainLog* explain_;  // may be null
  bool naive_;           // every pass re-reads every row, over every rule
  Parallelism parallelism_;
  ProgramHeads programHeads_;
  std::vector<RuleState> states_;                // per rule: what its last run read and kept
  std::vector<std::unique_ptr<HeadRows>> heads_;  // per relation, for head tables
  std::vector<std::size_t> writes_;              // per rule: its head
  std::vector<std::vector<std::size_t>> reads_;  // per rule: the tables its atoms read
  std::vector<std::vector<std::string>> bodyNames_;  // per rule: the tables its body names
  struct {
    std::unordered_map<std::string, std::vector<std::size_t>> positions;  // name -> relations
    std::size_t indexed = 0;  // relations [0, indexed) are in `positions`
  } schemasByName_;  // for namedBy: tables rules make are added as they come
  std::vector<bool> fixed_;                      // per relation: no rule writes it
  std::size_t derived_ = 0;                      // rows added so far, for the status line
  std::size_t pass_ = 0;                         // the pass running
  bool added_ = false;                           // the pass running added a row
};

bool EvaluateToFixpoint(const RuleSection& section, CompactTables& tables, ValueStore& store,
                        std::ostream& console, Diagnostics& diag, Progress& progress,
                        ExplainLog* explain, bool naive, Parallelism parallelism) {
  return FixpointPasses(section, tables, store, console, diag, progress, explain, naive, parallelism).run();
}

// The fast evaluation: values interned, tables as columns of ids, every rule analysed once per
// run, planned and run by scans and hash joins.
int RunFast(LineReader& in, const RuleSection& rules, std::ostream* file, std::ostream& console,
            Diagnostics& diag, Progress& progress, ExplainLog* explain, const RunExtras& extras,
            StageClock::time_point started) {
  const bool fixpoint = extras.fixpoint;
  const Parallelism parallelism = extras.parallelism;
  ValueStore store;
  CompactTables tables;
  // A table gets its ids as it is read when more than one scan reads it, or one scan reads a
  // table that rules also write (or every pass of a fixpoint does). A table that one scan reads
  // stays text until that scan keeps the rows it needs; one that rules only write is sorted as
  // text, its added rows kept beside (until it takes many); one no rule names is written as it
  // was read.
  std::unordered_set<std::string> named, heads;
  std::unordered_map<std::string, int> scans;
  for (const RuleLine& rule : rules.rules) {
    const std::vector<std::string> names = TablesNamed(rule.text);
    heads.insert(names[0]);
    for (std::size_t k = 1; k < names.size(); ++k) ++scans[names[k]];
  }
  for (const auto& [name, count] : scans)
    if (count > 1 || heads.contains(name) || fixpoint) named.insert(name);
  if (fixpoint) named.insert(heads.begin(), heads.end());
  tables.read(in, store, named, parallelism);
  if (explain != nullptr)
    explain->read(rules.rules.size(), tables.relations.size(), tables.rows(), SecondsSince(started));
  // The text of a large table that no rule writes need not stay in memory until it is
  // written: it is read back from the input file wherever it is read.
  // The text of every other table is read as it stands from here on (where the input file is
  // mapped in place, it stops changing with the file now).
  if (extras.pages != nullptr)
    for (std::size_t i = 0; i < tables.relations.size(); ++i) {
      Relation& relation = tables.relations[i];
      if (!relation.textOnly || relation.textSorted) continue;
      const bool head = heads.contains(tables.schemas[i].name);
      if (!fixpoint && !head && relation.verbatim.size() >= extras.pagedTableBytes) {
        relation.pages = extras.pages;
        relation.pages->letGo(relation.verbatim);
        continue;
      }
      extras.pages->keep(relation.verbatim);
      if (!fixpoint && head) relation.inputPages = extras.pages;  // let go once its lines are sorted out of them
    }
  WriteAhead ahead(tables, heads, store, extras.writeAhead ? file : nullptr);
  const bool done = fixpoint
                        ? EvaluateToFixpoint(rules, tables, store, console, diag, progress, explain,
                                             extras.naiveFixpoint, parallelism)
                        : EvaluateOnce(rules, tables, store, console, diag, progress, explain,
                                       parallelism, scans);
  const std::size_t fileHas = ahead.finish();
  if (!done) return 1;
  const StageClock::time_point writing = StageClock::now();
  tables.write(extras.consoleDiscarded ? nullptr : &console, file, store, progress, parallelism.threads, fileHas);
  if (explain != nullptr)
    explain->wrote(tables.relations.size(), tables.rows(), SecondsSince(writing));
  return 0;
}

}  // namespace

int Run(std::string_view input, std::ostream* file, std::ostream& console, Diagnostics& diag,
        RunExtras extras) {
  const StageClock::time_point started = StageClock::now();
  Progress quiet;  // nobody watches
  Progress& progress = extras.progress != nullptr ? *extras.progress : quiet;
  LineReader in(input, &diag);
  in.setProgress(&progress);
  if (extras.pages != nullptr && extras.pages->inPlace()) in.keepWith(extras.pages);
  const RuleSection rules = ReadRules(in, file, console, diag);
  // The literal path has no plan to show: it explains its algebra (as text; the JSON form then
  // holds only the run's total).
  const bool algebra = extras.explainMode == ExplainMode::kAlgebra ||
                       (extras.literal && extras.explainMode == ExplainMode::kPlan);
  std::ostream* explain = extras.explainMode == ExplainMode::kNone ? nullptr : extras.explain;
  std::optional<ExplainLog> log;
  if (explain != nullptr) log.emplace(*explain, diag.inputName(), extras.explainMode == ExplainMode::kJson);
  int status = extras.literal || algebra
                   ? RunLiteral(in, rules, file, console, diag, progress,
                                algebra ? explain : nullptr, extras.fixpoint)
                   : RunFast(in, rules, file, console, diag, progress, log ? &*log : nullptr, extras, started);
  progress.done();
  if (log && status == 0) log->total(SecondsSince(started));
  return status;
}

}  // namespace ruletab
