-- The simulator's tables: the dashboard's events, the allow rules and the decision log
-- (created by schema version 1).
-- The statement texts are what existing databases hold: never edit them, add a version.
CREATE TABLE events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX events_timestamp ON events(timestamp DESC);
CREATE TABLE allow_rules (
    agent TEXT NOT NULL,
    action TEXT NOT NULL,
    resource TEXT NOT NULL,
    PRIMARY KEY (agent, action, resource)
);
CREATE TABLE decisions (
    id INTEGER PRIMARY KEY,
    event_id TEXT NOT NULL REFERENCES events(id),
    timestamp TEXT NOT NULL,
    choice TEXT NOT NULL
);
