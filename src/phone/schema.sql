-- The phone's tables: pairings and the receipts of accepted phone decisions (created by schema
-- version 3).
-- The statement texts are what existing databases hold: never edit them, add a version.
CREATE TABLE phone_pairings (
    id TEXT PRIMARY KEY,
    desktop_id TEXT NOT NULL,
    phone_id TEXT NOT NULL,
    signing_key BLOB NOT NULL CHECK(length(signing_key)=65),
    active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1))
);
CREATE TABLE phone_receipts (
    decision_id TEXT PRIMARY KEY,
    pairing_id TEXT NOT NULL REFERENCES phone_pairings(id),
    request_id TEXT NOT NULL UNIQUE REFERENCES permission_requests(id),
    message_hash TEXT NOT NULL,
    receipt TEXT NOT NULL
);
