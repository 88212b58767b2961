/*
 * Schemas are appended to a vector while a map records where each name first appears, so a lookup
 * by name finds the earliest table of that name.
 */
#include "front/catalogue.h"

#include <utility>

namespace ruletab {

const Schema& Catalogue::push_back(Schema schema) {
  // try_emplace leaves an existing entry alone, so a repeated name stays mapped to its first
  // table.
  first_.try_emplace(schema.name, schemas_.size());
  schemas_.push_back(std::move(schema));
  return schemas_.back();
}

const Schema* Catalogue::findFirst(std::string_view name) const {
  const long at = indexOf(name);
  return at < 0 ? nullptr : &schemas_[static_cast<std::size_t>(at)];
}

long Catalogue::indexOf(std::string_view name) const {
  auto it = first_.find(std::string(name));
  return it == first_.end() ? -1 : static_cast<long>(it->second);
}

}  // namespace ruletab
