-- Schema version 62: the privileges of role_verkant, the group role of every login of the system.

BEGIN;

-- This step takes a database of version 61 to 62 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_62.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 61 THEN
    RAISE EXCEPTION 'migration_62.sql needs schema version 61, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

-- The same grants the repair gives: read-only objects SELECT, every other table and view
-- SELECT, INSERT, UPDATE, DELETE, sequences ALL.
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO role_verkant;
REVOKE INSERT, UPDATE, DELETE ON
  actions, roles_actions, al_object_types, activedirectory_data, activedirectory_map,
  vk_v_rolesactions, vk_v_usersprojects, vk_v_activedbserverusers,
  vk_v_geodbcolumnsinfo, vk_v_sequencename
FROM role_verkant;
GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO role_verkant;

-- The engine adds foreign keys from data-table columns to measurement points.
GRANT REFERENCES ON mpoints TO role_verkant;

GRANT EXECUTE ON FUNCTION vk_f_checkfieldnotnullable(text, text, text) TO role_verkant;
GRANT EXECUTE ON FUNCTION write_actionlogs(smallint, text, text, text, text, integer, uuid) TO role_verkant;
GRANT EXECUTE ON PROCEDURE truncate_table_with_restart_ident(text, text) TO role_verkant;

INSERT INTO versioninfo (vers, db_update) VALUES (62, now()::timestamp without time zone);

COMMIT;
