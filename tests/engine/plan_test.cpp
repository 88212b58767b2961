// The planner's choices, pinned: for each rule, the tests each scan makes, the order of the
// joins, the variables they match and carry, and where every filter is tested. A change of
// plan shows up here before it shows up as a change of speed.
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/analysis.h"
#include "front/catalogue.h"
#include "support/test_util.h"

namespace ruletab {
namespace {

// A table for planning: its name, columns and rows (the planner reads their number and
// whether a constant occurs among the values).
struct Source {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

struct PlanCase {
  std::string rule;
  std::vector<Source> tables;
  std::vector<std::size_t> scanRows;  // rows each scan yields, as the join order sees them
  std::string plan;                   // the plan, as Describe writes it
};

class Planner : public ::testing::TestWithParam<PlanCase> {
 protected:
  std::string plan(const PlanCase& c) {
    Catalogue schemas;
    std::vector<Relation> relations;
    for (const Source& source : c.tables) {
      schemas.push_back({source.name, source.columns});
      Relation relation;
      relation.columns.resize(source.columns.size());
      for (const auto& row : source.rows) {
        std::vector<Id> ids;
        for (const std::string& value : row) ids.push_back(store_.keep(value));
        relation.append(ids.data());
      }
      relations.push_back(std::move(relation));
    }
    const AnalysedRule rule = Analyse(c.rule, 1, schemas, nullptr);
    if (rule.head.created) relations.emplace_back().columns.resize(rule.head.columns.size());
    const RulePlan plan = MakePlan(rule, relations, store_);
    if (!plan.empty.empty()) return "empty: " + plan.empty;
    return Describe(rule, plan, PlanJoins(plan, c.scanRows));
  }

  static std::string Position(std::size_t j) {
    std::string name(1, '$');
    return name += std::to_string(j + 1);
  }

  // "scan #1 [tests] -> vars; ...; start #k; join #j on keys [filters] -> carried; ..."
  static std::string Describe(const AnalysedRule& rule, const RulePlan& plan, const JoinOrder& order) {
    auto vars = [&](const std::vector<int>& list) {
      std::string text;
      for (int v : list) text += (text.empty() ? "" : ",") + plan.vars[v];
      return text;
    };
    auto filters = [&](const std::vector<std::size_t>& list) {
      std::string text;
      for (std::size_t f : list)
        text += (text.empty() ? "" : " ") + rule.cut.conditions[plan.filters[f].condition].text;
      return "[" + text + "]";
    };
    std::string text;
    if (!plan.constantFilters.empty()) text += "first " + filters(plan.constantFilters) + "; ";
    for (std::size_t a = 0; a < plan.scans.size(); ++a) {
      const ScanPlan& scan = plan.scans[a];
      text += "scan #";
      text += std::to_string(a + 1);
      for (auto [column, value] : scan.constants) text.append(" ").append(Position(column)).append("=c");
      for (auto [i, j] : scan.equal) text.append(" ").append(Position(i)).append("=").append(Position(j));
      text.append(" ").append(filters(scan.filters)).append(" -> ").append(vars(scan.vars)).append("; ");
    }
    text += "start #";
    text += std::to_string(order.first + 1);
    for (const JoinStep& step : order.steps) {
      text += "; join #";
      text += std::to_string(step.scan + 1);
      text += " on " + vars(step.keys) + " " + filters(step.filters) + " -> " + vars(step.carried);
      if (step.deduplicate) text += " distinct";
    }
    return text;
  }

  ValueStore store_;
};

TEST_P(Planner, ChoosesPlan) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(plan(c), c.plan) << c.rule;
}

const Source kPar{"par", {"A", "B"}, {{"1", "2"}, {"2", "3"}, {"3", "4"}}};
const Source kQ{"q", {"A", "B", "C"}, {{"a", "1", "x"}}};
const Source kR{"r", {"C"}, {{"c"}}};

INSTANTIATE_TEST_SUITE_P(
    Rules, Planner,
    ::testing::Values(
        // Two hops: the smaller scan starts, the shared variable is matched and dropped.
        PlanCase{"gp(X,Z):-par(X,Y),par(Y,Z)", {kPar}, {3, 3},
                 "scan #1 [] -> X,Y; scan #2 [] -> Y,Z; start #1; join #2 on Y [] -> X,Z"},
        PlanCase{"gp(X,Z):-par(X,Y),par(Y,Z)", {kPar}, {3, 2},
                 "scan #1 [] -> X,Y; scan #2 [] -> Y,Z; start #2; join #1 on Y [] -> Z,X"},
        // A condition on one atom's variable is tested while that atom is scanned.
        PlanCase{"gp(X,Z):-par(X,Y),par(Y,Z),Z>3", {kPar}, {3, 1},
                 "scan #1 [] -> X,Y; scan #2 [Z>3] -> Y,Z; start #2; join #1 on Y [] -> Z,X"},
        // A condition across atoms is tested as soon as a join binds both sides.
        PlanCase{"e(X,Y):-par(X,A),par(Y,B),A<B", {kPar}, {3, 3},
                 "scan #1 [] -> X,A; scan #2 [] -> Y,B; start #1; join #2 on  [A<B] -> X,Y"},
        // Three atoms: a scan sharing a variable goes before a smaller one that shares none;
        // a middle join that drops a variable removes the repeated rows it leaves.
        PlanCase{"c(X,W):-par(X,Y),par(Y,Z),par(Z,W)", {kPar}, {3, 3, 1},
                 "scan #1 [] -> X,Y; scan #2 [] -> Y,Z; scan #3 [] -> Z,W; start #3; "
                 "join #2 on Z [] -> W,Y distinct; join #1 on Y [] -> W,X"},
        PlanCase{"s(X):-par(X,Y),r(C)", {kPar, kR}, {3, 1},
                 "scan #1 [] -> X,Y; scan #2 [] -> C; start #2; join #1 on  [] -> X"},
        // Constants and repeated variables in an atom are tested by the scan itself.
        PlanCase{"p(Y):-q('a'',Y,Y)", {kQ}, {1}, "empty: no value equals the constant 'a''"},
        PlanCase{"p(Y):-q(a,Y,Y)", {kQ}, {1}, "scan #1 $2=$3 [] -> a,Y; start #1"},
        PlanCase{"p(B):-q(1,B)", {Source{"q", {"A", "B"}, {{"1", "x"}}}}, {1},
                 "scan #1 $1=c [] -> B; start #1"},
        // A binding is a constant: conditions on it alone are tested before any scan.
        PlanCase{"p(X,Z):-par(X,Y),Z=7,Z>3", {kPar}, {3},
                 "first [Z>3]; scan #1 [] -> X,Y; start #1"},
        PlanCase{"p(X,Z):-par(X,Y),Z=7,Y<Z", {kPar}, {3}, "scan #1 [Y<Z] -> X,Y; start #1"},
        // Rules that derive nothing whatever the rows are never reach the joins.
        PlanCase{"p(X):-nosuch(X)", {kPar}, {}, "empty: no table is named 'nosuch'"},
        PlanCase{"p(X):-par(X,Y),Z>1", {kPar}, {}, "empty: a condition names no column"},
        PlanCase{"p(W):-par(X,Y)", {kPar}, {}, "empty: head column 'W' names no column"},
        PlanCase{"p(X):-e(X)", {kPar, Source{"e", {"A"}, {}}}, {},
                 "empty: table 'e' has no rows"}),
    [](const auto& info) { return testing::CaseName(info.index, info.param.rule); });

}  // namespace
}  // namespace ruletab
