-- Built with the sqlite3 tool by the migration tests: a newer schema this system refuses.
CREATE TABLE future (id INTEGER PRIMARY KEY);
INSERT INTO future VALUES (7);
PRAGMA user_version = 3;
