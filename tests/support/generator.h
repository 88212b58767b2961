// The seeded random generator of programs and tables that the differential tests share: the
// two evaluators against each other (differential.cpp) and ruletab against database engines
// running the SQL it writes (sql_cases.cpp). A seed always gives the same program.
#ifndef RULETAB_TESTS_GENERATOR_H_
#define RULETAB_TESTS_GENERATOR_H_

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ruletab::testing {

// Makes whole program texts, rules then tables, from an mt19937_64 seeded once, so a seed always
// gives the same sequence of programs. Each program() call first draws a mode (1–20 chaotic,
// 51–100 clean, 21–50 neither) and a fresh arity per table name; rule() and table() read those
// members. Every draw advances the one generator, so adding, removing or reordering a pick changes
// the programs of every seed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string program() {
    // One program in ten uses CRLF for every line end.
    const char* end = chance(10) ? "\r\n" : "\n";
    int mode = pick(1, 100);
    chaotic_ = mode <= 20;
    clean_ = mode > 50;
    // One arity per entry of tableNames_: 1 with chance 1/4 + 3/4·1/3 = 1/2, and 2 or 3 with 1/4
    // each.
    arity_.clear();
    for (std::size_t i = 0; i < tableNames_.size(); ++i)
      arity_.push_back(pick(0, 3) == 0 ? 1 : pick(1, 3));
    std::string text;
    int rules = pick(1, 4);
    for (int i = 0; i < rules; ++i) text += rule() + end;
    // The blank line that separates the rules from the tables.
    text += end;
    // A clean program writes exactly tables a, b and c (indexes 0–2), the only ones clean rules
    // read; otherwise 1–4 tables of any name, repeats allowed.
    int tables = clean_ ? 3 : pick(1, 4);
    for (int i = 0; i < tables; ++i) {
      if (chance(10)) text += end;
      text += table(clean_ ? i : pick(0, static_cast<int>(tableNames_.size()) - 1), end);
      // A blank line between tables, and after the last one only half the time.
      if (i + 1 < tables || chance(50)) text += end;
    }
    if (chance(15) && !text.empty()) text.pop_back();  // no line end at the very end
    return text;
  }

 private:
  // The bounds are inclusive; chance(p) is true for p of the 100 values.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <class T>
  const T& one(const std::vector<T>& items) {
    // The pool must not be empty: a range with hi below lo is undefined for the distribution.
    return items[pick(0, static_cast<int>(items.size()) - 1)];
  }

  // A table's index here is its identity for arity_, table() and rule().
  const std::vector<std::string> tableNames_{"a", "b", "c", "p", "Unknown", "h1", "h2"};
  // Quoted, numeric, empty and keyword-like names to exercise odd headers.
  const std::vector<std::string> columnNames_{"A", "B", "X", "Y", "Z", "'a'", "1", "", "Unknown"};
  const std::vector<std::string> values_{"1",  "2",  "3",  "10", "03", "a",  "ab", "b",
                                         "bc", "c",  "'a'", "'b'", "",  " 1", "-1", "1a",
                                         "99999999999", "4294967296", "x y",
                                         "abcdefghijklmnopq", "abcdefghijklmnopqr1",
                                         "abcdefghijklmnopqrstuvwxy"};
  const std::vector<std::string> terms_{"X", "Y", "Z", "W", "X", "Y", "'a'", "1", "3",
                                        "",  " X", "Unknown", "A", "B"};
  const std::vector<std::string> operators_{"=", "=", "<", "<=", ">", ">=", "!=", "==", "<>", "=<"};

  std::string list(int count, const std::vector<std::string>& pool) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += one(pool);
    }
    return text;
  }

  std::string table(std::size_t t, const char* end) {
    int columns = chaotic_ ? pick(0, 3) : arity_[t];
    std::string text = tableNames_[t];
    // Outside chaotic mode shape is 100, giving "name(cols)". In chaotic mode 1–3 put a space
    // before "(", 4–5 leave out the parentheses, 6–8 add a space after ")".
    int shape = chaotic_ ? pick(1, 100) : 100;
    const std::vector<std::string>& names =
        chaotic_ || (!clean_ && chance(20)) ? columnNames_ : plainNames_;
    if (shape <= 3 || shape > 5) {  // else no parenthesis at all
      text += shape <= 3 ? " (" : "(";
      text += list(columns, names);
      text += shape > 5 && shape <= 8 ? ") " : ")";
    }
    text += end;
    int rows = pick(0, 8);
    std::string last;
    for (int r = 0; r < rows; ++r) {
      int width = std::max(1, columns + (chance(10) ? pick(-1, 1) : 0));
      if (clean_) width = columns;
      // One row in five, when there is one before it, repeats the previous row to make duplicates.
      std::string row = chance(20) && !last.empty() ? last : list(width, clean_ || chance(70) ? few_ : values_);
      if (row.empty() && columns <= 1) row.assign(1, 'v');  // an empty line would end the block
      text += row;
      text += end;
      last = row;
    }
    return text;
  }

  std::string rule() {
    if (chaotic_) return chaoticRule();
    // A rule that may well derive rows: atoms with one term per column over a few variables,
    // a head over the body's variables, conditions on them, sometimes a binding.
    std::vector<std::string> vars{"X", "Y", "Z", "W"};
    std::vector<std::string> used;
    std::vector<std::string> items;
    int atoms = pick(1, 3);
    for (int i = 0; i < atoms; ++i) {
      // Clean rules read only a, b and c, the tables a clean program writes.
      std::size_t t = pick(0, clean_ ? 2 : static_cast<int>(tableNames_.size()) - 1);
      int terms = arity_[t] + (!clean_ && chance(8) ? pick(-1, 1) : 0);
      // zz names no table that any program writes.
      std::string atom = !clean_ && chance(3) ? "zz(" : tableNames_[t] + "(";
      for (int k = 0; k < terms; ++k) {
        // Constants start with a digit or a quote, so Var rejects them and only variables reach
        // `used`.
        std::string term = chance(12) ? one(constants_) : one(vars);
        if (Var(term)) used.push_back(term);
        if (k > 0) atom += ',';
        atom += term;
      }
      items.push_back(atom + ")");
    }
    // Keeps a variable available for conditions and the head when every term was a constant or no
    // atom had terms.
    if (used.empty()) used.push_back("X");
    int conditions = pick(0, 2);
    for (int i = 0; i < conditions; ++i) {
      const std::vector<std::string> ops = clean_ ? std::vector<std::string>{"=", "<", "<=", ">", ">="}
                                                  : std::vector<std::string>{"=", "<", "<=", ">", ">=", "==", "!="};
      std::string right = chance(50) ? one(used) : one(constants_);
      // Each binding adds another "V" to `used`, so later conditions and the head may refer to it.
      if (chance(15)) {  // bind a fresh variable
        items.push_back("V=" + one(constants_));
        used.push_back("V");
        continue;
      }
      items.push_back(one(used) + one(ops) + right);
    }
    // Shuffling lets conditions and bindings come before the atoms they use.
    if (chance(30)) std::shuffle(items.begin(), items.end(), rng_);
    // h1 or h2 with chance 60%; both are also table names, so a head may write a table that has
    // data lines.
    std::string head = chance(60) ? std::string(1, 'h') += std::to_string(pick(1, 2)) : one(tableNames_);
    head += '(';
    int width = pick(1, 3);
    for (int k = 0; k < width; ++k) {
      if (k > 0) head += ',';
      // Q never occurs in a body this method writes.
      head += chance(5) ? "Q" : one(used);
    }
    std::string body;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) body += ',';
      body += items[i];
    }
    return head + "):-" + body;
  }

  // True for an empty term or one not starting with a quote or digit: "X" and "" are variables,
  // "'a'" and "10" are not.
  static bool Var(const std::string& term) {
    return term.empty() || (term[0] != '\'' && (term[0] < '0' || term[0] > '9'));
  }

  // Anything goes: heads may have terms from terms_ (empty, leading space, Unknown), 5% lack
  // parentheses, 10% use an odd neck, 3% of atoms are left unclosed, and 5% of conditions are a
  // bare "" or "X".
  std::string chaoticRule() {
    std::string head = one(tableNames_) + "(" + list(pick(0, 3), terms_) + ")";
    if (chance(5)) head = one(tableNames_);
    std::string neck = chance(90) ? ":-" : one(std::vector<std::string>{" :-", ":- ", "<-"});
    std::vector<std::string> items;
    int atoms = pick(0, 3);
    for (int i = 0; i < atoms; ++i) {
      std::string name = chance(10) ? "zz" : one(tableNames_);
      items.push_back(name + "(" + list(pick(0, 4), terms_) + (chance(3) ? "" : ")"));
    }
    int conditions = pick(0, 3);
    for (int i = 0; i < conditions; ++i) {
      if (chance(5)) items.push_back(chance(50) ? "" : "X");
      else items.push_back(one(terms_) + one(operators_) + one(terms_));
    }
    std::shuffle(items.begin(), items.end(), rng_);
    std::string body;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) body += ',';
      body += items[i];
    }
    return head + neck + body;
  }

  bool chaotic_ = false;  // anything goes, malformed lines included
  bool clean_ = false;    // every atom names a table that is there, with one term per column
  // Indexed like tableNames_; rebuilt by program() and read by table() and rule().
  std::vector<int> arity_;  // per table name
  // A small pool, so values repeat and joins across tables find matches.
  const std::vector<std::string> few_{"1", "2", "10", "a", "ab", "b", "'a'", "",
                                      "abcdefghijklmnopq", "abcdefghijklmnopqr"};
  const std::vector<std::string> plainNames_{"A", "B", "C", "X", "Y"};
  const std::vector<std::string> constants_{"1", "2", "10", "'a'", "'b'"};
  std::mt19937_64 rng_;
};

}  // namespace ruletab::testing

#endif  // RULETAB_TESTS_GENERATOR_H_
