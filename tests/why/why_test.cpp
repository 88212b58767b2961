// --why and --why-not checked mechanically on the differential generator's programs, against
// runs of the program itself:
//   - the history derives exactly the run's rows, in the output's order;
//   - every step of a derivation holds: its body rows were in their tables when the rule ran
//     (a run of the rules up to that point has them), the rule applied to those rows alone
//     gives the row, each body row comes from an earlier step, and the leaves are input lines;
//   - where --why-not says a rule loses a missing row at a scan or a condition, a search of the
//     whole product of the rule's tables finds no binding that gets past that step, and one
//     that gets past the step before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/memory.h"
#include "front/program.h"
#include "ruletab/ruletab.h"
#include "support/generator.h"
#include "text/lines.h"
#include "text/table_text.h"
#include "why/why.h"

namespace ruletab {
namespace {

using Row = std::vector<std::string>;
struct TableText {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The tables of a program's text (an input or an output), cut as the program cuts them.
std::vector<TableText> TablesOf(std::string_view text) {
  std::ostringstream dropped;
  Diagnostics quiet(dropped, "");
  quiet.setQuiet(true);
  LineReader in(text, nullptr);
  ReadRules(in, nullptr, dropped, quiet);
  std::vector<TableText> tables;
  while (!in.eof()) {
    TableText table{std::string(kUnknown), {}, {}};
    if (!ReadBlock(in, table.name, table.columns, [&](const std::vector<std::string_view>& fields) {
          table.rows.emplace_back(fields.begin(), fields.end());
        }))
      continue;
    tables.push_back(std::move(table));
  }
  return tables;
}

std::string Line(const Row& row) {
  std::string line;
  for (std::size_t j = 0; j < row.size(); ++j) line += (j > 0 ? "," : "") + row[j];
  return line;
}

std::vector<TableText> RunTables(const std::string& input, bool fixpoint) {
  RunOptions options;
  options.fixpoint = fixpoint;
  return TablesOf(RunProgram(input, options).output);
}

// The program's tables written back as an input: every table of the catalogue in order, with
// the rows `rows` gives it. Empty when some header or row would not read back as it is.
std::string Program(const std::string& rules, const History& history,
                    const std::map<std::size_t, std::set<Row>>& rows) {
  std::string text = rules + "\n";
  for (std::size_t t = 0; t < history.catalogue().size(); ++t) {
    const Schema& schema = history.catalogue()[t];
    text += HeaderLine(schema.name, schema.columns);
    if (auto it = rows.find(t); it != rows.end())
      for (const Row& row : it->second) {
        if (Line(row).empty()) return "";
        text += Line(row) + "\n";
      }
    text += "\n";
  }
  const std::vector<TableText> back = TablesOf(text);
  if (back.size() != history.catalogue().size()) return "";
  for (std::size_t t = 0; t < back.size(); ++t) {
    if (back[t].name != history.catalogue()[t].name || back[t].columns != history.catalogue()[t].columns) return "";
    const auto it = rows.find(t);
    if (it != rows.end() && std::set<Row>(back[t].rows.begin(), back[t].rows.end()) != it->second) return "";
  }
  return text;
}

// The rule lines that run before `step`: whole passes, then the rules before it in its pass.
std::string RulesBefore(const History& history, std::size_t step) {
  std::string text;
  for (std::size_t s = 1; s < step; ++s) text += history.rules()[history.ruleAt(s)].text + "\n";
  return text;
}

bool Has(const std::vector<TableText>& tables, std::size_t position, const Row& row) {
  return position < tables.size() &&
         std::find(tables[position].rows.begin(), tables[position].rows.end(), row) != tables[position].rows.end();
}

struct Counts {
  std::size_t cases = 0, exact = 0, steps = 0, replayed = 0, losses = 0, lossesChecked = 0;
};

// The history's rows against the run's output, table by table.
bool SameRowsAsTheRun(const History& history, const std::vector<TableText>& output) {
  if (output.size() != history.catalogue().size()) return false;  // a table the text cannot hold
  for (std::size_t t = 0; t < output.size(); ++t) {
    const HistoryTable& table = history.table(t);
    std::vector<std::pair<std::size_t, Row>> rows;
    for (std::uint32_t r = 0; r < table.rows(); ++r) {
      const RowRef ref{static_cast<std::uint32_t>(t), r};
      if (table.written && table.find(table.row(r)) != r) continue;  // a repeat: written once
      rows.emplace_back(history.outputRow(ref), history.values(ref));
    }
    std::sort(rows.begin(), rows.end());
    std::vector<Row> ordered;
    for (auto& [at, row] : rows) ordered.push_back(row);
    EXPECT_EQ(ordered, output[t].rows) << "table " << output[t].name;
    if (ordered != output[t].rows) return false;
  }
  return true;
}

// The state of the tables before `step`, by a run of the rules that ran before it.
std::vector<TableText> TablesBefore(const std::string& input, const History& history, std::size_t step) {
  const std::size_t tablesAt = input.find("\n\n");
  std::string tables = tablesAt == std::string::npos ? std::string() : input.substr(tablesAt + 2);
  return RunTables(RulesBefore(history, step) + "\n" + tables, false);
}

void CheckDerivation(const std::string& input, const History& history, RowRef asked, Counts& counts) {
  const std::vector<DerivationStep> steps = Derive(history, asked);
  std::vector<std::string> inputLines;
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    inputLines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const DerivationStep& step : steps) {
    ++counts.steps;
    const Row values = history.values(step.row);
    if (step.repeated) continue;
    if (step.step == 0) {  // a row of the input, on its line
      ASSERT_GT(step.inputLine, 0);
      ASSERT_LE(static_cast<std::size_t>(step.inputLine), inputLines.size());
      std::string line = Line(values);
      while (line.size() > inputLines[step.inputLine - 1].size() && !line.empty() && line.back() == ',') line.pop_back();
      EXPECT_EQ(line, inputLines[step.inputLine - 1]);
      continue;
    }
    const std::string rule = history.rules()[history.ruleAt(step.step)].text;
    std::map<std::size_t, std::set<Row>> bodyRows;
    const std::vector<TableText> before = TablesBefore(input, history, step.step);
    for (std::size_t child : step.body) {
      const DerivationStep& body = steps[child];
      EXPECT_LT(body.step, step.step) << rule;
      const Row row = history.values(body.row);
      EXPECT_TRUE(Has(before, body.row.table, row)) << rule << " read " << Line(row) << " before it was there";
      bodyRows[body.row.table].insert(row);
    }
    // The rule alone, on its body rows alone, gives the row.
    const std::string alone = Program(rule + "\n", history, bodyRows);
    if (alone.empty()) continue;
    RunOptions literal;
    literal.literal = true;
    const std::vector<TableText> derived = TablesOf(RunProgram(alone, literal).output);
    EXPECT_TRUE(Has(derived, step.row.table, values)) << alone;
    ++counts.replayed;
  }
}

TEST(Why, DerivationsHoldOnRandomPrograms) {
  Counts counts;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    testing::Generator generator(seed);
    std::string input = generator.program();
    for (char& c : input) c = c == '\r' ? 'r' : c;  // one kind of line end keeps the replays simple
    for (bool fixpoint : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (fixpoint ? " --fixpoint" : "") + "\n" + input);
      ++counts.cases;
      const History history(input, fixpoint);
      if (!SameRowsAsTheRun(history, RunTables(input, fixpoint))) continue;
      ++counts.exact;
      std::size_t asked = 0;
      for (std::size_t t = 0; t < history.catalogue().size() && asked < 12; ++t)
        for (std::uint32_t r = 0; r < history.table(t).rows() && asked < 12; ++r)
          if (history.table(t).origins[r].step > 0) {
            ++asked;
            CheckDerivation(input, history, {static_cast<std::uint32_t>(t), r}, counts);
          }
    }
  }
  std::printf("%zu runs, %zu with the run's rows exactly, %zu derivation steps, %zu replayed\n",
              counts.cases, counts.exact, counts.steps, counts.replayed);
  EXPECT_GT(counts.exact, counts.cases / 2);
  EXPECT_GT(counts.replayed, 200u);
}

// A brute-force search of a rule's whole product: the bindings that get past its atoms
// [0, atoms) with the asked row's values bound, and then past its first `conditions` filters.
std::size_t Bindings(const AnalysedRule& rule, const std::vector<TableText>& tables, const Row& asked,
                     std::size_t atoms, std::size_t conditions) {
  std::vector<std::string> working(rule.working.size());
  // The asked values, by condition column.
  std::map<std::size_t, std::string> headValue;
  for (std::size_t j = 0; j < rule.projectionColumns.size(); ++j)
    headValue[static_cast<std::size_t>(rule.projectionColumns[j])] = asked[j];
  std::size_t found = 0;
  std::function<void(std::size_t)> atom = [&](std::size_t k) {
    if (k == atoms) {
      if (atoms < rule.atoms.size()) { ++found; return; }
      std::vector<std::string> columns(rule.conditions.columns.size());
      for (std::size_t c = 0; c < working.size(); ++c)
        if (rule.join.columnOf[c] >= 0 && rule.join.firstWith[c] == static_cast<int>(c))
          columns[static_cast<std::size_t>(rule.join.columnOf[c])] = working[c];
      for (const ConditionStep& step : rule.conditions.steps)
        if (step.kind == ConditionStep::Kind::kBinding) columns[static_cast<std::size_t>(step.left.column)] = step.constant;
      std::size_t filters = 0;
      for (const ConditionStep& step : rule.conditions.steps) {
        if (step.kind != ConditionStep::Kind::kFilter) continue;
        if (filters++ == conditions) break;
        auto operand = [&](const Operand& o) { return o.isConstant() ? step.constant : columns[static_cast<std::size_t>(o.column)]; };
        if (!KeepsValues(step.op, step.mode, operand(step.left), operand(step.right))) return;
      }
      for (auto& [column, value] : headValue)
        if (columns[column] != value) return;
      ++found;
      return;
    }
    const AnalysedRule::Atom& a = rule.atoms[k];
    for (const Row& row : tables[*a.position].rows) {
      bool ok = true;
      for (std::size_t j = 0; j < a.columns && ok; ++j) {
        const std::size_t c = a.firstColumn + j;
        working[c] = row[j];
        const std::string& name = rule.working[c].name;
        if (IsConstantTerm(name) && row[j] != name) ok = false;
        const std::size_t first = static_cast<std::size_t>(rule.join.firstWith[c]);
        if (first != c && working[first] != row[j]) ok = false;
        const int n = rule.join.columnOf[c];
        if (n >= 0 && headValue.contains(static_cast<std::size_t>(n)) && headValue[static_cast<std::size_t>(n)] != row[j]) ok = false;
      }
      if (ok) atom(k + 1);
    }
  };
  atom(0);
  return found;
}

TEST(WhyNot, TheNamedStepKeepsNoBinding) {
  Counts counts;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    testing::Generator generator(seed);
    std::string input = generator.program();
    for (char& c : input) c = c == '\r' ? 'r' : c;
    for (bool fixpoint : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (fixpoint ? " --fixpoint" : "") + "\n" + input);
      const History history(input, fixpoint);
      const std::vector<TableText> output = RunTables(input, fixpoint);
      if (output.size() != history.catalogue().size()) continue;
      // Missing rows: pairs of values the input holds, in each table some rule writes.
      std::set<std::string> valueSet;
      for (const TableText& table : output)
        for (const Row& row : table.rows) valueSet.insert(row.begin(), row.end());
      const std::vector<std::string> values(valueSet.begin(), valueSet.end());
      for (std::size_t t = 0; t < output.size(); ++t) {
        if (!history.table(t).written || output[t].columns.empty() || values.empty()) continue;
        for (std::size_t pick = 0; pick < 4; ++pick) {
          Row row;
          for (std::size_t j = 0; j < output[t].columns.size(); ++j) row.push_back(values[(pick * 7 + j * 3 + seed) % values.size()]);
          if (Has(output, t, row)) continue;
          const AskedRow asked{"", true, t, row};
          for (const RuleLoss& loss : WhereLost(history, asked)) {
            ++counts.losses;
            EXPECT_FALSE(loss.step.empty()) << "a rule would give the missing row: " << loss.detail;
            const std::size_t step = (history.passes() - 1) * history.rules().size() + loss.rule + 1;
            const AnalysedRule& rule = history.analysed(step);
            if (loss.atom < 0 && loss.condition < 0) continue;  // nothing to search: no row at all
            const std::vector<TableText> tables = fixpoint ? output : TablesBefore(input, history, step);
            if (tables.size() < history.catalogue().size() &&
                std::any_of(rule.atoms.begin(), rule.atoms.end(), [&](const auto& a) { return *a.position >= tables.size(); }))
              continue;
            ++counts.lossesChecked;
            if (loss.atom >= 0) {
              const std::size_t k = static_cast<std::size_t>(loss.atom);
              EXPECT_EQ(Bindings(rule, tables, row, k + 1, 0), 0u) << loss.step << ": " << loss.detail;
              if (k > 0) {
                EXPECT_GT(Bindings(rule, tables, row, k, 0), 0u) << loss.step << ": " << loss.detail;
              }
            } else {
              std::size_t filter = 0;  // the condition's place among the filters
              bool binding = false;    // a binding of another value than the asked one
              for (const ConditionStep& s : rule.conditions.steps) {
                if (static_cast<int>(s.condition) == loss.condition) {
                  binding = s.kind == ConditionStep::Kind::kBinding;
                  break;
                }
                filter += s.kind == ConditionStep::Kind::kFilter;
              }
              EXPECT_EQ(Bindings(rule, tables, row, rule.atoms.size(), binding ? 1000 : filter + 1), 0u) << loss.step;
              if (!binding) {
                EXPECT_GT(Bindings(rule, tables, row, rule.atoms.size(), filter), 0u) << loss.step;
              }
            }
          }
        }
      }
    }
  }
  std::printf("%zu rules lose a missing row, %zu of them checked by a search of the product\n",
              counts.losses, counts.lossesChecked);
  EXPECT_GT(counts.lossesChecked, 100u);
}

// A product of six atoms: 30^6 bindings, every one a new row; with conditions that order the
// values, only the 593,775 increasing ones.
std::string Product(const std::string& conditions) {
  std::string input = "p(A,B,C,D,E,F):-t(A),t(B),t(C),t(D),t(E),t(F)" + conditions + "\n\nt(X)\n";
  for (int i = 10; i < 40; ++i) input += std::to_string(i) + "\n";
  return input;
}

TEST(Why, HistoryPastTheMemoryBudgetEndsWithBadAlloc) {
  SetMemoryBudget(16 << 20);
  EXPECT_THROW(History(Product(""), false), std::bad_alloc);  // rows past it
  // No row at all, but all 729 million bindings to try before the last atom rules each out.
  EXPECT_THROW(History(Product(",A<F,F<A"), false), std::bad_alloc);
  SetMemoryBudget(0);
}

TEST(WhyNot, BindingsPastTheMemoryBudgetEndWithBadAlloc) {
  // q is empty (its conditions contradict each other); the replay of its rule for q(11) lists
  // the 30^4 bindings of the scans after the first before it tests a condition.
  std::string input = "q(A):-t(A),t(B),t(C),t(D),t(E),B<C,C<B\n\nt(X)\n";
  for (int i = 10; i < 40; ++i) input += std::to_string(i) + "\n";
  const History history(input, false);
  AskedRow asked;
  std::string error;
  ASSERT_TRUE(ReadQuestion({"q(11)", true}, history, asked, error)) << error;
  SetMemoryBudget(16 << 20);
  EXPECT_THROW(WhereLost(history, asked), std::bad_alloc);
  SetMemoryBudget(0);
  const std::vector<RuleLoss> losses = WhereLost(history, asked);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].step, "condition C<B");
}

TEST(WhyNot, AJoinedScanFollowsEachBindingToItsOwnRows) {
  // 20,000 bindings of t(B), each joined with u on B: every one finds its row of u, none the
  // asked value of A.
  std::string input = "q(A):-t(B),u(B,A)\n\nt(X)\n";
  for (int i = 0; i < 20000; ++i) input += "b" + std::to_string(i) + "\n";
  input += "\nu(X,Y)\n";
  for (int i = 0; i < 20000; ++i) input += "b" + std::to_string(i) + ",a" + std::to_string(i % 100) + "\n";
  const History history(input, false);
  AskedRow asked;
  std::string error;
  ASSERT_TRUE(ReadQuestion({"q(zz)", true}, history, asked, error)) << error;
  const std::vector<RuleLoss> losses = WhereLost(history, asked);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].step, "scan #2 u(B,A)");
  EXPECT_EQ(losses[0].detail,
            "none of the 20000 bindings of the scans before it finds a row of 'u'; for example B=b0 looks for X=b0, Y=zz");
  ASSERT_TRUE(ReadQuestion({"q(a7)", true}, history, asked, error)) << error;
  EXPECT_EQ(WhereLost(history, asked)[0].step, "");  // the rule gives it
}

TEST(Why, ADerivationAsDeepAsALongChainNeedsNoDeepCallStack) {
  // r(n60000) is derived at pass 60,001 from r(n59999), and so on down to s(n0): a derivation
  // 60,000 rules deep, each row of r met once. Links go from higher numbers to lower ones in
  // the output, so the rows' numbers there are not their order of derivation.
  constexpr int kLinks = 60000;
  std::string input = "r(Y):-s(Y)\nr(Y):-r(X),par(X,Y)\n\ns(A)\nn0\n\npar(A,B)\n";
  for (int i = 0; i < kLinks; ++i) input += "n" + std::to_string(i) + ",n" + std::to_string(i + 1) + "\n";
  const History history(input, true);
  const std::size_t r = 2;  // s, par, then r
  const std::optional<std::uint32_t> last = history.find(r, {"n" + std::to_string(kLinks)});
  ASSERT_TRUE(last.has_value());
  const std::vector<DerivationStep> steps = Derive(history, {static_cast<std::uint32_t>(r), *last});
  ASSERT_EQ(steps.size(), 2u * (kLinks + 1));  // each row of r with its link, r(n0) with s(n0)
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4000}, steps.size() - 2, steps.size() - 1})
    EXPECT_EQ(steps[at].outputRow, history.outputRow(steps[at].row)) << at;
  AskedRow asked;
  std::string error;
  ASSERT_TRUE(ReadQuestion({"r(n" + std::to_string(kLinks) + ")", false}, history, asked, error)) << error;
  const std::string json = AnswerJson(history, asked, "in.txt");
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), std::count(json.begin(), json.end(), '}'));
  EXPECT_EQ(std::count(json.begin(), json.end(), '['), std::count(json.begin(), json.end(), ']'));
  EXPECT_NE(json.find("\"input_line\":5}"), std::string::npos);  // down to s(n0), at the bottom
}

TEST(Why, ConditionsCutTheSearchWhereTheirColumnsAreBound) {
  // Tested only on complete bindings, the conditions would leave the search all 729 million of
  // them; tested as soon as their columns are bound, it goes no further than the rows they keep.
  const History history(Product(",A<B,B<C,C<D,D<E,E<F"), false);
  const HistoryTable& p = history.table(1);
  EXPECT_EQ(p.rows(), 593775u);
  const std::optional<std::uint32_t> row = history.find(1, {"10", "11", "12", "13", "14", "15"});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, 0u);  // the first binding of the search, as without the cut
  EXPECT_FALSE(history.find(1, {"11", "10", "12", "13", "14", "15"}).has_value());
}

}  // namespace
}  // namespace ruletab
