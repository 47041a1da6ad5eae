// The user's stored policy, read by the simulator, the monitor and the dashboard snapshot, and
// saved from the settings page.
// Call with the store lock held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "policy/records.hpp"
#include "store/store.hpp"

namespace korvane {

// How the dashboard's store operations report a database or JSON failure: this, then the cause.
inline constexpr std::string_view kLocalDatabaseFailed = "Local database operation failed: ";

// The stored settings (not validated again); failures carry kLocalDatabaseFailed.
Result<Settings> settings(Store& store);

// What else a saved policy changes, run inside the same transaction: the broker voids every open
// grant (a policy change must not leave a request approved under the old policy).
using PolicyChanged = std::function<Result<void>(Store&)>;

// Validates and saves the settings as received (entries not normalised) and runs `changed`, in
// one transaction. Fails with a validation sentence (nothing written) or kLocalDatabaseFailed and
// the cause.
Result<void> write_settings(Store& store, const Settings& value, const PolicyChanged& changed);

// The stored settings payload as it is, for reading after the lock is released; the failure is
// the bare cause.
Result<std::string> settings_payload(Store& store);

}  // namespace korvane
