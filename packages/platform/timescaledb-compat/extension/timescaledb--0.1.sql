-- Plain-PostgreSQL stand-in for the parts of TimescaleDB that the services use.
\echo Use "CREATE EXTENSION timescaledb" to load this file. \quit

CREATE SCHEMA _timescaledb_config;
CREATE SCHEMA _timescaledb_functions;
CREATE SCHEMA timescaledb_information;

-- Jobs: user jobs (retention, aggregate policies) have ids from 1000 on, as in TimescaleDB.
CREATE TABLE _timescaledb_config.bgw_job (
    id integer PRIMARY KEY,
    application_name text NOT NULL DEFAULT '',
    proc_schema text NOT NULL DEFAULT '_timescaledb_functions',
    proc_name text NOT NULL,
    scheduled boolean NOT NULL DEFAULT true,
    hypertable_schema text,
    hypertable_name text,
    config jsonb
);
CREATE SEQUENCE _timescaledb_config.bgw_job_id_seq MINVALUE 1000 START 1000 OWNED BY _timescaledb_config.bgw_job.id;
ALTER TABLE _timescaledb_config.bgw_job ALTER COLUMN id SET DEFAULT nextval('_timescaledb_config.bgw_job_id_seq');

CREATE VIEW timescaledb_information.jobs AS
SELECT id AS job_id, application_name, proc_schema, proc_name, scheduled,
       hypertable_schema, hypertable_name, config
FROM _timescaledb_config.bgw_job;

-- There is no background scheduler here: asking for one succeeds and does nothing.
CREATE FUNCTION _timescaledb_functions.start_background_workers() RETURNS boolean
LANGUAGE sql AS $$ SELECT true $$;

CREATE FUNCTION add_retention_policy(relation regclass, drop_after interval) RETURNS integer
LANGUAGE sql AS $$
    INSERT INTO _timescaledb_config.bgw_job (application_name, proc_name, hypertable_schema, hypertable_name, config)
    SELECT 'Retention Policy', 'policy_retention', n.nspname, c.relname,
           jsonb_build_object('drop_after', drop_after::text)
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.oid = relation
    RETURNING id
$$;

CREATE FUNCTION remove_retention_policy(relation regclass) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM _timescaledb_config.bgw_job j
    USING pg_class c
    WHERE c.oid = relation AND j.proc_name = 'policy_retention' AND j.hypertable_name = c.relname
$$;

-- Buckets are aligned to TimescaleDB's default origin, Monday 2000-01-03 00:00 UTC.
CREATE FUNCTION time_bucket(bucket_width interval, ts timestamptz) RETURNS timestamptz
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
    SELECT to_timestamp(
        946857600 + floor((extract(epoch FROM ts) - 946857600) / extract(epoch FROM bucket_width))
                    * extract(epoch FROM bucket_width))
$$;

-- Continuous aggregates are plain tables here. Each is registered with its bucket width and
-- the SELECT that computes its rows for the buckets in [$1, $2).
CREATE TABLE _timescaledb_config.continuous_aggregate (
    aggregate regclass PRIMARY KEY,
    bucket_width interval NOT NULL CHECK (bucket_width > interval '0'),
    definition text NOT NULL
);

CREATE PROCEDURE refresh_continuous_aggregate(continuous_aggregate regclass,
                                              window_start timestamptz,
                                              window_end timestamptz)
LANGUAGE plpgsql AS $$
DECLARE
    agg _timescaledb_config.continuous_aggregate;
    first_bucket timestamptz;
    end_bucket timestamptz;
BEGIN
    SELECT * INTO agg FROM _timescaledb_config.continuous_aggregate a WHERE a.aggregate = continuous_aggregate;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'relation "%" is not a continuous aggregate', continuous_aggregate
            USING ERRCODE = 'wrong_object_type';
    END IF;
    -- Only buckets that lie wholly inside the window are refreshed, as TimescaleDB does.
    IF window_start IS NULL THEN
        first_bucket := '-infinity';
    ELSE
        first_bucket := time_bucket(agg.bucket_width, window_start);
        IF first_bucket < window_start THEN
            first_bucket := first_bucket + agg.bucket_width;
        END IF;
    END IF;
    end_bucket := CASE WHEN window_end IS NULL THEN 'infinity'::timestamptz
                       ELSE time_bucket(agg.bucket_width, window_end) END;
    IF first_bucket >= end_bucket THEN
        RETURN;
    END IF;
    EXECUTE format('DELETE FROM %s WHERE bucket >= $1 AND bucket < $2', continuous_aggregate)
        USING first_bucket, end_bucket;
    EXECUTE format('INSERT INTO %s %s', continuous_aggregate, agg.definition)
        USING first_bucket, end_bucket;
END
$$;
