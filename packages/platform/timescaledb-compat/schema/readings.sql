-- Development schema of the readings database: the readings table and its four aggregates,
-- with the names and columns the time-series API reads. Needs the timescaledb extension
-- (the real one or our stand-in).
CREATE EXTENSION IF NOT EXISTS timescaledb;

CREATE TABLE IF NOT EXISTS vellmor_data (
    serial_number bigint NOT NULL,
    time timestamptz NOT NULL,
    source text NOT NULL,
    air_temp double precision,
    humidity double precision,
    vpd double precision,
    cal_vwc double precision,
    cal_ec double precision,
    raw_vwc double precision,
    raw_ec double precision,
    battery_level double precision,
    soil_vwc double precision,
    bulk_ec double precision,
    pore_ec double precision,
    soil_temp double precision,
    rssi double precision,
    snr double precision,
    co2 double precision,
    CONSTRAINT vellmor_data_serial_number_time_key UNIQUE (serial_number, time)
);
CREATE INDEX IF NOT EXISTS vellmor_data_time_idx ON vellmor_data (time DESC);

DO $$
DECLARE
    spec record;
    cols text := 'serial_number bigint NOT NULL, bucket timestamptz NOT NULL, '
                 'avg_air_temp double precision, avg_humidity double precision, avg_vpd double precision, '
                 'avg_cal_vwc double precision, avg_cal_ec double precision, avg_battery_level double precision, '
                 'avg_soil_temp double precision, avg_rssi double precision, avg_snr double precision, '
                 'avg_co2 double precision';
    aggs text := 'avg(air_temp), avg(humidity), avg(vpd), avg(cal_vwc), avg(cal_ec), avg(battery_level), '
                 'avg(soil_temp), avg(rssi), avg(snr), avg(co2)';
BEGIN
    FOR spec IN SELECT * FROM (VALUES
        ('cagg_vellmor_data_15min', interval '15 minutes', NULL::text, false),
        ('cagg_vellmor_data_1hour', interval '1 hour', NULL, true),
        ('cagg_vellmor_data_15min_lora', interval '15 minutes', 'lora', false),
        ('cagg_vellmor_data_15min_mobile', interval '15 minutes', 'mobile', false)
    ) AS t(name, width, source, soil_vwc)
    LOOP
        IF to_regclass(spec.name) IS NOT NULL THEN
            CONTINUE;
        END IF;
        EXECUTE format('CREATE TABLE %I (%s%s, PRIMARY KEY (serial_number, bucket))',
                       spec.name, cols, CASE WHEN spec.soil_vwc THEN ', avg_soil_vwc double precision' ELSE '' END);
        INSERT INTO _timescaledb_config.continuous_aggregate (aggregate, bucket_width, definition)
        VALUES (spec.name::regclass, spec.width, format(
            'SELECT serial_number, time_bucket(%L::interval, time) AS bucket, %s%s FROM vellmor_data '
            'WHERE time >= $1 AND time < $2%s GROUP BY 1, 2',
            spec.width, aggs,
            CASE WHEN spec.soil_vwc THEN ', avg(soil_vwc)' ELSE '' END,
            CASE WHEN spec.source IS NULL THEN '' ELSE format(' AND source = %L', spec.source) END));
    END LOOP;
END
$$;

-- [bridge configuration and status tables]
-- One row each. bacnet_config.exports and the av/ao/bo counters of bacnet_status are left to
-- the service, which adds them on first use.
CREATE TABLE IF NOT EXISTS bacnet_config (
    id integer PRIMARY KEY,
    zones jsonb NOT NULL DEFAULT '[]',
    device_profiles jsonb NOT NULL DEFAULT '[]',
    device_name text NOT NULL DEFAULT 'Vellmor-BACnet',
    device_id integer NOT NULL DEFAULT 3145729,
    updated_at timestamptz
);
INSERT INTO bacnet_config (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS bacnet_status (
    id integer PRIMARY KEY,
    object_count integer DEFAULT 0,
    ai_count integer DEFAULT 0,
    bi_count integer DEFAULT 0,
    stale_devices text[] DEFAULT '{}',
    uptime_secs bigint DEFAULT 0,
    last_heartbeat timestamptz
);
INSERT INTO bacnet_status (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS modbus_config (
    id integer PRIMARY KEY,
    device_assignments jsonb NOT NULL DEFAULT '{}',
    device_profiles jsonb NOT NULL DEFAULT '[]',
    updated_at timestamptz
);
INSERT INTO modbus_config (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS modbus_status (
    id integer PRIMARY KEY,
    register_count integer DEFAULT 0,
    device_count integer DEFAULT 0,
    stale_devices text[] DEFAULT '{}',
    uptime_secs bigint DEFAULT 0,
    map_version integer DEFAULT 1,
    last_heartbeat timestamptz
);
INSERT INTO modbus_status (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

-- [forecast tables]
CREATE TABLE IF NOT EXISTS predictions (
    id text PRIMARY KEY,
    serial_number bigint,
    parameter text NOT NULL,
    zone_id text,
    is_zone_average boolean NOT NULL DEFAULT false,
    timestamps bigint[] NOT NULL,
    mean double precision[] NOT NULL,
    ci_lower double precision[] NOT NULL,
    ci_upper double precision[] NOT NULL,
    model_params jsonb NOT NULL DEFAULT '{}',
    dryback_rate double precision,
    threshold_times jsonb,
    generated_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    horizon_hours integer NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS predictions_serial_parameter_idx ON predictions (serial_number, parameter);
