// The database schema as its owners wrote it: every module keeps the tables it owns in its own
// schema.sql, and the build compiles those files in here, in version order. The store runs them
// (see Store::open) and knows nothing else of them.
#pragma once

#include <span>
#include <string_view>

namespace korvane {

struct SchemaPart {
    int version;              // the schema version whose migration step creates these tables
    std::string_view owner;   // the module (folder of src/) that owns them
    std::string_view script;  // the statements, run with sqlite3_exec
};

// Every part, by version and, within one version, in the order the step runs them.
std::span<const SchemaPart> schema_parts();

}  // namespace korvane
