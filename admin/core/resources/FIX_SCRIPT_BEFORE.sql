-- The repair's service routines, removed again by FIX_SCRIPT_AFTER. Every name reaches
-- dynamic SQL through format's %I, so a name that needs quoting is still one name.

CREATE OR REPLACE FUNCTION public.vk_adm_getmaxid(text, text, text) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  maxid bigint;
BEGIN
  EXECUTE format('SELECT max(%I) AS maxid FROM %I.%I LIMIT 1', $3, $1, $2) INTO maxid;
  RETURN maxid;
END $$;
ALTER FUNCTION public.vk_adm_getmaxid(text, text, text) OWNER TO postgres;

CREATE OR REPLACE FUNCTION public.vk_adm_getseqcurvalue(text, text) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  value bigint;
BEGIN
  EXECUTE format('SELECT last_value FROM %I.%I', $1, $2) INTO value;
  RETURN value;
END $$;
ALTER FUNCTION public.vk_adm_getseqcurvalue(text, text) OWNER TO postgres;

-- $1 is a qualified sequence name as regclass reads it.
CREATE OR REPLACE FUNCTION public.vk_adm_setvalcurrentmaxid(text, bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
BEGIN
  RETURN setval($1::regclass, $2, true);
END $$;
ALTER FUNCTION public.vk_adm_setvalcurrentmaxid(text, bigint) OWNER TO postgres;

CREATE OR REPLACE PROCEDURE public.vk_adm_fix_owners(flag1 boolean, flag2 boolean, name_regex text,
                                                     filter_role text, new_owner text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
BEGIN
  FOR obj IN
    SELECT n.nspname, c.relname
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind = 'r'
      AND n.nspname NOT IN ('information_schema', 'pg_catalog') AND n.nspname NOT LIKE 'pg\_toast%'
      AND (c.relname ~* name_regex) = flag1
      AND (pg_catalog.pg_get_userbyid(c.relowner) = filter_role) = flag2
    ORDER BY c.relname
  LOOP
    EXECUTE format('ALTER TABLE %I.%I OWNER TO %I', obj.nspname, obj.relname, new_owner);
    RAISE NOTICE '% OWNS %', new_owner, format('%I.%I', obj.nspname, obj.relname);
  END LOOP;
END $$;
ALTER PROCEDURE public.vk_adm_fix_owners(boolean, boolean, text, text, text) OWNER TO postgres;

-- Tables, materialized views and views: flag1 keeps names matching the pattern (true) or
-- not matching it (false), flag2 objects owned by filter_role (true) or not (false).
CREATE OR REPLACE FUNCTION public.vk_adm_fix_owners(flag1 boolean, flag2 boolean, name_regex text, filter_role text,
                                                    new_owner text, show_only boolean DEFAULT false)
RETURNS TABLE (r_owner text, r_object_name text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
BEGIN
  IF show_only THEN
    RAISE NOTICE '!!!!!!MODE: SHOW ONLY!!!!!!';
  END IF;
  FOR obj IN
    SELECT n.nspname, c.relname, pg_catalog.pg_get_userbyid(c.relowner) AS owner,
           CASE c.relkind WHEN 'r' THEN 'TABLE' WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'v' THEN 'VIEW' END AS kind
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind IN ('r', 'm', 'v')
      AND n.nspname NOT IN ('information_schema', 'pg_catalog') AND n.nspname NOT LIKE 'pg\_toast%'
      AND (c.relname ~* name_regex) = flag1
      AND (pg_catalog.pg_get_userbyid(c.relowner) = filter_role) = flag2
    ORDER BY c.relname, n.nspname
  LOOP
    r_object_name := format('%I.%I', obj.nspname, obj.relname);
    IF show_only THEN
      r_owner := obj.owner;
    ELSE
      EXECUTE format('ALTER %s %I.%I OWNER TO %I', obj.kind, obj.nspname, obj.relname, new_owner);
      r_owner := new_owner;
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;
ALTER FUNCTION public.vk_adm_fix_owners(boolean, boolean, text, text, text, boolean) OWNER TO postgres;

-- The schema's own functions and procedures; flag1 and the pattern are not used.
CREATE OR REPLACE FUNCTION public.vk_adm_fix_fp_owners(flag1 boolean, flag2 boolean, name_regex text,
                                                       filter_role text, new_owner text, show_only boolean DEFAULT false)
RETURNS TABLE (r_owner text, r_object_name text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
BEGIN
  IF show_only THEN
    RAISE NOTICE '!!!!!!MODE: SHOW ONLY!!!!!!';
  END IF;
  FOR obj IN
    SELECT n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid) AS args,
           pg_catalog.pg_get_userbyid(p.proowner) AS owner,
           CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END AS kind
    FROM pg_catalog.pg_proc p
    JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'public' AND p.prokind IN ('f', 'p')
      AND (p.proname LIKE 'trg\_func\_%' OR p.proname LIKE 'vk\_f\_%' OR p.proname LIKE 'vk\_p\_%'
           OR p.proname IN ('send_event', 'write_actionlogs', 'proc_check_5', 'truncate_table_with_restart_ident'))
      AND (pg_catalog.pg_get_userbyid(p.proowner) = filter_role) = flag2
    ORDER BY p.proname, args
  LOOP
    r_object_name := format('%I.%I(%s)', obj.nspname, obj.proname, obj.args);
    IF show_only THEN
      r_owner := obj.owner;
    ELSE
      EXECUTE format('ALTER %s %I.%I(%s) OWNER TO %I', obj.kind, obj.nspname, obj.proname, obj.args, new_owner);
      r_owner := new_owner;
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;
ALTER FUNCTION public.vk_adm_fix_fp_owners(boolean, boolean, text, text, text, boolean) OWNER TO postgres;

-- The schema's own base and composite types named vk_t_...; flag2 as above.
CREATE OR REPLACE FUNCTION public.vk_adm_fix_t_owners(flag1 boolean, flag2 boolean, name_regex text,
                                                      filter_role text, new_owner text, show_only boolean DEFAULT false)
RETURNS TABLE (r_owner text, r_object_name text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
BEGIN
  IF show_only THEN
    RAISE NOTICE '!!!!!!MODE: SHOW ONLY!!!!!!';
  END IF;
  FOR obj IN
    SELECT n.nspname, t.typname, pg_catalog.pg_get_userbyid(t.typowner) AS owner
    FROM pg_catalog.pg_type t
    JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
    WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
      AND pg_catalog.pg_type_is_visible(t.oid)
      AND t.typtype IN ('b', 'c') AND t.typcategory <> 'A'
      AND t.typname LIKE 'vk\_t\_%'
      AND (pg_catalog.pg_get_userbyid(t.typowner) = filter_role) = flag2
    ORDER BY t.typname
  LOOP
    r_object_name := format('%I.%I', obj.nspname, obj.typname);
    IF show_only THEN
      r_owner := obj.owner;
    ELSE
      EXECUTE format('ALTER TYPE %I.%I OWNER TO %I', obj.nspname, obj.typname, new_owner);
      r_owner := new_owner;
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;
ALTER FUNCTION public.vk_adm_fix_t_owners(boolean, boolean, text, text, text, boolean) OWNER TO postgres;

-- Sequences that belong to a relation: here flag1 filters the owner and flag2 the name.
CREATE OR REPLACE FUNCTION public.vk_adm_fix_seq_owners(flag1 boolean, flag2 boolean, name_regex text,
                                                        filter_role text, new_owner text,
                                                        show_only boolean DEFAULT false)
RETURNS TABLE (r_owner text, r_object_name text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
BEGIN
  IF show_only THEN
    RAISE NOTICE '!!!!!!MODE: SHOW ONLY!!!!!!';
  END IF;
  FOR obj IN
    SELECT n.nspname, s.relname, pg_catalog.pg_get_userbyid(s.relowner) AS owner
    FROM pg_catalog.pg_class s
    JOIN pg_catalog.pg_namespace n ON n.oid = s.relnamespace
    WHERE s.relkind = 'S'
      AND n.nspname NOT LIKE 'pg\_%' AND n.nspname <> 'information_schema'
      AND EXISTS (SELECT FROM pg_catalog.pg_depend d
                  WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.objid = s.oid
                    AND d.refclassid = 'pg_catalog.pg_class'::regclass)
      AND (pg_catalog.pg_get_userbyid(s.relowner) = filter_role) = flag1
      AND (s.relname ~* name_regex) = flag2
    ORDER BY s.relname, n.nspname
  LOOP
    r_object_name := format('%I.%I', obj.nspname, obj.relname);
    IF show_only THEN
      r_owner := obj.owner;
    ELSE
      EXECUTE format('ALTER SEQUENCE IF EXISTS %I.%I OWNER TO %I', obj.nspname, obj.relname, new_owner);
      r_owner := new_owner;
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;
ALTER FUNCTION public.vk_adm_fix_seq_owners(boolean, boolean, text, text, text, boolean) OWNER TO postgres;

-- The grants of new_owner on every table, view, materialized view and sequence: read-only
-- objects SELECT (the list migration_62.sql revokes writes on; keep the two in step),
-- mpoints also REFERENCES (the engine's keys point at it), sequences and new_owner's own
-- objects ALL (the engine's data tables keep what the engine gave them), every other
-- object SELECT, INSERT, UPDATE, DELETE.
CREATE OR REPLACE FUNCTION public.vk_adm_fix_grants(flag1 boolean, flag2 boolean, name_regex text, filter_role text,
                                                    new_owner text, show_only boolean DEFAULT false)
RETURNS TABLE (r_owner text, r_object_name text)
LANGUAGE plpgsql AS $$
DECLARE
  obj record;
  permission text;
BEGIN
  IF show_only THEN
    RAISE NOTICE '!!!!!!MODE: SHOW ONLY!!!!!!';
  END IF;
  FOR obj IN
    SELECT n.nspname, c.relname, c.relkind, pg_catalog.pg_get_userbyid(c.relowner) AS owner,
           CASE c.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END AS kind
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind IN ('r', 'v', 'm', 'S')
      AND n.nspname NOT IN ('information_schema', 'pg_catalog') AND n.nspname NOT LIKE 'pg\_toast%'
    ORDER BY c.relname, n.nspname
  LOOP
    IF obj.relkind = 'S' OR obj.owner = new_owner THEN
      permission := 'ALL';
    ELSIF obj.nspname = 'public' AND obj.relname IN ('actions', 'roles_actions', 'al_object_types',
        'activedirectory_data', 'activedirectory_map', 'vk_v_rolesactions', 'vk_v_usersprojects',
        'vk_v_activedbserverusers', 'vk_v_geodbcolumnsinfo', 'vk_v_sequencename') THEN
      permission := 'SELECT';
    ELSIF obj.nspname = 'public' AND obj.relname = 'mpoints' THEN
      permission := 'SELECT, INSERT, UPDATE, DELETE, REFERENCES';
    ELSE
      permission := 'SELECT, INSERT, UPDATE, DELETE';
    END IF;
    IF show_only THEN
      r_owner := 'владелец: ' || obj.owner;
      r_object_name := 'будет разрешено ' || permission || ' для ' || format('%I.%I', obj.nspname, obj.relname);
    ELSE
      EXECUTE format('REVOKE ALL ON %s %I.%I FROM %I', obj.kind, obj.nspname, obj.relname, new_owner);
      EXECUTE format('GRANT %s ON %s %I.%I TO %I', permission, obj.kind, obj.nspname, obj.relname, new_owner);
      r_owner := new_owner;
      r_object_name := 'разрешено ' || permission || ' для ' || format('%I.%I', obj.nspname, obj.relname);
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;
ALTER FUNCTION public.vk_adm_fix_grants(boolean, boolean, text, text, text, boolean) OWNER TO postgres;
