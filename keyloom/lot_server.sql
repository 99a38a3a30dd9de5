-- Lots on a PostgreSQL server: the devices and keys of published batches
-- and the history of their burns, for stations on several machines.
--
-- Run once per database by a superuser (or a role that may create roles
-- and schemas there):
--     psql -v ON_ERROR_STOP=1 -d DATABASE -f lot_server.sql
-- It creates three roles that cannot log in, and the schema "keyloom":
--   keyloom_admin     owns every table and function; the only role that
--                     may read the private keys directly.
--   keyloom_publisher may publish a lot (COPY into the staging table, then
--                     keyloom.publish) and read a lot's status. It cannot
--                     read keys back.
--   keyloom_station   may claim a device, read the key of a device it holds
--                     in an open claim, record the outcome, settle, register
--                     and read a lot's status. It can select no table.
-- Login roles are made members of the last two, e.g.
--     CREATE ROLE line3 LOGIN IN ROLE keyloom_station;  -- password set with \password
--
-- The history (keyloom.events) is appended, never edited: every state is
-- derived from it. keyloom.device_state keeps each device's state as its
-- events decide it, so that a claim and a status need not read the whole
-- history; it changes only in the transaction that appends the event, so
-- it always says what the history says. Its row is also the device's
-- lock: every function that appends to a device's history holds it.
-- No key passes through a function's arguments or a statement's text, so
-- the server's statement logs never hold one.

BEGIN;

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'keyloom_admin') THEN
        CREATE ROLE keyloom_admin NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'keyloom_publisher') THEN
        CREATE ROLE keyloom_publisher NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'keyloom_station') THEN
        CREATE ROLE keyloom_station NOLOGIN;
    END IF;
END
$$;

-- The one who runs this script hands the schema to keyloom_admin.
GRANT keyloom_admin TO CURRENT_USER;
CREATE SCHEMA keyloom AUTHORIZATION keyloom_admin;
REVOKE ALL ON SCHEMA keyloom FROM PUBLIC;
GRANT USAGE ON SCHEMA keyloom TO keyloom_publisher, keyloom_station;

SET LOCAL ROLE keyloom_admin;
SET LOCAL search_path = keyloom, pg_temp;

CREATE TABLE lots (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (name <> '' AND length(name) <= 200),
    folder text NOT NULL,                    -- the batch folder it was published from
    private_sha256 bytea NOT NULL UNIQUE CHECK (length(private_sha256) = 32), -- of privateKeys.csv
    public_sha256 bytea NOT NULL CHECK (length(public_sha256) = 32),          -- of publicKeys.csv
    devices bigint NOT NULL CHECK (devices > 0),
    published_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    published_by name NOT NULL DEFAULT session_user,
    tool_version text NOT NULL
);

CREATE TABLE devices (
    lot_id integer NOT NULL, -- one of lots; only keyloom.publish writes here
    idx bigint NOT NULL CHECK (idx >= 0), -- 0 is the first line after the header
    -- ltrim, not a regular expression: a fourth of the time a publish takes.
    device_id text NOT NULL
        CHECK (length(device_id) = 8 AND ltrim(device_id, 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ') = ''),
    public_text text NOT NULL CHECK (length(public_text) BETWEEN 77 AND 78 AND ltrim(public_text, '0123456789') = ''),
    PRIMARY KEY (lot_id, idx),
    UNIQUE (lot_id, device_id)
);
-- One key in two lots would let two stations burn it into two devices.
CREATE UNIQUE INDEX devices_public_text ON devices (public_text);

-- The private keys, apart, so that no grant on devices can reach them.
CREATE TABLE device_keys (
    lot_id integer NOT NULL,
    idx bigint NOT NULL,
    key_blob bytea NOT NULL CHECK (length(key_blob) = 112),
    PRIMARY KEY (lot_id, idx)
);

-- state: 0 unburned (never claimed, or returned by settle_unsent),
-- 1 claimed (in doubt unless its station is at work), 2 sent (or settled
-- as sent), 3 failed. sends counts sent and settled_sent events.
CREATE TABLE device_state (
    lot_id integer NOT NULL,
    idx bigint NOT NULL,
    state smallint NOT NULL DEFAULT 0 CHECK (state BETWEEN 0 AND 3),
    sends integer NOT NULL DEFAULT 0,
    settled boolean NOT NULL DEFAULT false,
    registered boolean NOT NULL DEFAULT false,
    latest bigint, -- the event that decided the state; null before the first
    PRIMARY KEY (lot_id, idx)
);
-- What a claim takes from: the unburned devices in index order.
CREATE INDEX device_state_unburned ON device_state (lot_id, idx) WHERE state = 0;

CREATE TABLE events (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    lot_id integer NOT NULL,
    idx bigint NOT NULL,
    device_id text NOT NULL,
    event text NOT NULL CHECK (event IN ('claimed', 'sent', 'failed', 'settled_sent', 'settled_unsent', 'registered')),
    com integer NOT NULL DEFAULT 0,
    port_path text NOT NULL DEFAULT '',
    station text NOT NULL,
    os_user text NOT NULL,
    db_user name NOT NULL DEFAULT session_user,
    at timestamptz NOT NULL DEFAULT clock_timestamp(),
    tool_version text NOT NULL,
    message text NOT NULL DEFAULT '',
    sent_sha256 bytea CHECK (sent_sha256 IS NULL OR length(sent_sha256) = 32),
    -- A claim's capability: only the connection that made the claim knows it.
    claim_token uuid,
    FOREIGN KEY (lot_id, idx) REFERENCES devices
);
CREATE INDEX events_device ON events (lot_id, idx, seq);

CREATE FUNCTION refuse_edit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the history of burns is appended, never edited' USING ERRCODE = 'insufficient_privilege';
END
$$;
CREATE TRIGGER events_append_only BEFORE UPDATE OR DELETE ON events
    FOR EACH ROW EXECUTE FUNCTION refuse_edit();
CREATE TRIGGER events_no_truncate BEFORE TRUNCATE ON events
    FOR EACH STATEMENT EXECUTE FUNCTION refuse_edit();

-- Where a publish copies its rows, in its own transaction: the rows of
-- other transactions are never seen, and none stay once it ends. No
-- index: a publish reads all its rows, and an index would cost each one.
CREATE UNLOGGED TABLE publish_rows (
    tx xid8 NOT NULL DEFAULT pg_current_xact_id(),
    idx bigint NOT NULL,
    device_id text NOT NULL,
    key_blob bytea NOT NULL,
    public_text text NOT NULL
);

CREATE FUNCTION schema_version() RETURNS integer LANGUAGE sql IMMUTABLE AS 'SELECT 1';

CREATE FUNCTION lot_of(p_name text) RETURNS integer
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer;
BEGIN
    SELECT id INTO v_lot FROM lots WHERE name = p_name;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the server holds no lot named "%"', p_name USING ERRCODE = 'no_data_found';
    END IF;
    RETURN v_lot;
END
$$;

CREATE FUNCTION has_lot(p_name text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
    SELECT EXISTS (SELECT FROM lots WHERE name = p_name)
$$;

-- Moves the rows this transaction copied into publish_rows into a new lot.
CREATE FUNCTION publish(p_name text, p_folder text, p_private_sha256 bytea, p_public_sha256 bytea,
                        p_devices bigint, p_tool_version text) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer;
    v_other text;
    v_rows bigint;
    v_first bigint;
    v_last bigint;
BEGIN
    IF EXISTS (SELECT FROM lots WHERE name = p_name) THEN
        RAISE EXCEPTION 'the server already holds a lot named "%"', p_name USING ERRCODE = 'unique_violation';
    END IF;
    SELECT name INTO v_other FROM lots WHERE private_sha256 = p_private_sha256;
    IF FOUND THEN
        RAISE EXCEPTION 'the server already holds this batch as the lot "%"', v_other USING ERRCODE = 'unique_violation';
    END IF;
    SELECT count(*), min(idx), max(idx) INTO v_rows, v_first, v_last
        FROM publish_rows WHERE tx = pg_current_xact_id();
    IF v_rows <> p_devices OR v_first <> 0 OR v_last <> p_devices - 1 THEN
        RAISE EXCEPTION 'the copied rows are not the lot''s % devices', p_devices USING ERRCODE = 'data_exception';
    END IF;
    INSERT INTO lots (name, folder, private_sha256, public_sha256, devices, tool_version)
        VALUES (p_name, p_folder, p_private_sha256, p_public_sha256, p_devices, p_tool_version)
        RETURNING id INTO v_lot;
    -- The primary key refuses an index copied twice; with the count and
    -- the bounds above, the indexes are exactly 0 .. devices - 1.
    BEGIN
        INSERT INTO devices (lot_id, idx, device_id, public_text)
            SELECT v_lot, r.idx, r.device_id, r.public_text FROM publish_rows r WHERE r.tx = pg_current_xact_id();
    EXCEPTION WHEN unique_violation THEN
        RAISE EXCEPTION 'a key of this batch is on the server already, in another lot (%)', SQLERRM
            USING ERRCODE = 'unique_violation';
    END;
    INSERT INTO device_keys (lot_id, idx, key_blob)
        SELECT v_lot, r.idx, r.key_blob FROM publish_rows r WHERE r.tx = pg_current_xact_id();
    INSERT INTO device_state (lot_id, idx)
        SELECT v_lot, r.idx FROM publish_rows r WHERE r.tx = pg_current_xact_id() ORDER BY r.idx;
    DELETE FROM publish_rows WHERE tx = pg_current_xact_id();
    RETURN v_lot;
END
$$;

-- Takes the lowest-index device no event holds and appends its claim, in
-- the caller's transaction. Rows other stations hold are skipped, not
-- waited for. No row when the lot has no device left.
CREATE FUNCTION claim(p_lot text, p_station text, p_os_user text, p_com integer, p_port_path text,
                      p_tool_version text)
RETURNS TABLE (claimed_idx bigint, claimed_id text, token uuid)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
    v_idx bigint;
    v_id text;
    v_seq bigint;
    v_token uuid := gen_random_uuid();
BEGIN
    SELECT s.idx INTO v_idx FROM device_state s WHERE s.lot_id = v_lot AND s.state = 0
        ORDER BY s.idx LIMIT 1 FOR UPDATE SKIP LOCKED;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT d.device_id INTO v_id FROM devices d WHERE d.lot_id = v_lot AND d.idx = v_idx;
    INSERT INTO events (lot_id, idx, device_id, event, com, port_path, station, os_user, tool_version, claim_token)
        VALUES (v_lot, v_idx, v_id, 'claimed', p_com, p_port_path, p_station, p_os_user, p_tool_version, v_token)
        RETURNING seq INTO v_seq;
    UPDATE device_state s SET state = 1, latest = v_seq WHERE s.lot_id = v_lot AND s.idx = v_idx;
    RETURN QUERY SELECT v_idx, v_id, v_token;
END
$$;

-- Refuses unless the device's latest event is the claim `p_token` names,
-- made by the calling login role.
CREATE FUNCTION check_open_claim(p_state smallint, p_latest bigint, p_idx bigint, p_token uuid) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_token uuid;
    v_user name;
BEGIN
    SELECT e.claim_token, e.db_user INTO v_token, v_user FROM events e WHERE e.seq = p_latest;
    IF p_state IS DISTINCT FROM 1 OR v_token IS DISTINCT FROM p_token OR v_user IS DISTINCT FROM session_user THEN
        RAISE EXCEPTION 'device % is in no open claim of this station', p_idx USING ERRCODE = 'insufficient_privilege';
    END IF;
END
$$;

CREATE FUNCTION device_key(p_lot text, p_idx bigint, p_token uuid)
RETURNS TABLE (key_blob bytea, public_text text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
    v_state smallint;
    v_latest bigint;
BEGIN
    SELECT s.state, s.latest INTO v_state, v_latest FROM device_state s WHERE s.lot_id = v_lot AND s.idx = p_idx;
    PERFORM check_open_claim(v_state, v_latest, p_idx, p_token);
    RETURN QUERY SELECT k.key_blob, d.public_text FROM device_keys k JOIN devices d USING (lot_id, idx)
        WHERE k.lot_id = v_lot AND k.idx = p_idx;
END
$$;

CREATE FUNCTION record(p_lot text, p_idx bigint, p_token uuid, p_outcome text, p_station text, p_os_user text,
                       p_com integer, p_port_path text, p_tool_version text, p_message text, p_sent_sha256 bytea)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
    v_state smallint;
    v_latest bigint;
    v_seq bigint;
BEGIN
    IF p_outcome NOT IN ('sent', 'failed') THEN
        RAISE EXCEPTION 'the outcome of a claim is sent or failed, not %', p_outcome USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT s.state, s.latest INTO v_state, v_latest FROM device_state s
        WHERE s.lot_id = v_lot AND s.idx = p_idx FOR UPDATE;
    PERFORM check_open_claim(v_state, v_latest, p_idx, p_token);
    INSERT INTO events (lot_id, idx, device_id, event, com, port_path, station, os_user, tool_version, message, sent_sha256)
        SELECT v_lot, p_idx, d.device_id, p_outcome, p_com, p_port_path, p_station, p_os_user, p_tool_version, p_message,
               p_sent_sha256
            FROM devices d WHERE d.lot_id = v_lot AND d.idx = p_idx
        RETURNING seq INTO v_seq;
    UPDATE device_state s SET state = CASE p_outcome WHEN 'sent' THEN 2 ELSE 3 END,
                              sends = s.sends + CASE p_outcome WHEN 'sent' THEN 1 ELSE 0 END, latest = v_seq
        WHERE s.lot_id = v_lot AND s.idx = p_idx;
END
$$;

-- What a settle and a registration share: the lot's device, by its
-- identifier for a settle and by its index for a registration, its state
-- row locked (the device's lock); refused unless its state allows
-- `p_event`; then the event appended. Returns the device's index and the
-- event's seq; the caller changes the state. Granted to no role: only
-- settle and mark_registered call it.
CREATE FUNCTION append_decision(p_lot integer, p_idx bigint, p_device_id text, p_event text, p_station text,
                                p_os_user text, p_tool_version text, p_message text,
                                OUT o_idx bigint, OUT o_seq bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_device_id text;
    v_state smallint;
    v_latest bigint;
    v_registered boolean;
BEGIN
    IF p_event = 'registered' THEN
        SELECT d.idx, d.device_id INTO o_idx, v_device_id FROM devices d WHERE d.lot_id = p_lot AND d.idx = p_idx;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'the lot "%" has no device %', (SELECT l.name FROM lots l WHERE l.id = p_lot), p_idx
                USING ERRCODE = 'no_data_found';
        END IF;
    ELSE
        SELECT d.idx, d.device_id INTO o_idx, v_device_id FROM devices d
            WHERE d.lot_id = p_lot AND d.device_id = p_device_id;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'no device % in this lot', p_device_id USING ERRCODE = 'no_data_found';
        END IF;
    END IF;
    SELECT s.state, s.latest, s.registered INTO v_state, v_latest, v_registered FROM device_state s
        WHERE s.lot_id = p_lot AND s.idx = o_idx FOR UPDATE;
    IF p_event = 'registered' THEN
        IF v_registered THEN
            RAISE EXCEPTION 'device % is registered already', p_idx USING ERRCODE = 'unique_violation';
        END IF;
    ELSIF v_latest IS NULL THEN
        RAISE EXCEPTION 'device % was never burned: nothing to settle', p_device_id
            USING ERRCODE = 'invalid_parameter_value';
    ELSIF v_state NOT IN (1, 3) AND (p_event = 'settled_sent' OR v_state = 0) THEN
        RAISE EXCEPTION 'device % is %: nothing to settle as %', p_device_id,
            CASE WHEN v_state = 0 THEN 'unburned' ELSE 'sent' END,
            CASE WHEN p_event = 'settled_sent' THEN 'sent' ELSE 'unsent' END
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO events (lot_id, idx, device_id, event, station, os_user, tool_version, message)
        VALUES (p_lot, o_idx, v_device_id, p_event, p_station, p_os_user, p_tool_version, p_message)
        RETURNING seq INTO o_seq;
END
$$;

-- The operator's decision on a device that has been claimed: settled_sent
-- (a claim or a failure whose device holds the key) or settled_unsent (the
-- key goes back to the lot; also for a sent device whose unit was scrapped).
CREATE FUNCTION settle(p_lot text, p_device_id text, p_decision text, p_station text, p_os_user text,
                       p_tool_version text, p_note text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
    v_idx bigint;
    v_seq bigint;
BEGIN
    IF p_decision NOT IN ('settled_sent', 'settled_unsent') THEN
        RAISE EXCEPTION 'a decision is settled_sent or settled_unsent, not %', p_decision USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT a.o_idx, a.o_seq INTO v_idx, v_seq
        FROM append_decision(v_lot, NULL, p_device_id, p_decision, p_station, p_os_user, p_tool_version, p_note) a;
    UPDATE device_state s SET state = CASE p_decision WHEN 'settled_sent' THEN 2 ELSE 0 END,
                              sends = s.sends + CASE p_decision WHEN 'settled_sent' THEN 1 ELSE 0 END,
                              settled = true, latest = v_seq
        WHERE s.lot_id = v_lot AND s.idx = v_idx;
    RETURN v_idx;
END
$$;

CREATE FUNCTION lot_counts(p_lot text)
RETURNS TABLE (devices bigint, unburned bigint, sent bigint, failed bigint, in_doubt bigint, settled bigint,
               sent_more_than_once bigint)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
BEGIN
    RETURN QUERY
    SELECT l.devices, c.unburned, c.sent, c.failed, c.in_doubt, c.settled, c.twice
        FROM lots l,
             (SELECT count(*) FILTER (WHERE s.state = 0) AS unburned, count(*) FILTER (WHERE s.state = 2) AS sent,
                     count(*) FILTER (WHERE s.state = 3) AS failed, count(*) FILTER (WHERE s.state = 1) AS in_doubt,
                     count(*) FILTER (WHERE s.settled) AS settled, count(*) FILTER (WHERE s.sends > 1) AS twice
                  FROM device_state s WHERE s.lot_id = v_lot) c
        WHERE l.id = v_lot;
END
$$;

-- Devices in doubt, failed, or sent more than once (a settle as sent
-- counts as a send), with the port and station of their latest event.
CREATE FUNCTION lot_problems(p_lot text)
RETURNS TABLE (kind text, idx bigint, device_id text, com integer, port_path text, station text, message text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
BEGIN
    RETURN QUERY
    WITH troubled AS (
        SELECT s.idx, s.state, s.sends, e.device_id, e.com, e.port_path, e.station, e.message, e.at
            FROM device_state s JOIN events e ON e.seq = s.latest
            WHERE s.lot_id = v_lot AND (s.state IN (1, 3) OR s.sends > 1))
    SELECT p.kind, p.idx, p.device_id, p.com, p.port_path, p.station, p.message FROM (
        SELECT 1 AS rank, CASE t.state WHEN 1 THEN 'in_doubt' ELSE 'failed' END AS kind, t.idx, t.device_id,
               t.com, t.port_path, t.station,
               CASE t.state WHEN 1
                   THEN 'claimed at ' || to_char(t.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') ||
                        ' with no outcome: settle it'
                   ELSE t.message END AS message
            FROM troubled t WHERE t.state IN (1, 3)
        UNION ALL
        SELECT 2, 'sent_more_than_once', t.idx, t.device_id, t.com, t.port_path, t.station,
               'sent ' || t.sends || ' times: more than one device holds this key'
            FROM troubled t WHERE t.sends > 1) p
    ORDER BY p.idx, p.rank;
END
$$;

-- How many devices no event holds: what claims can still give.
CREATE FUNCTION remaining(p_lot text) RETURNS bigint
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
    SELECT count(*) FROM device_state WHERE lot_id = lot_of(p_lot) AND state = 0
$$;

-- Sent devices with no registration yet, with their public texts.
CREATE FUNCTION unregistered(p_lot text) RETURNS TABLE (idx bigint, device_id text, public_text text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
BEGIN
    RETURN QUERY
    SELECT s.idx, d.device_id, d.public_text
        FROM device_state s JOIN devices d ON d.lot_id = s.lot_id AND d.idx = s.idx
        WHERE s.lot_id = v_lot AND s.state = 2 AND NOT s.registered
        ORDER BY s.idx;
END
$$;

CREATE FUNCTION mark_registered(p_lot text, p_idx bigint, p_station text, p_os_user text, p_tool_version text,
                                p_registry text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = keyloom, pg_temp AS $$
DECLARE
    v_lot integer := lot_of(p_lot);
BEGIN
    PERFORM append_decision(v_lot, p_idx, NULL, 'registered', p_station, p_os_user, p_tool_version, p_registry);
    -- The state and its latest event stay: a registration decides nothing.
    UPDATE device_state s SET registered = true WHERE s.lot_id = v_lot AND s.idx = p_idx;
END
$$;

REVOKE ALL ON ALL TABLES IN SCHEMA keyloom FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA keyloom FROM PUBLIC;
-- Not the transaction column: rows staged under another publish's
-- transaction could otherwise fail it.
GRANT INSERT (idx, device_id, key_blob, public_text) ON publish_rows TO keyloom_publisher;
GRANT EXECUTE ON FUNCTION schema_version(), has_lot(text), lot_counts(text), lot_problems(text), remaining(text)
    TO keyloom_publisher, keyloom_station;
GRANT EXECUTE ON FUNCTION publish(text, text, bytea, bytea, bigint, text) TO keyloom_publisher;
GRANT EXECUTE ON FUNCTION claim(text, text, text, integer, text, text),
                          device_key(text, bigint, uuid),
                          record(text, bigint, uuid, text, text, text, integer, text, text, text, bytea),
                          settle(text, text, text, text, text, text, text),
                          unregistered(text),
                          mark_registered(text, bigint, text, text, text, text)
    TO keyloom_station;

COMMIT;
