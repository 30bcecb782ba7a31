-- Schema version 57: the view of active sessions.

BEGIN;

-- This step takes a database of version 56 to 57 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_57.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 56 THEN
    RAISE EXCEPTION 'migration_57.sql needs schema version 56, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- Client sessions connected to this database right now.
CREATE VIEW vk_v_activedbserverusers AS
  SELECT a.pid,
         a.usename::text          AS username,
         a.application_name       AS app_name,
         a.client_addr::text      AS client_addr,
         a.client_hostname,
         a.state,
         now() - a.backend_start  AS session_long,
         a.backend_start          AS session_start,
         a.query_start,
         a.state_change
  FROM pg_catalog.pg_stat_activity a
  WHERE a.datname = current_database()
    AND a.backend_type = 'client backend';

INSERT INTO versioninfo (vers, db_update) VALUES (57, now()::timestamp without time zone);

COMMIT;
