// The expected schema of the agent's database at every schema version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra {

// The schema version that new databases get and older ones are migrated to.
inline constexpr int currentSchemaVersion = 63;
// The lowest schema version that a database of this agent can carry.
inline constexpr int oldestSchemaVersion = 1;
// PRAGMA application_id of every database from version 2 on: "HVST" read big-endian.
inline constexpr std::int32_t applicationID = 0x48565354;

enum class SchemaObjectKind { Table, Index };

// One table or index of the schema.
struct SchemaObjectInfo {
  std::string name;
  SchemaObjectKind kind = SchemaObjectKind::Table;
  std::string table;     // the indexed table for an index; the name itself for a table
  int firstVersion = 0;  // the version from which the object exists
};

// Every object of the schema, in the order in which a new database creates them: each table
// followed by its indexes.
const std::vector<SchemaObjectInfo>& schemaObjects();

// The definition (one CREATE statement, no ";") that `name` has at `version`, or nullopt when
// the object does not exist at that version or the version is outside 1..63.
std::optional<std::string> definitionAt(std::string_view name, int version);

// The names of the objects that exist at `version`, in creation order.
std::vector<std::string> objectNamesAt(int version);

// The indexes of `table` that exist at `version`, in creation order.
std::vector<std::string> indexNamesAt(std::string_view table, int version);

// The definitions valid at `version` of every object existing at it, in creation order;
// empty outside 1..63.
std::vector<std::string> schemaStatements(int version);

// schemaStatements(version) as one text, each statement followed by ";\n".
std::string expectedSchema(int version);

// The batch that builds the whole current schema in a new database: every table and index of
// the current version in creation order, as one text of statements separated by ";".
std::string newDatabaseSchemaBatch();

}  // namespace halvestra
