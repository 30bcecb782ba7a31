-- Schema version 63: each data table of a kind with a default order gets the index of that
-- order, as the engine makes it with a new table, so that a page in that order is read
-- from the index instead of sorting the whole table.

BEGIN;

-- This step takes a database of version 62 to 63 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_63.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 62 THEN
    RAISE EXCEPTION 'migration_63.sql needs schema version 62, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- The default order of each kind (GT_TYPE), the ID last. A table whose data table or one of
-- these columns is missing (in the data table or in its catalogue rows) has no default
-- order and gets no index; neither does an index name PostgreSQL would cut. A table holding
-- a text too long for an index entry (some 2,700 bytes after compression) keeps its rows
-- and goes without the index: its pages are sorted as before, and the update goes on.
DO $$
DECLARE
  t record;
  ordered text[];
  relation regclass;
  index_name text;
BEGIN
  FOR t IN SELECT gt_id, gt_type, lower(gt_table) AS name FROM public.geotables ORDER BY 3 LOOP
    ordered := CASE
      WHEN t.gt_type = 13 THEN ARRAY['code']
      WHEN t.gt_type = 20 THEN ARRAY['borehole_name']
      WHEN t.gt_type IN (21, 25) THEN ARRAY['borehole_name', 'depth']
      WHEN t.gt_type IN (22, 23, 24) THEN ARRAY['borehole_name', 'col_from']
      WHEN t.gt_type = 30 THEN ARRAY['production_name']
      WHEN t.gt_type IN (31, 32) THEN ARRAY['production_name', 'col_from']
      WHEN t.gt_type = 40 THEN ARRAY['trench_name']
      WHEN t.gt_type = 41 THEN ARRAY['trench_name', 'picket_number']
      WHEN t.gt_type IN (42, 43, 44) THEN ARRAY['trench_name', 'col_from']
    END;
    CONTINUE WHEN ordered IS NULL;
    ordered := ordered || 'id'::text;
    relation := to_regclass(format('public.%I', t.name));
    CONTINUE WHEN relation IS NULL;
    CONTINUE WHEN (SELECT count(*) FROM pg_attribute
                   WHERE attrelid = relation AND attnum > 0 AND NOT attisdropped AND attname = ANY (ordered))
                  < cardinality(ordered);
    CONTINUE WHEN (SELECT count(DISTINCT lower(gc_column)) FROM public.geocolumns
                   WHERE gc_tableid = t.gt_id AND lower(gc_column) = ANY (ordered))
                  < cardinality(ordered);
    index_name := t.name || '_' || array_to_string(ordered, '_') || '_ix';
    CONTINUE WHEN octet_length(index_name) > 63;
    BEGIN
      EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON public.%I (%s)', index_name, t.name,
                     (SELECT string_agg(quote_ident(c), ', ') FROM unnest(ordered) AS c));
    EXCEPTION WHEN program_limit_exceeded THEN
      RAISE WARNING 'migration_63.sql: table % keeps no index of its order: %', t.name, SQLERRM;
    END;
  END LOOP;
END $$;

INSERT INTO versioninfo (vers, db_update) VALUES (63, now()::timestamp without time zone);

COMMIT;
