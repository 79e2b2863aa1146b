-- One row per log record, as the JSON layout writes it with its default member names and the
-- record id under "id". recordtime is the logging machine's local time: give the column that
-- machine's time zone.
CREATE DATABASE IF NOT EXISTS logs;

-- Keyed by the record id: a record that comes twice (a retried request the server had in fact
-- written) is one row once the parts are merged. Merges come when the server decides: count
-- with uniqExact(id), or read with FINAL, to see every record once before then.
CREATE TABLE IF NOT EXISTS logs.kmlog
(
    id         String,            -- RecordIdPrototypeName "id": unique to the record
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
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(recordtime)
ORDER BY id;

-- For the one-record-per-request configuration (kmlog.json) only: each insert lands in memory,
-- and the buffer writes to logs.kmlog in large blocks (after 1 s once 10,000 rows or 10 MB
-- wait, after 10 s at the latest), so the table does not drown in small parts. The risk: the
-- server answers 200 once a row is in the buffer, so a kill -9 (or a crash) of the server
-- loses up to 10 s of rows that the appender was told were written. A query on the buffer
-- sees the rows it still holds too; the server writes them out when it stops normally.
CREATE TABLE IF NOT EXISTS logs.kmlog_buffer AS logs.kmlog
ENGINE = Buffer(logs, kmlog, 16, 1, 10, 10000, 1000000, 10000000, 100000000);
