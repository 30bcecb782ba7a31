-- Schema version 58: the column list view the engine loads table columns from.

BEGIN;

-- This step takes a database of version 57 to 58 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_58.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 57 THEN
    RAISE EXCEPTION 'migration_58.sql needs schema version 57, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

CREATE VIEW vk_v_geodbcolumnsinfo AS
  SELECT gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol,
         gc_isusercol, gc_iscomp, gc_default, gc_data, gc_min, gc_max, gc_measure,
         gc_position, gc_color, gc_formula, gc_pid, gc_items, gc_isattr, gc_null_flag
  FROM geocolumns;

INSERT INTO versioninfo (vers, db_update) VALUES (58, now()::timestamp without time zone);

COMMIT;
