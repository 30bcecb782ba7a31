-- The owner role of the database. "#db_owner_role#" is replaced by the role's name (letters,
-- digits and underscores only) before the text runs; the name reaches SQL through %I.
DO $$
DECLARE
  role_name text := '#db_owner_role#';
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = role_name) THEN
    EXECUTE format('CREATE ROLE %I WITH NOLOGIN NOSUPERUSER INHERIT NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS',
                   role_name);
  ELSE
    RAISE NOTICE 'Role "%" already exists. Skipping.', role_name;
  END IF;
EXCEPTION WHEN duplicate_object OR unique_violation THEN
  RAISE NOTICE 'Role "%" was just created by a concurrent transaction. Skipping.', role_name;
END $$;
