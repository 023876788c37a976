// The four scripts that create the schema. They run, in order, every time the database is
// opened; every table is created only when missing, so an existing database keeps its rows.
#pragma once

#include <string>
#include <vector>

namespace tally::store {

const std::vector<std::string>& SchemaScripts();

}  // namespace tally::store
