/*
 * Reads the rule section line by line up to the first empty line, echoing each line. It then warns
 * once about a leading byte-order mark and once about a table that seems to follow the rules
 * without the separating empty line. It also collects each rule's head table with its line for
 * later lookups. Finally it reports a rule that ran out of memory, with a hint on running the
 * program another way.
 */
#include "front/program.h"

#include <string_view>

#include "text/lines.h"

namespace ruletab {

namespace {

// Rule lines are never empty, because reading stops at the first empty line, so back() always has
// a byte to read.
bool LooksLikeTableHeader(const std::string& line) {
  return line.find(":-") == std::string::npos && line.find('(') != std::string::npos &&
         line.back() == ')';
}
bool LooksLikeRow(const std::string& line) {
  return line.find(":-") == std::string::npos && line.find('(') == std::string::npos;
}

}  // namespace

RuleSection ReadRules(LineReader& in, std::ostream* file, std::ostream& console, Diagnostics& diag) {
  RuleSection section;
  std::vector<RuleLine>& rules = section.rules;
  for (;;) {
    const std::string_view line = in.readLine();
    if (line.empty()) break;
    console << line << '\n';
    if (file != nullptr) *file << line << '\n';
    rules.push_back({std::string(line), in.lineNumber()});
  }
  console << '\n';
  if (file != nullptr) *file << '\n';
  // AtomTable of the text after the mark gives the head name as it would read without the mark,
  // which both halves of the message quote.
  if (!rules.empty() && rules[0].text.starts_with(kByteOrderMark)) {
    std::string head(1, '\'');  // the head's name after the mark, quoted
    head.append(Abbreviated(AtomTable(std::string_view(rules[0].text).substr(kByteOrderMark.size()))));
    head += '\'';
    std::string message =
        "the input starts with a UTF-8 byte-order mark (the bytes EF BB BF); it is read as part "
        "of the first name, so this rule's head is a table named with the mark before ";
    message.append(head).append(", not ").append(head).append(" itself; save the file without the mark");
    diag.warn(rules[0].line, 0, rules[0].text, message);
  }
  section.tablesFrom = rules.size();
  // Only the first header-like line directly followed by a row-like line counts. For example, with
  // 10 rule lines and such a header at index 6, the warning says "the 3 after it".
  for (std::size_t i = 0; i + 1 < rules.size(); ++i)
    if (LooksLikeTableHeader(rules[i].text) && LooksLikeRow(rules[i + 1].text)) {
      section.tablesFrom = i;
      diag.warn(rules[i].line, 0, rules[i].text,
                "no empty line between the rules and the tables: this line and the " +
                    std::to_string(rules.size() - i - 1) +
                    " after it are read as rules, each only creating a table; put an empty "
                    "line before '" + Abbreviated(rules[i].text) + "'");
      break;
    }
  return section;
}

ProgramHeads HeadsOf(const std::vector<RuleLine>& rules) {
  ProgramHeads heads;
  // AtomTable of a whole rule line is the text before its first '(', which is the head's table
  // name.
  for (const RuleLine& rule : rules) heads.add(AtomTable(rule.text), rule.line);
  return heads;
}

const char* const kOutOfMemoryHint =
    "ruletab: --sql=duckdb writes a script that runs the same program in DuckDB, which spills to "
    "disk: ruletab --sql=duckdb INPUT FOLDER, then scripts/ruletab-duckdb FOLDER (DuckDB installed "
    "by 'bash scripts/install-deps.sh duckdb')\n";

void ReportOutOfMemory(Diagnostics& diag, const RuleLine& rule, bool algebra) {
  diag.stream() << "ruletab: " << diag.inputName() << ':' << rule.line
                << kOutOfMemoryInRule << rule.text << "'\n";
  diag.stream() << kOutOfMemoryHint;
  if (algebra)
    diag.stream() << "ruletab: --explain=algebra forms every product in full; drop '=algebra' "
                     "to explain the plan that runs without them\n";
}

}  // namespace ruletab
