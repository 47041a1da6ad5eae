-- The store's own table: the user's policy, one row (created by schema version 1).
-- The statement texts are what existing databases hold: never edit them, add a version.
CREATE TABLE settings (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    payload TEXT NOT NULL
);
