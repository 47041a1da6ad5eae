// Reading and writing the one settings row.
#include "store/settings.hpp"

#include "core/json.hpp"
#include "sql/sql.hpp"

namespace korvane {

Result<std::string> settings_payload(Store& store) {
    KORVANE_ASSIGN(auto query, store.prepare("SELECT payload FROM settings WHERE id=1"));
    return query.scalar_text();
}

Result<Settings> settings(Store& store) {
    auto read = [&]() -> Result<Settings> {
        KORVANE_ASSIGN(auto payload, settings_payload(store));
        return from_json_text<Settings>(payload);
    };
    return sql::with_prefix(read(), kLocalDatabaseFailed);
}

Result<void> write_settings(Store& store, const Settings& value, const PolicyChanged& changed) {
    KORVANE_TRY(validate(value));
    auto saved = [&]() -> Result<void> {
        KORVANE_ASSIGN(auto tx, store.begin());
        KORVANE_TRY(store.run("UPDATE settings SET payload=?1 WHERE id=1", dump(value.to_json())));
        // The other module's sentence is not this one's: its cause is what follows the prefix.
        if (auto followed = changed(store); !followed) {
            const Failure& f = followed.failure();
            return fail(f.code, f.cause.empty() ? f.message : f.cause, f.cause);
        }
        return tx.commit();
    };
    return sql::with_prefix(saved(), kLocalDatabaseFailed);
}

}  // namespace korvane
