-- The monitor's tables: observations and the one row of monitoring settings (created by schema
-- version 2). The statement texts are what existing databases hold: never edit them, add a version.
CREATE TABLE observations (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE monitoring_config (
    id INTEGER PRIMARY KEY CHECK(id=1),
    payload TEXT NOT NULL
);
INSERT INTO monitoring_config(id,payload)
    VALUES(1,'{"agentNames":["claude","codex","Cursor","ollama"]}');
