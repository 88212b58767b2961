// The fast evaluation of a rule: the same head rows as Rule::Eval, found without forming the
// product of the body tables.
//
// The rule is read as a conjunctive query. Every distinct working-column name is a variable;
// constant-named columns, columns of one atom that share a name, and conditions are tested
// while each atom's rows are scanned, or as soon as a join has bound their variables; atoms
// that share variables are joined through a hash index on those variables, carrying only the
// variables later stages need; the head rows are merged into the head relation in one sort.
#ifndef RULETAB_JOIN_H_
#define RULETAB_JOIN_H_

#include <ostream>
#include <vector>

#include "store.h"

namespace ruletab {

class Rule;
class TableList;

// Evaluates `rule`, whose EvalStart has run against `schemas` (the tables' names and columns,
// without rows); relations[i] holds the rows of schemas[i], and a relation for every schema
// must exist. The head relation receives the derived rows and is sorted and de-duplicated;
// rows of the wrong width are refused with "Rossz muvelet" on `console`, one line per row.
void EvalFast(const Rule& rule, const TableList& schemas, std::vector<Relation>& relations,
              ValueStore& store, std::ostream& console);

}  // namespace ruletab

#endif  // RULETAB_JOIN_H_
