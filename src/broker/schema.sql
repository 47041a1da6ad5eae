-- The broker's tables: enrolled integrations, their permission requests and allow rules
-- (created by schema version 2).
-- The statement texts are what existing databases hold: never edit them, add a version.
CREATE TABLE integration_clients (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0 CHECK(revoked IN (0,1))
);
CREATE TABLE permission_requests (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL REFERENCES integration_clients(id),
    request_key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending','ready','denied','expired','consumed')),
    payload TEXT NOT NULL,
    choice TEXT,
    UNIQUE(client_id,request_key)
);
CREATE INDEX permission_requests_time ON permission_requests(created_at DESC);
CREATE INDEX permission_requests_expiry ON permission_requests(state,expires_at);
CREATE TABLE integration_allow_rules (
    client_id TEXT NOT NULL REFERENCES integration_clients(id),
    kind TEXT NOT NULL,
    resource TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    PRIMARY KEY (client_id,kind,resource,file_count)
);
