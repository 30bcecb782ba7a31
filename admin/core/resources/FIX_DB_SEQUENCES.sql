-- Every sequence that belongs to a table column and lags behind the column's maximum.
-- :show_only true lists them; false also moves each up to the maximum.
SELECT s.nspname, s.table_name,
       CASE WHEN CAST(:show_only AS boolean) THEN s.maxid
            ELSE public.vk_adm_setvalcurrentmaxid(format('%I.%I', s.seq_nspname, s.seqname), s.maxid)
       END AS newsetvaluedone
FROM (
  SELECT tn.nspname, t.oid::regclass::text AS table_name, sn.nspname AS seq_nspname, sq.relname AS seqname,
         public.vk_adm_getseqcurvalue(sn.nspname, sq.relname) AS curvalue,
         public.vk_adm_getmaxid(tn.nspname, t.relname, a.attname) AS maxid
  FROM pg_catalog.pg_depend d
  JOIN pg_catalog.pg_class sq ON sq.oid = d.objid AND sq.relkind = 'S'
  JOIN pg_catalog.pg_namespace sn ON sn.oid = sq.relnamespace
  JOIN pg_catalog.pg_class t ON t.oid = d.refobjid AND t.relkind IN ('r', 'p')
  JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
  JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid
  WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.refclassid = 'pg_catalog.pg_class'::regclass
    AND d.deptype IN ('a', 'i')
) s
WHERE s.maxid IS NOT NULL AND s.curvalue < s.maxid
ORDER BY s.table_name, s.seqname
