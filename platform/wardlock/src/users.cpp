// Users of a database are PostgreSQL login roles plus their row in `users`; the group role
// role_verkant is what lets a login read versioninfo and so connect through the engine.
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <lode/sealing.h>
#include <lode/utf.h>

#include "item_list.h"
#include "sinks.h"
#include "users_impl.h"

namespace wardlock::detail {
namespace {

using lode::db::Query;

// Counted in bytes, not characters: a login of 32 two-byte Cyrillic letters is 64 bytes, so
// LoginError refuses it.
constexpr size_t kMaxLoginBytes = 63;  // PostgreSQL would cut a longer name silently

// One record serves as the user, the edit form of it and the rights of the connected login.
class TVKUserRecord final : public IVKUserInfo,
                            public IVKUserInfoEdit,
                            public std::enable_shared_from_this<TVKUserRecord> {
 public:
  ~TVKUserRecord() override { lode::Wipe(password_); }

  int32_t GetID() const override { return id_; }
  std::string GetLogin() const override { return login_; }
  std::string GetFullName() const override { return fullName_; }
  // Always empty: the password is held only until SaveUser turns it into a verifier and wipes it.
  std::string GetPassword() const override { return {}; }  // not recoverable
  std::string GetSamAccountName() const override { return samAccount_; }
  std::string GetEmail() const override { return email_; }
  void GetRole(int64_t& id, std::string& name) const override {
    id = roleId_;
    name = roleName_;
  }
  bool CanCreateDB() const override { return canCreateDb_; }
  bool CanManageUsers() const override { return canManageUsers_; }
  bool HasFullRights() const override { return fullRights_; }
  bool HasDBRights() const override { return dbRights_; }
  // The aliasing constructor shares ownership with the whole record, so the edit view keeps the
  // record alive. shared_from_this needs the record to be owned by a shared_ptr already, which
  // make_shared provides everywhere in this file.
  std::shared_ptr<IVKUserInfoEdit> AsEdit() override {
    return std::shared_ptr<IVKUserInfoEdit>(shared_from_this(), static_cast<IVKUserInfoEdit*>(this));
  }

  void SetLogin(const std::string& login) override { login_ = login; }
  void SetFullName(const std::string& fullName) override { fullName_ = fullName; }
  // The old secret is overwritten before the string's buffer can be reused or freed.
  void SetPassword(const std::string& password) override {
    lode::Wipe(password_);
    password_ = password;
  }
  void SetRoleID(int64_t roleId) override { roleId_ = roleId; }
  void SetEmail(const std::string& email) override { email_ = email; }
  void SetSamAccountName(const std::string& account) override { samAccount_ = account; }
  // Keeps one entry per project: SetProjectAccess(5, true) followed by (5, false) leaves the
  // single pair (5, false). SaveUser writes these entries only when userproj exists.
  void SetProjectAccess(int64_t projectId, bool allowed) override {
    for (auto& [id, on] : projects_)
      if (id == projectId) {
        on = allowed;
        return;
      }
    projects_.emplace_back(projectId, allowed);
  }
  std::shared_ptr<IVKUserInfo> AsInfo() override {
    return std::shared_ptr<IVKUserInfo>(shared_from_this(), static_cast<IVKUserInfo*>(this));
  }

  int32_t id_ = 0;
  std::string login_, fullName_, password_, samAccount_, email_, roleName_;
  int64_t roleId_ = 0;
  // The four rights are set only by ReadCurrentUser, except dbRights_, which UserOfRow also takes
  // from in_system.
  bool canCreateDb_ = false, canManageUsers_ = false, fullRights_ = false, dbRights_ = false;
  std::vector<std::pair<int64_t, bool>> projects_;
};

using TVKUserList = TItemList<std::shared_ptr<IVKUserInfo>, IVKUserList>;

class TPGUserList final : public TItemList<std::string, IPGUserList> {
 public:
  bool Exists(const std::string& login) const override {
    for (const auto& l : items_)
      if (l == login) return true;
    return false;
  }
};

class TVKRoleInfo final : public IVKRoleInfo {
 public:
  TVKRoleInfo(int64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  int64_t GetID() const override { return id_; }
  std::string GetName() const override { return name_; }

 private:
  int64_t id_;
  std::string name_;
};

class TVKRoleList final : public TItemList<std::shared_ptr<IVKRoleInfo>, IVKRoleList> {
 public:
  // The first role with the id wins; with no match, role is reset and 1 is returned.
  int32_t Find(int64_t id, std::shared_ptr<IVKRoleInfo>& role) const override {
    role.reset();
    for (const auto& r : items_)
      if (r->GetID() == id) {
        role = r;
        return 0;
      }
    return 1;
  }
};

// What the database's schema version has of the user tables.
struct Schema {
  bool users = false, roleColumn = false, emailColumn = false, roles = false, userproj = false, adMap = false,
       adData = false;
};

Schema ReadSchema(const PgConnectionPtr& conn) {
  // A SELECT without FROM always yields one row. to_regclass gives NULL for a missing table, so an
  // absent table or column reads as false instead of raising.
  static constexpr const char* kSql =
      "SELECT to_regclass('public.users') IS NOT NULL AS users,"
      " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('public.users') AND attname = 'role_id'"
      " AND NOT attisdropped) AS role_column,"
      " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('public.users') AND attname = 'email'"
      " AND NOT attisdropped) AS email_column,"
      " to_regclass('public.rolesuser') IS NOT NULL AS roles,"
      " to_regclass('public.userproj') IS NOT NULL AS userproj,"
      " to_regclass('public.activedirectory_map') IS NOT NULL AS ad_map,"
      " to_regclass('public.activedirectory_data') IS NOT NULL AS ad_data";
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  auto& d = q.Data();
  Schema s;
  s.users = d.FieldByName("users").AsBoolean();
  s.roleColumn = d.FieldByName("role_column").AsBoolean();
  s.emailColumn = d.FieldByName("email_column").AsBoolean();
  s.roles = d.FieldByName("roles").AsBoolean();
  s.userproj = d.FieldByName("userproj").AsBoolean();
  s.adMap = d.FieldByName("ad_map").AsBoolean();
  s.adData = d.FieldByName("ad_data").AsBoolean();
  return s;
}

// The user query for what the schema has; the statement's text is fixed, never input.
std::string UserSelect(const Schema& s) {
  std::string sql = "SELECT u.userid, u.username, u.fullname";
  // A missing column becomes a typed NULL under the same name, so UserOfRow reads the same fields
  // whatever the schema has.
  sql += s.roleColumn ? ", u.role_id" : ", NULL::bigint AS role_id";
  // The role name needs both the column and the rolesuser table, because the join below is added
  // only then.
  sql += s.roleColumn && s.roles ? ", r.name AS role_name" : ", NULL::text AS role_name";
  sql += s.emailColumn ? ", u.email" : ", NULL::text AS email";
  sql += s.adMap ? ", m.samaccountname" : ", NULL::text AS samaccountname";
  // Membership of role_verkant is the server's: a removal in one database shuts the login out
  // of all of them, also of those that still list the user.
  sql +=
      ", EXISTS (SELECT 1 FROM pg_roles l JOIN pg_roles g ON g.rolname = 'role_verkant' WHERE l.rolname = u.username"
      " AND l.rolcanlogin AND pg_has_role(l.oid, g.oid, 'MEMBER')) AS in_system";
  sql += " FROM public.users u";
  if (s.roleColumn && s.roles) sql += " LEFT JOIN public.rolesuser r ON r.id = u.role_id";
  // SaveUser keeps at most one mapping row per user id, so for users it saved this join adds no
  // duplicate rows.
  if (s.adMap) sql += " LEFT JOIN public.activedirectory_map m ON m.userid = u.userid";
  return sql;
}

std::shared_ptr<TVKUserRecord> UserOfRow(lode::db::Dataset& d) {
  auto u = std::make_shared<TVKUserRecord>();
  u->id_ = d.FieldByName("userid").AsInteger();
  u->login_ = d.FieldByName("username").AsString();
  u->fullName_ = d.FieldByName("fullname").AsString();
  auto& role = d.FieldByName("role_id");
  // The bigint is read through its text. NULL becomes 0, which SaveUser treats as no role because
  // it writes role_id only when the value is above 0.
  u->roleId_ = role.IsNull() ? 0 : std::stoll(std::string(role.Text()));
  u->roleName_ = d.FieldByName("role_name").AsString();
  u->email_ = d.FieldByName("email").AsString();
  u->samAccount_ = d.FieldByName("samaccountname").AsString();
  // pg_has_role with MEMBER counts indirect membership too, so this flag can be true where
  // ReadLoginRole, which reads pg_auth_members, finds no direct member.
  u->dbRights_ = d.FieldByName("in_system").AsBoolean();
  return u;
}

// A quoted identifier: role statements take no parameters.
std::string Ident(const std::string& name) {
  // Doubles each double quote, so a"b becomes "a""b". A quoted name also keeps its case, so Admin
  // and admin are different roles.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The verifier as a literal; libpq's verifiers hold no quote, but a literal stays a literal.
std::string VerifierLiteral(const std::string& verifier) {
  std::string out = "'";
  for (char c : verifier) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Makes two passes of snprintf. The first measures the text; the second writes n characters plus
// the terminator into the string's own buffer, which std::string leaves room for at
// data()[size()]. A negative length gives an empty string, and formats with one %s ignore b.
std::string Format(const char* format, const std::string& a, const std::string& b = {}) {
  const int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
  return out;
}

// Runs one statement; texts go to the SQL sink as written (values are bound, and role
// statements are logged with their password replaced).
void Execute(const PgConnectionPtr& conn, const std::string& sql, const std::string& logged = {}) {
  // The logged text replaces the statement only in the sink; the server always gets sql.
  Sql(logged.empty() ? sql : logged);
  Query q(conn);
  q.SetSQL(sql);
  q.Execute();
}

struct LoginRole {
  bool exists = false;
  bool member = false;  // directly in role_verkant
};

// No row means no such role on the server; member is direct membership only, as read from
// pg_auth_members.
LoginRole ReadLoginRole(const PgConnectionPtr& conn, const std::string& login) {
  static constexpr const char* kSql =
      "SELECT EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid"
      " WHERE g.rolname = 'role_verkant' AND m.member = r.oid) AS member"
      " FROM pg_roles r WHERE r.rolname = :login";
  Sql(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.SetString("login", login);
  q.Open();
  LoginRole role;
  if (q.Data().Eof()) return role;
  role.exists = true;
  role.member = q.Data().FieldByName("member").AsBoolean();
  return role;
}

// Rolls back unless committed: every failure leaves the database as it was.
class Transaction {
 public:
  // Begins at construction. The destructor rolls back unless Commit succeeded, and swallows errors
  // because it may run while an exception unwinds. A Commit that throws leaves done_ false, so the
  // rollback is still tried.
  explicit Transaction(PgConnectionPtr conn) : conn_(std::move(conn)) { conn_->StartTransaction(); }
  ~Transaction() {
    if (!done_) try {
        conn_->Rollback();
      } catch (...) {}
  }
  void Commit() {
    conn_->Commit();
    done_ = true;
  }

 private:
  PgConnectionPtr conn_;
  bool done_ = false;
};

std::string LoginError(const std::string& login) {
  if (login.empty() || login.size() > kMaxLoginBytes) return "Логин должен занимать от 1 до 63 байт";
  // NUL is valid UTF-8, so it needs its own check.
  if (!lode::IsValidUtf8(login) || login.find('\0') != std::string::npos)
    return "Логин должен быть текстом UTF-8 без символа NUL";
  return {};
}

}  // namespace

std::shared_ptr<IVKUserInfo> ReadCurrentUser(const PgConnectionPtr& conn, bool logged) {
  // pg_has_role raises for a role that does not exist, so only existing groups are asked.
  static constexpr const char* kSql =
      "SELECT r.rolname::text AS login, r.rolsuper, r.rolcreatedb, r.rolcreaterole,"
      " has_database_privilege(current_database(), 'CONNECT') AS can_connect,"
      " EXISTS (SELECT 1 FROM pg_roles g WHERE g.rolname IN ('role_verkant', 'vk_db_owners')"
      " AND pg_has_role(current_user, g.oid, 'MEMBER')) AS member,"
      " CASE WHEN to_regclass('public.users') IS NULL THEN false"
      " ELSE has_table_privilege('public.users', 'SELECT') END AS reads_users"
      " FROM pg_roles r WHERE r.rolname = current_user";
  // logged lets a caller keep this query out of the SQL sink.
  if (logged) Sql(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  auto& d = q.Data();
  // current_user is always a role of the server, so a missing row is treated as a database error
  // and thrown.
  if (d.Eof()) throw lode::db::Error("the connected login is not among the server's roles");
  auto user = std::make_shared<TVKUserRecord>();
  user->login_ = d.FieldByName("login").AsString();
  const bool super = d.FieldByName("rolsuper").AsBoolean();
  // A superuser gets every right; otherwise, creating databases and managing users follow
  // rolcreatedb and rolcreaterole.
  user->fullRights_ = super;
  user->canCreateDb_ = super || d.FieldByName("rolcreatedb").AsBoolean();
  user->canManageUsers_ = super || d.FieldByName("rolcreaterole").AsBoolean();
  // Database rights need CONNECT on the current database and, for a non-superuser, membership
  // (direct or not) in role_verkant or vk_db_owners.
  user->dbRights_ = d.FieldByName("can_connect").AsBoolean() && (super || d.FieldByName("member").AsBoolean());
  const bool readsUsers = d.FieldByName("reads_users").AsBoolean();
  // Closed before the next query runs on the same connection.
  q.Close();

  // A login outside the system may not read users; its rights are what it has.
  if (readsUsers) {
    const Schema s = ReadSchema(conn);
    const std::string sql = UserSelect(s) + " WHERE u.username = current_user";
    if (logged) Sql(sql);
    Query u(conn);
    u.SetSQL(sql);
    u.Open();
    if (!u.Data().Eof()) {
      auto row = UserOfRow(u.Data());
      // Only the id, login and full name come from the users row; role, email and rights stay as
      // the server gives them. A login with no row keeps id 0 and its server name.
      user->id_ = row->id_;
      user->login_ = row->login_;
      user->fullName_ = row->fullName_;
    }
  }
  return user;
}

int32_t GetUsers(const PgConnectionPtr& conn, std::shared_ptr<IVKUserList>& users) {
  const Schema s = ReadSchema(conn);
  // Returns 1, leaving users untouched, when the database has no users table.
  if (!s.users) return 1;
  const std::string sql = UserSelect(s) + " ORDER BY u.userid";
  Sql(sql);
  Query q(conn);
  q.SetSQL(sql);
  q.Open();
  auto list = std::make_shared<TVKUserList>();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) list->items_.push_back(UserOfRow(d));
  users = std::move(list);
  return 0;
}

int32_t GetPGUsers(const PgConnectionPtr& conn, std::shared_ptr<IPGUserList>& logins) {
  // Lists every role that can log in, whether or not the database has a users row for it; no
  // schema check is needed because only pg_roles is read.
  static constexpr const char* kSql = "SELECT rolname::text AS login FROM pg_roles WHERE rolcanlogin ORDER BY 1";
  Sql(kSql);
  Query q(conn);
  q.SetSQL(kSql);
  q.Open();
  auto list = std::make_shared<TPGUserList>();
  for (auto& d = q.Data(); !d.Eof(); d.Next()) list->items_.push_back(d.FieldByName("login").AsString());
  logins = std::move(list);
  return 0;
}

int32_t GetUserInfo(const PgConnectionPtr& conn, const std::string& login, std::shared_ptr<IVKUserInfo>& user) {
  const Schema s = ReadSchema(conn);
  if (!s.users) return 1;
  const std::string sql = UserSelect(s) + " WHERE u.username = :login";
  Sql(sql);
  Query q(conn);
  q.SetSQL(sql);
  q.SetString("login", login);
  q.Open();
  // A missing table and a missing row both return 1 and leave user untouched.
  if (q.Data().Eof()) return 1;
  user = UserOfRow(q.Data());
  return 0;
}

int32_t GetRoles(const PgConnectionPtr& conn, std::shared_ptr<IVKRoleList>& roles) {
  auto list = std::make_shared<TVKRoleList>();
  // Without a rolesuser table the list is empty and 0 is returned, unlike GetUsers, which reports
  // 1.
  if (ReadSchema(conn).roles) {
    static constexpr const char* kSql = "SELECT id, name FROM public.rolesuser ORDER BY id";
    Sql(kSql);
    Query q(conn);
    q.SetSQL(kSql);
    q.Open();
    for (auto& d = q.Data(); !d.Eof(); d.Next())
      list->items_.push_back(std::make_shared<TVKRoleInfo>(std::stoll(std::string(d.FieldByName("id").Text())),
                                                           d.FieldByName("name").AsString()));
  }
  roles = std::move(list);
  return 0;
}

std::shared_ptr<IVKUserInfoEdit> NewUserRecord() { return std::make_shared<TVKUserRecord>()->AsEdit(); }

int32_t SaveUser(const PgConnectionPtr& conn, const std::shared_ptr<IVKUserInfo>& info, std::string& domainData,
                 std::string& error) {
  // Only records made in this file carry the password and project fields this function reads, so
  // any other implementation of the interface is refused.
  auto* user = dynamic_cast<TVKUserRecord*>(info.get());
  if (!user) {
    error = "Запись пользователя создана не этой библиотекой";
    return 1;
  }
  // LoginError returns "" for a valid login, so the assignment doubles as the test.
  if (error = LoginError(user->login_); !error.empty()) return 1;
  const Schema s = ReadSchema(conn);
  if (!s.users) {
    error = "В базе данных нет таблицы users";
    return 1;
  }
  const std::string& login = user->login_;
  // Started before the role is read, so the role statements and every table write commit together
  // or not at all. PostgreSQL role statements are transactional, and any throw below rolls all of
  // them back.
  Transaction tx(conn);
  const LoginRole role = ReadLoginRole(conn, login);
  std::string verifier;
  // An empty password leaves an existing role's password as it was and creates a new role without
  // one. Otherwise, only the verifier built from the password and login reaches the statement.
  if (!user->password_.empty()) verifier = conn->EncryptPassword(user->password_, login);
  if (!role.exists) {
    std::string sql = "CREATE ROLE " + Ident(login) + " LOGIN IN ROLE role_verkant";
    // The server gets the verifier as a literal, while the sink gets :verifier in its place.
    Execute(conn, verifier.empty() ? sql : sql + " PASSWORD " + VerifierLiteral(verifier),
            verifier.empty() ? sql : sql + " PASSWORD :verifier");
  } else {
    if (!verifier.empty())
      Execute(conn, "ALTER ROLE " + Ident(login) + " PASSWORD " + VerifierLiteral(verifier),
              "ALTER ROLE " + Ident(login) + " PASSWORD :verifier");
    // Granted only when the login is not a direct member, so a login that is in role_verkant only
    // through another role gets a direct grant as well.
    if (!role.member) Execute(conn, "GRANT role_verkant TO " + Ident(login));
  }

  // The users row, keyed by the login.
  const bool withRole = s.roleColumn && user->roleId_ > 0;
  // A roleId_ of 0 leaves role_id out, so an insert takes the column's default and an update keeps
  // the stored role. ON CONFLICT (username) needs a unique index or constraint on username, and
  // the update touches only the listed columns.
  std::string columns = "username, fullname", values = ":login, :fullname", updates = "fullname = EXCLUDED.fullname";
  if (withRole) {
    columns += ", role_id";
    // The bigint goes through text and a cast, since SetInt32 could not hold it.
    values += ", CAST(:role AS bigint)";
    updates += ", role_id = EXCLUDED.role_id";
  }
  if (s.emailColumn) {
    columns += ", email";
    values += ", :email";
    updates += ", email = EXCLUDED.email";
  }
  const std::string upsert = "INSERT INTO public.users (" + columns + ") VALUES (" + values +
                             ") ON CONFLICT (username) DO UPDATE SET " + updates + " RETURNING userid";
  Sql(upsert);
  Query q(conn);
  q.SetSQL(upsert);
  q.SetString("login", login);
  q.SetString("fullname", user->fullName_);
  if (withRole) q.SetString("role", std::to_string(user->roleId_));
  if (s.emailColumn) q.SetString("email", user->email_);
  q.Open();
  // RETURNING gives the userid for both a new row and an updated one.
  const int32_t id = q.Data().FieldByName("userid").AsInteger();
  q.Close();

  if (s.userproj) {
    static constexpr const char* kAccess =
        "INSERT INTO public.userproj (id_user, id_proj, rsmode) VALUES (:user, CAST(:project AS bigint), :mode)"
        " ON CONFLICT (id_user, id_proj) DO UPDATE SET rsmode = EXCLUDED.rsmode";
    // Only projects set through SetProjectAccess are written, as rsmode 1 or 0; rows for other
    // projects stay as they are.
    for (const auto& [project, allowed] : user->projects_) {
      Sql(kAccess);
      Query a(conn);
      a.SetSQL(kAccess);
      a.SetInt32("user", id);
      a.SetString("project", std::to_string(project));
      a.SetInt32("mode", allowed ? 1 : 0);
      a.Execute();
    }
  }
  if (s.adMap) {
    static constexpr const char* kUnmap = "DELETE FROM public.activedirectory_map WHERE userid = :user";
    static constexpr const char* kMap =
        "INSERT INTO public.activedirectory_map (samaccountname, userid) VALUES (:account, :user)";
    // The mapping is replaced, not merged: every row of the user is deleted and at most one is
    // inserted, so an empty account name leaves the user unmapped.
    Sql(kUnmap);
    Query d(conn);
    d.SetSQL(kUnmap);
    d.SetInt32("user", id);
    d.Execute();
    if (!user->samAccount_.empty()) {
      Sql(kMap);
      Query m(conn);
      m.SetSQL(kMap);
      m.SetString("account", user->samAccount_);
      m.SetInt32("user", id);
      m.Execute();
    }
  }
  // Empty domain data leaves any stored row as it is.
  if (s.adData && !domainData.empty()) {
    static constexpr const char* kData =
        "INSERT INTO public.activedirectory_data (userid, data) VALUES (:user, :data)"
        " ON CONFLICT (userid) DO UPDATE SET data = EXCLUDED.data, updated = now()";
    Sql(kData);
    Query m(conn);
    m.SetSQL(kData);
    m.SetInt32("user", id);
    m.SetString("data", domainData);
    m.Execute();
  }
  // After the commit, the id is kept and the password wiped, so a second SaveUser of the same
  // record does not set the password again; domainData is cleared as consumed.
  tx.Commit();
  user->id_ = id;
  lode::Wipe(user->password_);
  domainData.clear();
  Info(Format("Пользователь %s сохранён", login));
  return 0;
}

int32_t StoreDomainData(const PgConnectionPtr& conn, const std::string& login, const std::string& json,
                        std::string& error) {
  // Checked before anything touches the database; malformed text parses to a discarded value,
  // which is not an object.
  if (!nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false).is_object()) {
    error = Format("Данные каталога пользователя %s не являются объектом JSON", login);
    return 1;
  }
  const Schema s = ReadSchema(conn);
  // Missing tables count as success, with nothing stored.
  if (!s.users || !s.adData) return 0;
  // The exact login of the database's row: the directory's spelling of it may differ.
  static constexpr const char* kData =
      "INSERT INTO public.activedirectory_data (userid, data)"
      " SELECT userid, :data FROM public.users WHERE username = :login"
      " ON CONFLICT (userid) DO UPDATE SET data = EXCLUDED.data, updated = now()";
  Transaction tx(conn);
  Sql(kData);
  Query q(conn);
  q.SetSQL(kData);
  q.SetString("data", json);
  q.SetString("login", login);
  // INSERT ... SELECT inserts no row when no users row has the login. Returning then skips Commit,
  // and the Transaction's destructor rolls back.
  if (q.Execute() == 0) {
    error = Format("Логин %s не является пользователем этой базы данных", login);
    return 1;
  }
  tx.Commit();
  return 0;
}

int32_t RemoveUser(const PgConnectionPtr& conn, const std::string& login, const std::string& server,
                   std::string& error) {
  // Both are checked because SET ROLE makes current_user differ from session_user; removing either
  // login is refused.
  Query who(conn);
  who.SetSQL("SELECT session_user::text AS s, current_user::text AS c");
  who.Open();
  if (who.Data().FieldByName("s").AsString() == login || who.Data().FieldByName("c").AsString() == login) {
    error = Format("Логин %s — логин этого подключения: его нельзя исключить", login);
    return 1;
  }
  who.Close();
  if (!ReadSchema(conn).users) {
    error = "В базе данных нет таблицы users";
    return 1;
  }
  // The row deletion and the REVOKE share one transaction, so a refusal below undoes both.
  Transaction tx(conn);
  static constexpr const char* kDelete = "DELETE FROM public.users WHERE username = :login";
  Sql(kDelete);
  Query del(conn);
  del.SetSQL(kDelete);
  del.SetString("login", login);
  if (del.Execute() == 0) {
    error = Format("Логин %s не является пользователем этой базы данных", login);
    return 1;
  }
  // With no such login on the server, only the users row is deleted, and that deletion is
  // committed.
  if (!ReadLoginRole(conn, login).exists) {
    tx.Commit();
    Info(Format("Пользователь %s удалён из базы данных; такого логина на сервере нет", login));
    return 0;
  }
  // REVOKE removes only direct membership, so the privilege check below decides whether the login
  // is really shut out.
  Execute(conn, "REVOKE role_verkant FROM " + Ident(login));
  // A login that still reads versioninfo still logs in: such a removal is not one.
  static constexpr const char* kStillIn =
      "SELECT has_table_privilege(:login, 'public.versioninfo', 'SELECT') AS still_in";
  Sql(kStillIn);
  Query check(conn);
  check.SetSQL(kStillIn);
  check.SetString("login", login);
  check.Open();
  // Returning before Commit rolls back both the REVOKE and the deletion, which is why the message
  // says nothing was changed.
  if (check.Data().FieldByName("still_in").AsBoolean()) {
    error = Format(
        "Логин %s по-прежнему читает versioninfo (суперпользователь или член другой роли с этим правом): вход "
        "через сервер не закрыть исключением из role_verkant, ничего не изменено",
        login);
    return 1;
  }
  check.Close();
  tx.Commit();
  Info(Format("Логин %s исключён из роли role_verkant: вход в систему через сервер закрыт во всех базах %s", login,
              server));
  return 0;
}

}  // namespace wardlock::detail
