-- Built with the sqlite3 tool by the migration tests: version 0 with a stray users table, which the migration must not take over.
CREATE TABLE users (account_id TEXT PRIMARY KEY);
INSERT INTO users VALUES ('stray');
