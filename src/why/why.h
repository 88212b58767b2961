// `--why` and `--why-not`: where a row of the output came from, and where each rule that could
// have made a missing row loses it.
//
// A derivation is a tree: the asked row, the rule run that first added it (the rule's line and
// text, its pass, the values its variables took), and for each body atom the row it read, in
// turn derived or read from the input. Since a rule run reads only rows older than itself, the
// tree ends in input rows; a row met twice is shown once and named again after that.
//
// A row that is missing is followed through each rule whose head is its table, as the plan
// reads: the head's values bind the variables they name, the atoms are scanned in order, the
// conditions test what the scans bound. The first step that keeps no candidate is where the
// rule loses the row, said with what it looked for. The tables are those the rule read when it
// ran; where the tables at the end of the run would have given the row, that is said too (a
// later rule made what it needed: --fixpoint, or the rule order). The warnings the rule already
// has are repeated beside it.
//
// Both read a History (history.h), which must outlive them; they change nothing.
#ifndef RULETAB_WHY_WHY_H_
#define RULETAB_WHY_WHY_H_

#include <string>
#include <string_view>
#include <vector>

#include "why/history.h"

namespace ruletab {

// A row asked about, as `table(v1,v2)`: the values as the output writes them, quotes included.
struct RowQuestion {
  std::string text;  // as given
  bool whyNot = false;
};

// A row question read against the tables: which table, which values.
struct AskedRow {
  std::string text;
  bool whyNot = false;
  std::size_t table = 0;            // position in the History's table list
  std::vector<std::string> values;  // one per column of the table
};

// Reads a question: `name(values)` where the values are cut at ',' as a data line is (the last
// one takes the rest) and their number must be the table's column count. An error message
// (naming the question) when it does not read, or names no table.
bool ReadQuestion(const RowQuestion& question, const History& history, AskedRow& asked,
                  std::string& error);

// The answer to one question, as text for standard error or as one JSON object.
std::string Answer(const History& history, const AskedRow& asked, std::string_view inputName);
std::string AnswerJson(const History& history, const AskedRow& asked, std::string_view inputName);

// The questions of --why (rows `why`) and then of --why-not (rows `whyNot`).
std::vector<RowQuestion> Questions(const std::vector<std::string>& why, const std::vector<std::string>& whyNot);

// Evaluates `input` with its history and answers every question in order, as text or as JSON
// (one object per line). False, with `error`, when a question does not read: then nothing is
// answered.
bool AnswerQuestions(std::string_view input, bool fixpoint, const std::vector<RowQuestion>& questions,
                     bool json, std::string_view inputName, std::string& answers, std::string& error);

// Where one rule loses a missing row, as data, for the JSON form and the tests.
struct RuleLoss {
  std::size_t rule = 0;   // index into History::rules()
  std::string step;       // "scan #2 parent(Y,Z)", "condition X<Y", "projection", "merge",
                          // "rule"; empty when the rule would give the row
  int atom = -1;          // the scan's atom, 0-based
  int condition = -1;     // the condition's index in the rule's conditions as written
  std::string detail;     // what it looked for and did not find
  std::string hint;       // what would have given the row, or empty
  std::vector<std::string> warnings;  // the rule's own warnings
};
// Each rule whose head is the asked table, in order, and where it loses the row (read at the
// rule's last run: with --fixpoint, the last pass).
std::vector<RuleLoss> WhereLost(const History& history, const AskedRow& asked);

// A derivation as data, for the JSON form and for the tests that check it.
struct DerivationStep {
  RowRef row;
  std::size_t outputRow = 0;  // 1-based, in the output's order of the table
  int inputLine = 0;          // a row of the input: its line
  std::size_t step = 0;       // the rule run that first added it; 0 for the input
  std::vector<std::pair<std::string, std::string>> bindings;  // variable, value
  std::vector<std::size_t> body;  // indexes of the body rows' steps in the derivation
  bool repeated = false;          // shown earlier in the derivation: its body is not repeated
};
// The derivation of `row`, depth first: element 0 is the row itself.
std::vector<DerivationStep> Derive(const History& history, RowRef row);

}  // namespace ruletab

#endif  // RULETAB_WHY_WHY_H_
