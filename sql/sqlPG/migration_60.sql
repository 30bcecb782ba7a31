-- Schema version 60: the sequence lookup of data-table columns.

BEGIN;

-- This step takes a database of version 59 to 60 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_60.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 59 THEN
    RAISE EXCEPTION 'migration_60.sql needs schema version 59, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- The sequence behind each identity or serial column of schema public. sequence_name is
-- schema-qualified and quoted where needed, ready for nextval().
CREATE VIEW vk_v_sequencename AS
  SELECT quote_ident(sn.nspname) || '.' || quote_ident(s.relname) AS sequence_name,
         t.relname::text AS relname,
         a.attname::text AS attname
  FROM pg_catalog.pg_class s
  JOIN pg_catalog.pg_namespace sn ON sn.oid = s.relnamespace
  JOIN pg_catalog.pg_depend d     ON d.classid = 'pg_catalog.pg_class'::regclass
                                 AND d.objid = s.oid
                                 AND d.refclassid = 'pg_catalog.pg_class'::regclass
                                 AND d.deptype IN ('a', 'i')
  JOIN pg_catalog.pg_class t      ON t.oid = d.refobjid
  JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
  JOIN pg_catalog.pg_attribute a  ON a.attrelid = t.oid AND a.attnum = d.refobjsubid
  WHERE s.relkind = 'S'
    AND tn.nspname = 'public';

INSERT INTO versioninfo (vers, db_update) VALUES (60, now()::timestamp without time zone);

COMMIT;
