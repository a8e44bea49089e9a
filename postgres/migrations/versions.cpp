#include "postgres/migrations/versions.hpp"

#include <array>

namespace tamzel::postgres {

namespace {

constexpr std::string_view kV1 = R"sql(-- Snapshots, their history, task rows, lifecycle requests and claims.
CREATE TABLE IF NOT EXISTS tamzel_workflow_snapshots (
    instance_id          TEXT PRIMARY KEY,
    status               TEXT NOT NULL,
    definition_hash      TEXT,
    current_task_id      TEXT,
    completed_task_count INT NOT NULL DEFAULT 0,
    data                 BYTEA NOT NULL,
    error                TEXT,
    started_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at         TIMESTAMPTZ,
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_snapshots_status ON tamzel_workflow_snapshots (status);
CREATE INDEX IF NOT EXISTS idx_snapshots_task ON tamzel_workflow_snapshots (current_task_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_updated ON tamzel_workflow_snapshots (updated_at);

CREATE TABLE IF NOT EXISTS tamzel_workflow_snapshot_history (
    id              BIGSERIAL PRIMARY KEY,
    instance_id     TEXT NOT NULL,
    version         INT NOT NULL,
    status          TEXT NOT NULL,
    current_task_id TEXT,
    data            BYTEA NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_history_instance ON tamzel_workflow_snapshot_history (instance_id, version);

CREATE TABLE IF NOT EXISTS tamzel_workflow_tasks (
    instance_id  TEXT NOT NULL,
    task_id      TEXT NOT NULL,
    status       TEXT NOT NULL DEFAULT 'pending',
    worker_id    TEXT,
    started_at   TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    error        TEXT,
    PRIMARY KEY (instance_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tamzel_workflow_tasks (status);

CREATE TABLE IF NOT EXISTS tamzel_workflow_signals (
    instance_id  TEXT NOT NULL,
    kind         TEXT NOT NULL,
    reason       TEXT,
    requested_by TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (instance_id, kind)
);

CREATE TABLE IF NOT EXISTS tamzel_task_claims (
    instance_id TEXT NOT NULL,
    task_id     TEXT NOT NULL,
    worker_id   TEXT NOT NULL,
    claimed_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at  TIMESTAMPTZ,
    PRIMARY KEY (instance_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_claims_expires ON tamzel_task_claims (expires_at);
CREATE INDEX IF NOT EXISTS idx_claims_worker ON tamzel_task_claims (worker_id);
)sql";

constexpr std::string_view kV2 = R"sql(-- Where an instance stands and when a parked one wakes, for operators.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS position_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_snapshots_position ON tamzel_workflow_snapshots (position_kind);
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS delay_wake_at TIMESTAMPTZ;
)sql";

constexpr std::string_view kV3 = R"sql(-- Buffered external events, first in first out per instance and signal name.
CREATE TABLE IF NOT EXISTS tamzel_workflow_events (
    id          BIGSERIAL PRIMARY KEY,
    instance_id TEXT NOT NULL,
    signal_name TEXT NOT NULL,
    payload     BYTEA NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_events_instance_signal ON tamzel_workflow_events (instance_id, signal_name, id);
)sql";

constexpr std::string_view kV4 = R"sql(-- The W3C trace parent kept with each instance.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS trace_parent TEXT;
)sql";

constexpr std::string_view kV5 = R"sql(-- History versions are unique per instance, even for writers that do not
-- hold the instance's row lock.
DROP INDEX IF EXISTS idx_history_instance;
CREATE UNIQUE INDEX idx_history_instance ON tamzel_workflow_snapshot_history (instance_id, version);
)sql";

constexpr std::string_view kV6 = R"sql(-- Task priority: 1 critical to 5 minimal.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN task_priority SMALLINT NOT NULL DEFAULT 3;
)sql";

constexpr std::string_view kV7 = R"sql(-- Task tags, matched against a worker's tags when it polls.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN task_tags TEXT[] NOT NULL DEFAULT '{}';
CREATE INDEX idx_tamzel_task_tags ON tamzel_workflow_snapshots USING GIN (task_tags);
)sql";

// Instances in flight across this version must be drained first. An
// instance with more than one claim row fails the new primary key, which
// rolls the whole version back.
constexpr std::string_view kV8 = R"sql(-- Ids as raw bytes, versioned history with hashes, task outputs stored once,
-- the polling index, a hexadecimal view for people, one claim per instance.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

ALTER TABLE tamzel_workflow_snapshots
    ALTER COLUMN definition_hash TYPE BYTEA
        USING CASE WHEN definition_hash IS NULL THEN NULL ELSE decode(definition_hash, 'hex') END,
    ALTER COLUMN current_task_id TYPE BYTEA
        USING CASE WHEN current_task_id IS NULL THEN NULL ELSE digest(current_task_id, 'sha256') END,
    ALTER COLUMN data DROP NOT NULL,
    ADD COLUMN IF NOT EXISTS history_version INT NOT NULL DEFAULT 1,
    ADD COLUMN IF NOT EXISTS data_hash BYTEA;

UPDATE tamzel_workflow_snapshots s
SET history_version = COALESCE(
    (SELECT MAX(version) FROM tamzel_workflow_snapshot_history h WHERE h.instance_id = s.instance_id),
    0
);

ALTER TABLE tamzel_workflow_snapshot_history
    ALTER COLUMN current_task_id TYPE BYTEA
        USING CASE WHEN current_task_id IS NULL THEN NULL ELSE digest(current_task_id, 'sha256') END,
    ADD COLUMN IF NOT EXISTS data_hash BYTEA;

ALTER TABLE tamzel_workflow_tasks
    ALTER COLUMN task_id TYPE BYTEA USING digest(task_id, 'sha256'),
    ADD COLUMN IF NOT EXISTS output BYTEA;

CREATE INDEX IF NOT EXISTS idx_snapshots_inprogress
    ON tamzel_workflow_snapshots (task_priority, updated_at)
    WHERE status = 'InProgress';

CREATE OR REPLACE VIEW tamzel_workflow_snapshots_hex AS
SELECT instance_id,
       status,
       encode(definition_hash, 'hex') AS definition_hash,
       encode(current_task_id, 'hex') AS current_task_id,
       completed_task_count,
       error,
       started_at,
       completed_at,
       updated_at
FROM tamzel_workflow_snapshots;

ALTER TABLE tamzel_task_claims RENAME TO tamzel_workflow_claims;
ALTER TABLE tamzel_workflow_claims ALTER COLUMN task_id TYPE BYTEA USING digest(task_id, 'sha256');
-- The constraint keeps the name it was created with under the old table name.
ALTER TABLE tamzel_workflow_claims DROP CONSTRAINT tamzel_task_claims_pkey;
ALTER TABLE tamzel_workflow_claims ADD PRIMARY KEY (instance_id);

COMMENT ON COLUMN tamzel_workflow_snapshots.data_hash IS 'WIP: SHA-256 of the current snapshot blob. Mirrors history.data_hash at s.history_version.';
COMMENT ON COLUMN tamzel_workflow_snapshot_history.data_hash IS 'WIP: SHA-256 of the encoded blob. Pre-migration rows are NULL and unsupported by the future KV offload.';
)sql";

// The tag index test looks at the index's structure (any predicate), not its
// text, so an operator may build the partial index concurrently beforehand
// under another name, rename it, and this version then leaves it alone.
constexpr std::string_view kV9 = R"sql(-- Drop indexes no query uses, make the tag index partial, leave room on
-- each page for the updated row versions every save writes.
DROP INDEX IF EXISTS idx_snapshots_status;
DROP INDEX IF EXISTS idx_snapshots_task;
DROP INDEX IF EXISTS idx_snapshots_updated;
DROP INDEX IF EXISTS idx_snapshots_position;

DO $$
BEGIN
    IF EXISTS (
        SELECT 1
        FROM pg_index i
        JOIN pg_class c ON c.oid = i.indexrelid
        JOIN pg_class t ON t.oid = i.indrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = current_schema()
          AND t.relname = 'tamzel_workflow_snapshots'
          AND c.relname = 'idx_tamzel_task_tags'
          AND i.indpred IS NOT NULL
    ) THEN
        NULL;
    ELSE
        EXECUTE 'DROP INDEX IF EXISTS idx_tamzel_task_tags';
        EXECUTE $ddl$
            CREATE INDEX idx_tamzel_task_tags ON tamzel_workflow_snapshots
            USING GIN (task_tags) WHERE status = 'InProgress'
        $ddl$;
    END IF;
END $$;

ALTER TABLE tamzel_workflow_snapshots SET (fillfactor = 80);

DROP INDEX IF EXISTS idx_tasks_status;
DROP INDEX IF EXISTS idx_claims_expires;
DROP INDEX IF EXISTS idx_claims_worker;
)sql";

// Workers poll through one index ordered by a key stored with the row.
// The key is the aged priority of the polling statement written as a time:
// ready_at + task_priority * 300 s (the workers' aging interval) orders rows
// exactly as task_priority - (now - ready_at) / 300 s does, and unlike the
// latter it does not move with the clock, so an index can hold it. ready_at
// is when the row becomes a worker's to take: its last update for a task
// (its retry time when that is later), the wake time of a delay or of a
// signal wait with a timeout; NULL for every other row, which the partial
// index then leaves out. A trigger keeps both columns, so that every writer
// of the row (saves, pause and unpause, cancel, an event ending a wait)
// agrees on them without restating the rule.
//
// The in-progress (task_priority, updated_at) index and the GIN tag index
// served only the old polling statement; with them gone a save updates
// two index entries (the key and the primary key) instead of three.
constexpr std::string_view kV10 = R"sql(-- An index-served worker poll.
ALTER TABLE tamzel_workflow_snapshots
    ADD COLUMN IF NOT EXISTS retry_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS ready_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS poll_key TIMESTAMPTZ;

CREATE OR REPLACE FUNCTION tamzel_snapshot_poll_columns() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NEW.status <> 'InProgress' THEN
        NEW.ready_at := NULL;
    ELSIF NEW.position_kind = 'AtTask' THEN
        NEW.ready_at := GREATEST(NEW.updated_at, NEW.retry_at);
    ELSIF NEW.position_kind IN ('AtDelay', 'AtSignal') THEN
        NEW.ready_at := NEW.delay_wake_at;
    ELSE
        NEW.ready_at := NULL;
    END IF;
    NEW.poll_key := NEW.ready_at + NEW.task_priority * interval '300 seconds';
    RETURN NEW;
END
$fn$;

CREATE TRIGGER tamzel_snapshot_poll_columns
    BEFORE INSERT OR UPDATE ON tamzel_workflow_snapshots
    FOR EACH ROW EXECUTE FUNCTION tamzel_snapshot_poll_columns();

-- Fires the trigger for the rows already there.
UPDATE tamzel_workflow_snapshots SET status = status WHERE status = 'InProgress';

CREATE INDEX IF NOT EXISTS idx_snapshots_poll
    ON tamzel_workflow_snapshots (poll_key, updated_at)
    WHERE poll_key IS NOT NULL;

DROP INDEX IF EXISTS idx_snapshots_inprogress;
DROP INDEX IF EXISTS idx_tamzel_task_tags;
)sql";

// A worker's poll offers the tasks that failed last on that worker after
// every other ready task. failed_worker names the worker the current task
// failed on last (a save writes it from the task's retry state; rows that
// were waiting for a retry before this version get it at their next save).
// The poll reads the other rows in key order through the poll index, and
// that worker's own through this small one, which holds only tasks waiting
// for another attempt.
constexpr std::string_view kV11 = R"sql(-- Tasks that failed on a worker come last in its poll.
ALTER TABLE tamzel_workflow_snapshots
    ADD COLUMN IF NOT EXISTS failed_worker TEXT;

CREATE INDEX IF NOT EXISTS idx_snapshots_poll_failed
    ON tamzel_workflow_snapshots (failed_worker, poll_key, updated_at)
    WHERE poll_key IS NOT NULL AND failed_worker IS NOT NULL;
)sql";

// Every save writes a history row holding the snapshot's blob, compressed
// inline once it passes about 2 kB. pglz spends about 200 us on a 16 kB blob
// (an instance some hundred tasks in); lz4 does the same in a fifth of that
// at a similar size, and that time is on the path of every durable step.
// Only new values take the method: blobs already stored keep pglz and read
// as before. A server built without lz4 keeps pglz.
constexpr std::string_view kV12 = R"sql(-- History blobs compressed with lz4 where the server has it.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_settings
               WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
        ALTER TABLE tamzel_workflow_snapshot_history ALTER COLUMN data SET COMPRESSION lz4;
    END IF;
END $$;
)sql";

// A claim also marks the instance's row with the version it covers and the
// end of its lease ('infinity' for a lease that never ends). Pollers lock
// the rows they offer and skip those another poller holds; a row whose
// claim commits between a poller's snapshot and its reaching the row was
// locked and released meanwhile, and its claim is invisible to that
// poller's look at the claims table. The mark is in the row itself, so the
// poller's re-check of the row it locks sees it and passes the row by,
// instead of offering it and losing the claim. A save moves the version
// on, which ends the mark; a release clears it.
//
// Marking and unmarking change none of the columns the poll columns are
// computed from, so the trigger that keeps those fires only for updates
// that set one of them (every save does), rather than for every update.
constexpr std::string_view kV13 = R"sql(-- Claims mark the row they cover.
ALTER TABLE tamzel_workflow_snapshots
    ADD COLUMN IF NOT EXISTS claimed_version INTEGER,
    ADD COLUMN IF NOT EXISTS claimed_until TIMESTAMPTZ;

DROP TRIGGER IF EXISTS tamzel_snapshot_poll_columns ON tamzel_workflow_snapshots;
CREATE TRIGGER tamzel_snapshot_poll_columns
    BEFORE INSERT OR UPDATE OF status, position_kind, updated_at, retry_at, delay_wake_at, task_priority
    ON tamzel_workflow_snapshots
    FOR EACH ROW EXECUTE FUNCTION tamzel_snapshot_poll_columns();
)sql";

// A worker with nothing to do sleeps until the earliest moment at which an
// instance it may serve stops waiting by the clock. The instances that wait
// for a time are those at a delay or a signal wait (ready_at is the wake
// time, NULL for a wait without a timeout) and those whose current task
// waits for another attempt; this index holds them alone, so that a save of
// an instance going from task to task (most saves) writes no entry to it,
// and the earliest wait still ahead is its first entry past the clock.
constexpr std::string_view kV14 = R"sql(-- The instances waiting for a time, by when.
CREATE INDEX IF NOT EXISTS idx_snapshots_due
    ON tamzel_workflow_snapshots (ready_at)
    WHERE position_kind IN ('AtDelay', 'AtSignal') OR retry_at IS NOT NULL;
)sql";

// A worker's settle write carries a mark of its own into the history row it
// writes. A worker whose attempt failed without an answer (the connection
// broke after the commit) asks by the mark whether that attempt stored the
// write: the mark tells its own write from another worker's, whatever has
// become of the instance since. Rows written otherwise carry none.
constexpr std::string_view kV15 = R"sql(-- The mark of a worker's settle write.
ALTER TABLE tamzel_workflow_snapshot_history ADD COLUMN IF NOT EXISTS settle_mark BYTEA;
)sql";

// An instance parked at a signal wait keeps, beside its blob, how many more
// records the nodes after the wait keep of the payload it takes: the store
// ends the wait by itself when the payload comes (or is found buffered) and
// must count them, without the definition, under the row lock. NULL, on a
// row saved before, counts none.
constexpr std::string_view kV16 = R"sql(-- The copies a signal wait's payload is kept in.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS payload_copies INTEGER;
)sql";

// Whether a lifecycle request of an instance is stored, as committed at the
// moment of asking. A statement sees every table as it stood when it began,
// also after it has waited for a row lock: a request committed while it
// waited is invisible to its own reads. A volatile function's query takes a
// snapshot of its own, so a statement that asks it after taking the
// instance's row lock (in its answer, or in a condition re-checked on the
// row as locked) sees every request committed before it got the lock.
constexpr std::string_view kV17 = R"sql(-- Requests read after the row lock.
CREATE OR REPLACE FUNCTION tamzel_requests_pending(instance text) RETURNS boolean
LANGUAGE plpgsql VOLATILE AS $fn$
BEGIN
    RETURN EXISTS (SELECT 1 FROM tamzel_workflow_signals WHERE instance_id = instance);
END
$fn$;
)sql";

// A run the durable engine stored at a fork's join stands before the join's
// task just as a run stored at that task does, and a row at a join now
// names that task as its current one (snapshot_row.hpp): it is ready for
// workers as a row at a task is. Rows stored at a join before this version
// name no current task; it is read from the stored position, the join's id
// (64 hexadecimal digits) that follows the key opening the position in the
// blob's JSON, which a string value cannot hold unescaped. Setting the
// status fires the trigger for them.
constexpr std::string_view kV18 = R"sql(-- A run stored at a fork's join is ready at the join's task.
CREATE OR REPLACE FUNCTION tamzel_snapshot_poll_columns() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NEW.status <> 'InProgress' THEN
        NEW.ready_at := NULL;
    ELSIF NEW.position_kind IN ('AtTask', 'AtJoin') THEN
        NEW.ready_at := GREATEST(NEW.updated_at, NEW.retry_at);
    ELSIF NEW.position_kind IN ('AtDelay', 'AtSignal') THEN
        NEW.ready_at := NEW.delay_wake_at;
    ELSE
        NEW.ready_at := NULL;
    END IF;
    NEW.poll_key := NEW.ready_at + NEW.task_priority * interval '300 seconds';
    RETURN NEW;
END
$fn$;

UPDATE tamzel_workflow_snapshots s
SET current_task_id = decode(encode(substring(h.data FROM j.at + 21 FOR 64), 'escape'), 'hex'),
    status = s.status
FROM tamzel_workflow_snapshot_history h
CROSS JOIN LATERAL (SELECT position('"AtJoin":{"join_id":"'::bytea IN h.data) AS at) j
WHERE s.status = 'InProgress' AND s.position_kind = 'AtJoin' AND s.current_task_id IS NULL
AND h.instance_id = s.instance_id AND h.version = s.history_version
AND j.at > 0;
)sql";

// Runs stored at a fork's join before the durable engine wrote the join
// task's priority and tags there carry a branch's task's instead, in their
// row and their blob alike, and version 18 made them ready for workers as
// they stood. Only the definition knows the join task's, and SQL cannot:
// every run standing at a join (in progress or paused) is marked, since a
// row alone does not tell which version stored it. A marked row is ready
// for no worker; a worker that runs its definition writes the join task's
// priority and tags in a new version and ends the mark in the same
// transaction (join_hints.cpp), through the small index of marked rows.
// Any other write keeps the mark while the run stands at the same join (a
// pause, an unpause, a retry's save there may carry the stale blob's tags
// again), and ends it once the run moves on, which writes the next task's,
// or ends (a task moving to another compares unequal; a pause or an
// unpause, which clear or set the current task, compare as unknown).
constexpr std::string_view kV19 = R"sql(-- Runs stored at a join wait for the join task's priority and tags.
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS join_hint_stale BOOLEAN NOT NULL DEFAULT FALSE;

CREATE OR REPLACE FUNCTION tamzel_snapshot_poll_columns() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NEW.join_hint_stale AND (NEW.status NOT IN ('InProgress', 'Paused')
        OR NEW.position_kind IS DISTINCT FROM 'AtJoin'
        OR (TG_OP = 'UPDATE' AND NEW.current_task_id <> OLD.current_task_id)) THEN
        NEW.join_hint_stale := FALSE;
    END IF;
    IF NEW.status <> 'InProgress' THEN
        NEW.ready_at := NULL;
    ELSIF NEW.position_kind = 'AtTask' OR (NEW.position_kind = 'AtJoin' AND NOT NEW.join_hint_stale) THEN
        NEW.ready_at := GREATEST(NEW.updated_at, NEW.retry_at);
    ELSIF NEW.position_kind IN ('AtDelay', 'AtSignal') THEN
        NEW.ready_at := NEW.delay_wake_at;
    ELSE
        NEW.ready_at := NULL;
    END IF;
    NEW.poll_key := NEW.ready_at + NEW.task_priority * interval '300 seconds';
    RETURN NEW;
END
$fn$;

UPDATE tamzel_workflow_snapshots SET join_hint_stale = TRUE, status = status
WHERE position_kind = 'AtJoin' AND status IN ('InProgress', 'Paused');

CREATE INDEX IF NOT EXISTS idx_snapshots_join_hints
    ON tamzel_workflow_snapshots (instance_id)
    WHERE join_hint_stale;
)sql";

// Replacing an instance deletes its row and inserts another under the same
// id, whose history versions count from 1 again: a writer that read the old
// instance at some version could otherwise write over the new one once that
// reached the same version. Every inserted row draws an incarnation from a
// sequence, which no update changes; every write fenced by what its writer
// read requires it beside the version. Rows stored before read 0 (a default
// kept in the catalog, which rewrites no row); the sequence starts at 1, so
// no instance created from now on shares it.
constexpr std::string_view kV20 = R"sql(-- What tells an instance from one that replaced it under the same id.
CREATE SEQUENCE IF NOT EXISTS tamzel_instance_incarnations;
ALTER TABLE tamzel_workflow_snapshots ADD COLUMN IF NOT EXISTS incarnation BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tamzel_workflow_snapshots
    ALTER COLUMN incarnation SET DEFAULT nextval('tamzel_instance_incarnations');
ALTER SEQUENCE tamzel_instance_incarnations OWNED BY tamzel_workflow_snapshots.incarnation;
)sql";

constexpr std::array<SchemaVersion, 20> kVersions = {{
    {1, "initial", kV1},
    {2, "observability", kV2},
    {3, "workflow events", kV3},
    {4, "trace context", kV4},
    {5, "history unique version", kV5},
    {6, "task priority", kV6},
    {7, "task tags", kV7},
    {8, "performance optim", kV8},
    {9, "index cleanup", kV9},
    {10, "worker polling index", kV10},
    {11, "failed worker poll order", kV11},
    {12, "history blob compression", kV12},
    {13, "claim marks", kV13},
    {14, "due time index", kV14},
    {15, "settle marks", kV15},
    {16, "payload copies", kV16},
    {17, "requests read after the row lock", kV17},
    {18, "runs stored at a join ready for workers", kV18},
    {19, "runs stored at a join wait for the join task's tags", kV19},
    {20, "instance incarnations", kV20},
}};

}  // namespace

std::span<const SchemaVersion> schema_versions() { return kVersions; }

}  // namespace tamzel::postgres
