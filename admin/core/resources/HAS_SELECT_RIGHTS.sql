-- Whether the connected login may read every table, view and sequence outside the system
-- schemas; false as well when there is none. Relations are matched by OID, so a name that
-- needs quoting or lies outside the search path is judged like any other.
SELECT coalesce(bool_and(has_table_privilege(c.oid, 'SELECT')), false) AS has_select_right
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'v', 'S')
  AND n.nspname NOT IN ('pg_catalog', 'information_schema')
  AND n.nspname NOT LIKE 'pg\_toast%'
