-- Removes the repair's service routines, each by its argument list (the procedure and the
-- function vk_adm_fix_owners share a name).
DROP FUNCTION IF EXISTS public.vk_adm_getmaxid(text, text, text);
DROP FUNCTION IF EXISTS public.vk_adm_getseqcurvalue(text, text);
DROP FUNCTION IF EXISTS public.vk_adm_setvalcurrentmaxid(text, bigint);
DROP PROCEDURE IF EXISTS public.vk_adm_fix_owners(boolean, boolean, text, text, text);
DROP FUNCTION IF EXISTS public.vk_adm_fix_owners(boolean, boolean, text, text, text, boolean);
DROP FUNCTION IF EXISTS public.vk_adm_fix_fp_owners(boolean, boolean, text, text, text, boolean);
DROP FUNCTION IF EXISTS public.vk_adm_fix_t_owners(boolean, boolean, text, text, text, boolean);
DROP FUNCTION IF EXISTS public.vk_adm_fix_seq_owners(boolean, boolean, text, text, text, boolean);
DROP FUNCTION IF EXISTS public.vk_adm_fix_grants(boolean, boolean, text, text, text, boolean);
