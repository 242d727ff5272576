-- Built with the sqlite3 tool by the migration tests: a foreign or hand-edited file at a negative version.
CREATE TABLE notes (body TEXT);
INSERT INTO notes VALUES ('kept');
PRAGMA user_version = -1;
