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
