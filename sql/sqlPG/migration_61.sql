-- Schema version 61: emptying a data table.

BEGIN;

-- This step takes a database of version 60 to 61 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_61.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 60 THEN
    RAISE EXCEPTION 'migration_61.sql needs schema version 60, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- Empties a data table and restarts its identity. The engine passes the name as it
-- writes it (upper case, unquoted), hence lower(). CASCADE: child data tables reference
-- their parent, and PostgreSQL refuses to truncate a referenced table otherwise; their
-- rows cannot outlive the parent rows anyway.
CREATE PROCEDURE truncate_table_with_restart_ident(schemaname text, tblname text)
  LANGUAGE plpgsql
AS $$
BEGIN
  EXECUTE format('TRUNCATE TABLE %I.%I RESTART IDENTITY CASCADE', lower(schemaname), lower(tblname));
END;
$$;

INSERT INTO versioninfo (vers, db_update) VALUES (61, now()::timestamp without time zone);

COMMIT;
