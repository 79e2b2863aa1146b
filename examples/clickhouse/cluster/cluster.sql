-- Run on every server of kmlog_cluster. Each keeps its shard of the records in
-- logs.kmlog_local, keyed by the record id; logs.kmlog_all in front of them takes the inserts
-- of any server and sends each row to the shard that cityHash64(id) names, so both copies of a
-- record that came twice land on one shard and fold there. Count records with
-- SELECT uniqExact(id) FROM logs.kmlog_all (or read logs.kmlog_all FINAL).
CREATE DATABASE IF NOT EXISTS logs;

CREATE TABLE IF NOT EXISTS logs.kmlog_local
(
    id         String,
    module     Nullable(String),
    classname  Nullable(String),
    threadid   UInt32,
    msg        String,
    recordtime DateTime,
    level      UInt8,
    excp       Nullable(String),
    excpmsg    Nullable(String),
    app        String DEFAULT ''
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(recordtime)
ORDER BY id;

CREATE TABLE IF NOT EXISTS logs.kmlog_all AS logs.kmlog_local
ENGINE = Distributed(kmlog_cluster, logs, kmlog_local, cityHash64(id));
