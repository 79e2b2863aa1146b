-- One row per log record, as the JSON layout writes it with its default member names.
-- recordtime is the logging machine's local time: give the column that machine's time zone.
CREATE DATABASE IF NOT EXISTS logs;

CREATE TABLE IF NOT EXISTS logs.kmlog
(
    module     Nullable(String),  -- file name of the module holding the owner class
    classname  Nullable(String),  -- owner class; null when the record has none
    threadid   UInt32,
    msg        String,
    recordtime DateTime,          -- LogTimeFormater "yyyy-mm-dd hh:mm:ss"
    level      UInt8,             -- 0 Debug, 1 Info, 2 Warn, 3 Error, 4 Fatal
    excp       Nullable(String),  -- exception class, null without one
    excpmsg    Nullable(String),
    app        String DEFAULT ''  -- a custom member (CustomizePrototypes)
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(recordtime)
ORDER BY (recordtime, threadid);

-- A writer that can only insert into this table, and only from the local machine: the URL
-- then names a user but carries no password.
CREATE USER IF NOT EXISTS kmlog_writer IDENTIFIED WITH no_password HOST LOCAL;
GRANT INSERT ON logs.kmlog TO kmlog_writer;
