/*
 * Builds the user accounts of the example database. ExampleUserTable gives the fixed login and
 * role pairs, and RandomPassword makes 20-character passwords from OpenSSL random bytes.
 * CreateExampleUsers empties the users and project-rights tables, saves each user through a fresh
 * connection, and then grants every user access to every project. The caller's users vector is
 * cleared first and filled only when every step succeeds, so it lists the accounts actually made.
 */
#include "vkadmin/example_users.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <utility>

#include <lode/sealing.h>

namespace vkadmin {

std::vector<TExampleUser> ExampleUserTable() {
  static constexpr std::pair<const char*, int64_t> kLogins[] = {
      {"VK_USER", 1}, {"VK_GEO", 3},  {"VK_SUR", 4},  {"VK_TECH", 5},   {"VK_CART", 6},
      {"VK_GEOM", 7}, {"VK_SGEO", 8}, {"VK_SSUR", 9}, {"VK_STECH", 10}, {"VK_ADMIN", 2}};
  std::vector<TExampleUser> users;
  for (const auto& [login, roleId] : kLogins) {
    TExampleUser& user = users.emplace_back();
    user.login = login;
    user.roleId = roleId;
  }
  return users;
}

std::string RandomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  std::string out;
  // Bytes 248 to 255 are skipped, so each of the 62 symbols comes from exactly four byte values;
  // for example, byte 70 gives 70 % 62 = 8, the letter I. Further batches of 32 bytes are drawn
  // until 20 characters are kept.
  while (out.size() < 20) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char b : bytes)
      if (b < 248 && out.size() < 20) out += kAlphabet[b % kSize];  // 248 = 4 × 62: no bias
  }
  return out;
}

TConResult CreateExampleUsers(const TConnectParams& params, const TRunLog& log, std::vector<TExampleUser>& users) {
  users.clear();
  TConResult r;
  log.Both("Шаг: Cоздание пользователей БД Примеров...");
  r = TdataMForm::RunScriptText(
      params, "DO $$\nBEGIN\n  DELETE FROM public.userproj;\n  DELETE FROM public.users;\nEND;\n$$;\n");
  if (!r.DoneSuccess) return r;

  TConnectParams entry = params;
  std::string error;
  if (entry.Connect(error) != 0 || !entry.DB) {
    r.DoneSuccess = false;
    r.EMessage = "Соединение с вновь созданной БД вызвало ошибку " + error;
    return r;
  }
  // The logins are the server's, shared by every example database on it: one that exists keeps
  // its password, which was shown for an earlier example database and may be in use.
  std::shared_ptr<wardlock::IPGUserList> serverLogins;
  // If the server's login list cannot be read, every user is treated as new and gets a fresh
  // password.
  if (entry.DB->GetPGUsers(serverLogins) != 0) serverLogins.reset();
  std::vector<TExampleUser> made;
  bool failed = false;
  for (TExampleUser user : ExampleUserTable()) {
    // Databases with DBVer below 50 get role 1 for every example user.
    if (entry.DBVer < 50) user.roleId = 1;
    user.existing = serverLogins && serverLogins->Exists(user.login);
    if (!user.existing) user.password = RandomPassword();
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    if (entry.DB->NewUser(edit) != 0 || !edit) {
      r.DoneSuccess = false;
      r.EMessage = "Не удалось создать запись пользователя " + user.login;
      failed = true;
      break;
    }
    edit->SetLogin(user.login);
    edit->SetPassword(user.password);
    edit->SetRoleID(user.roleId);
    // Any answer but 0 is a failure (not only -1).
    if (entry.DB->SaveUser(edit->AsInfo(), error) != 0) {
      log.Main(error);
      r.DoneSuccess = false;
      r.EMessage = error;
      failed = true;
      break;
    }
    made.push_back(std::move(user));
  }
  // The connection copy is closed on both paths before the outcome is handled; on failure the
  // passwords of users already saved are wiped and users stays empty.
  entry.DB->Disconnect();
  entry.DB.reset();
  if (failed) {
    for (auto& u : made) lode::Wipe(u.password);
    return r;
  }

  r = TdataMForm::RunScriptText(params, "DELETE FROM public.userproj;");
  if (!r.DoneSuccess) return r;
  log.Both("Шаг: Выставление прав доступа к проектам БД Примеров...");
  // Grants access mode 1 to every user on every project, through a cross join of projects and
  // users.
  r = TdataMForm::RunScriptText(params,
                                "INSERT INTO public.userproj (id_user, id_proj, rsmode)  SELECT u.userid as id_user, "
                                "prj.idproject as id_proj, 1 as rsmode  FROM public.projects prj, public.users u;");
  if (!r.DoneSuccess) return r;
  log.Both("Выполнено.");
  users = std::move(made);
  r.DoneSuccess = true;
  r.EMessage.clear();
  return r;
}

}  // namespace vkadmin
