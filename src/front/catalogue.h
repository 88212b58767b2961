// The catalogue: every table's name and columns, in the order the tables were read or created,
// and nothing of their rows. It is what rules are analysed against, by the planner and the SQL
// writer as by the reference evaluation, so that none of them needs the others' tables.
//
// Grows only at the end. Names need not be unique: a lookup finds the first table of a name,
// in constant time. References into it stay valid until it next grows.
#ifndef RULETAB_FRONT_CATALOGUE_H_
#define RULETAB_FRONT_CATALOGUE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ruletab {

struct Schema {
  std::string name;
  std::vector<std::string> columns;  // their names, in order
};

class Catalogue {
 public:
  const Schema& push_back(Schema schema);  // returns the schema appended
  std::size_t size() const { return schemas_.size(); }
  const Schema& operator[](std::size_t i) const { return schemas_[i]; }
  // The first table of that name, or null; its position, or -1.
  const Schema* findFirst(std::string_view name) const;
  long indexOf(std::string_view name) const;
  std::vector<Schema>::const_iterator begin() const { return schemas_.begin(); }
  std::vector<Schema>::const_iterator end() const { return schemas_.end(); }

 private:
  std::vector<Schema> schemas_;
  std::unordered_map<std::string, std::size_t> first_;  // name -> position of its first table
};

}  // namespace ruletab

#endif  // RULETAB_FRONT_CATALOGUE_H_
