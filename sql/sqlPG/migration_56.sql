-- Schema version 56: views of rights and project access.

BEGIN;

-- This step takes a database of version 55 to 56 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_56.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 55 THEN
    RAISE EXCEPTION 'migration_56.sql needs schema version 55, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

CREATE VIEW vk_v_rolesactions AS
  SELECT r.id   AS role_id,
         r.name AS role_name,
         a.id   AS action_id,
         a.code AS action_code,
         a.name AS action_name
  FROM roles_actions ra
  JOIN rolesuser r ON r.id = ra.role_id
  JOIN actions a   ON a.id = ra.action_id;

CREATE VIEW vk_v_usersprojects AS
  SELECT u.userid,
         u.username,
         p.idproject,
         p.prname,
         up.rsmode
  FROM userproj up
  JOIN users u    ON u.userid = up.id_user
  JOIN projects p ON p.idproject = up.id_proj;

INSERT INTO versioninfo (vers, db_update) VALUES (56, now()::timestamp without time zone);

COMMIT;
