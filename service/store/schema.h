// The four scripts that create the schema. They run, in order, every time the database is
// opened; every table is created only when missing, so an existing database keeps its rows.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "service/store/database.h"

namespace tally::store {

const std::vector<std::string>& SchemaScripts();

// Adds to a database made before them the columns this service keeps beyond the scripts' tables:
// "owner_uid" and "owner_gid" of "companyinfo" (-1 in the rows already there). Does nothing
// when they are there.
Status AddOwnerColumns(Database& db);

}  // namespace tally::store
