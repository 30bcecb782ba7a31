-- Gives each data table of a kind with a default order the index of that order where it
-- lacks one, as the engine makes it with a new table, so that a page in that order is read
-- from the index instead of sorting the whole table. Changes no schema version and may run
-- any number of times: the schema update runs it after its steps, the repair and
-- scripts/run run it too. What it made or could not make is left in the session's
-- temporary table default_order_indexes_made (table_name, index_name, refusal).

CREATE TEMPORARY TABLE IF NOT EXISTS default_order_indexes_made (
  table_name text NOT NULL,
  index_name text NOT NULL,
  refusal text  -- NULL: made
);
TRUNCATE pg_temp.default_order_indexes_made;

-- The default order of each kind (GT_TYPE), the ID last. A table whose data table or one of
-- these columns is missing (in the data table or in its catalogue rows) has no default
-- order and gets no index; neither does an index name PostgreSQL would cut. A table holding
-- a text too long for an index entry (some 2,700 bytes after compression) keeps its rows
-- and goes without the index: its pages are sorted, and the other tables get theirs.
DO $$
DECLARE
  found integer;
  t record;
  ordered text[];
  relation regclass;
  index_name text;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'default_order_indexes.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS NULL OR found < 62 THEN
    RAISE EXCEPTION 'default_order_indexes.sql needs schema version 62 or later, the database has %', coalesce(found::text, 'none');
  END IF;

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
    CONTINUE WHEN to_regclass(format('public.%I', index_name)) IS NOT NULL;
    BEGIN
      EXECUTE format('CREATE INDEX %I ON public.%I (%s)', index_name, t.name,
                     (SELECT string_agg(quote_ident(c), ', ') FROM unnest(ordered) AS c));
      INSERT INTO pg_temp.default_order_indexes_made VALUES (t.name, index_name, NULL);
    EXCEPTION WHEN program_limit_exceeded THEN
      RAISE WARNING 'default_order_indexes.sql: table % keeps no index of its order: %', t.name, SQLERRM;
      INSERT INTO pg_temp.default_order_indexes_made VALUES (t.name, index_name, SQLERRM);
    END;
  END LOOP;
END $$;
