-- Gives each data table of a kind with a default order the index of that order where it
-- lacks one, as the engine makes it with a new table, so that a page in that order is read
-- from the index instead of sorting the whole table. Changes no schema version and may run
-- any number of times: the schema update runs it after its steps, the repair and
-- scripts/run run it too.
--
-- Each table's index is made in a transaction of its own, which waits for the table's lock
-- at most lock_wait: another session's write waits for no index but its own table's, and
-- for that one only while it is made. A table that another session keeps busy past the
-- bound, or whose index fails, keeps no index this time, undoes nothing of the others' and
-- is named in a warning and in the report; the next run tries it again. The procedure
-- commits after each table, which PostgreSQL allows only in a CALL made outside a
-- transaction block: psql runs this file as it stands (never with --single-transaction);
-- a program runs the text before the CALL as one script, then the CALL alone in autocommit.
--
-- What it made or could not make is left in the session's temporary table
-- default_order_indexes_made (table_name, index_name, refusal, busy).

DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'default_order_indexes.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS NULL OR found < 62 THEN
    RAISE EXCEPTION 'default_order_indexes.sql needs schema version 62 or later, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

CREATE TEMPORARY TABLE IF NOT EXISTS default_order_indexes_made (
  table_name text NOT NULL,
  index_name text NOT NULL,
  refusal text,  -- NULL: made
  busy boolean NOT NULL DEFAULT false  -- refused for the table's lock: tried again next run
);
TRUNCATE pg_temp.default_order_indexes_made;

-- The default order of each kind (GT_TYPE), the ID last. A table whose data table or one of
-- these columns is missing (in the data table or in its catalogue rows) has no default
-- order and gets no index; neither does an index name PostgreSQL would cut. A table holding
-- a text too long for an index entry (some 2,700 bytes after compression) keeps its rows
-- and goes without the index: its pages are sorted, and the other tables get theirs.
CREATE OR REPLACE PROCEDURE pg_temp.give_default_order_indexes(lock_wait text DEFAULT '2s')
LANGUAGE plpgsql AS $$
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
    CONTINUE WHEN to_regclass(format('public.%I', index_name)) IS NOT NULL;
    BEGIN
      -- For this table's transaction only.
      PERFORM set_config('lock_timeout', lock_wait, true);
      EXECUTE format('CREATE INDEX %I ON public.%I (%s)', index_name, t.name,
                     (SELECT string_agg(quote_ident(c), ', ') FROM unnest(ordered) AS c));
      INSERT INTO pg_temp.default_order_indexes_made VALUES (t.name, index_name, NULL, false);
    EXCEPTION
      WHEN lock_not_available THEN
        RAISE WARNING 'default_order_indexes.sql: table % is busy (its lock not had within %), its index is left to the next run',
          t.name, lock_wait;
        INSERT INTO pg_temp.default_order_indexes_made VALUES (t.name, index_name, SQLERRM, true);
      WHEN OTHERS THEN
        RAISE WARNING 'default_order_indexes.sql: table % keeps no index of its order: %', t.name, SQLERRM;
        INSERT INTO pg_temp.default_order_indexes_made VALUES (t.name, index_name, SQLERRM, false);
    END;
    COMMIT;
  END LOOP;
END $$;

CALL pg_temp.give_default_order_indexes();
