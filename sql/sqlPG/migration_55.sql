-- Schema version 55: domain (directory) accounts of users.

BEGIN;

-- This step takes a database of version 54 to 55 and refuses any other version.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('public.versioninfo') IS NULL THEN
    RAISE EXCEPTION 'migration_55.sql: the database has no schema version (table versioninfo is missing)';
  END IF;
  LOCK TABLE public.versioninfo IN SHARE ROW EXCLUSIVE MODE;  -- one migration at a time
  SELECT max(vers) INTO found FROM public.versioninfo;
  IF found IS DISTINCT FROM 54 THEN
    RAISE EXCEPTION 'migration_55.sql needs schema version 54, the database has %', coalesce(found::text, 'none');
  END IF;
END $$;

ALTER TABLE users ADD COLUMN email text;

-- The domain account of a user (one at most) and the directory data last read for it
-- (JSON text as the directory returned it).
CREATE TABLE activedirectory_map (
  samaccountname text PRIMARY KEY,
  userid         integer NOT NULL UNIQUE REFERENCES users (userid) ON DELETE CASCADE
);

CREATE TABLE activedirectory_data (
  userid  integer PRIMARY KEY REFERENCES users (userid) ON DELETE CASCADE,
  data    text NOT NULL,
  updated timestamp without time zone NOT NULL DEFAULT now()
);

INSERT INTO versioninfo (vers, db_update) VALUES (55, now()::timestamp without time zone);

COMMIT;
