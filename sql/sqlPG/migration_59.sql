-- Schema version 59: the nullability probe of data-table columns.

BEGIN;

-- This step takes a database of version 58 to 59 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_59.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 58 THEN
    RAISE EXCEPTION 'migration_59.sql needs schema version 58, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- Answers one row, is_not_nullable 1 (NOT NULL) or 0, for an existing column and no row
-- otherwise. Table and column names come as the engine writes them (unquoted, any case).
CREATE FUNCTION vk_f_checkfieldnotnullable(schemaname text, tblname text, fieldname text)
  RETURNS TABLE (is_not_nullable integer)
  LANGUAGE sql
  STABLE
AS $$
  SELECT CASE WHEN a.attnotnull THEN 1 ELSE 0 END
  FROM pg_catalog.pg_attribute a
  JOIN pg_catalog.pg_class c     ON c.oid = a.attrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = lower(schemaname)
    AND c.relname = lower(tblname)
    AND a.attname = lower(fieldname)
    AND a.attnum > 0
    AND NOT a.attisdropped;
$$;

INSERT INTO versioninfo (vers, db_update) VALUES (59, now()::timestamp without time zone);

COMMIT;
