#include "vkadmin/project_access.h"

#include <stdexcept>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_module.h"

namespace vkadmin {
namespace {

using lode::db::Query;

std::shared_ptr<lode::db::PgConnection> Open(const TConnectParams& entry) {
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult r = TdataMForm::ConnectDB(entry, connection);
  if (!r.DoneSuccess) throw lode::db::Error(r.EMessage);
  return connection;
}

void DeleteRows(const std::shared_ptr<lode::db::PgConnection>& connection, int32_t userId) {
  Query q(connection);
  q.SetSQL("DELETE FROM public.userproj  WHERE id_user=:AIDUSER");
  q.SetInt32("AIDUSER", userId);
  q.Execute();
}

}  // namespace

TConResult GetVKProjects(const TConnectParams& fConParams, PProjectList a, int32_t UserID) {
  TConResult r;
  std::shared_ptr<lode::db::PgConnection> connection;
  r = TdataMForm::ConnectDB(fConParams, connection);
  if (!r.DoneSuccess) return r;
  try {
    Query q(connection);
    if (UserID == -1) {
      q.SetSQL("SELECT idproject, prname, prouser FROM public.projects;");
    } else {
      q.SetSQL(
          "select p.idproject, p.prname, s.* from projects p  left join (select up.rsmode, up.id_user, up.id_proj, "
          "u.username  from userproj up join users u ON up.id_user = u.userid  where u.userid = :AIDUser) s on "
          "s.id_proj = p.idproject  ORDER BY s.id_proj;");
      q.SetInt32("AIDUser", UserID);
    }
    q.Open();
    auto& d = q.Data();
    TProjectList list;
    for (; !d.Eof(); d.Next()) {
      TProject p;
      p.AInd = std::stoll(std::string(d.FieldByName("idproject").Text()));
      p.APrName = d.FieldByName("prname").AsString();
      if (UserID == -1) {
        auto& owner = d.FieldByName("prouser");
        p.APrUser = owner.IsNull() ? 0 : owner.AsInteger();
      } else if (!d.FieldByName("id_user").IsNull()) {
        p.APrUser = d.FieldByName("id_user").AsInteger();
        p.APrUserMode = d.FieldByName("rsmode").AsInteger();
      }
      list.push_back(std::move(p));
    }
    if (a) *a = std::move(list);
    r.DoneSuccess = true;
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
  }
  connection->Close();
  return r;
}

void DelVKProjects(const wardlock::IVKUserInfo& AUser, const TConnectParams& fConParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  if (!TdataMForm::ConnectDB(fConParams, connection).DoneSuccess) return;
  DeleteRows(connection, AUser.GetID());
  connection->Commit();
  connection->Close();
}

void SetVKProjects(const wardlock::IVKUserInfo& AUser, const std::string& dbName, const TConnectParams& fConParams,
                   const TGridArray& aGridArray) {
  if (!fConParams.DB) return;
  auto connection = Open(fConParams);
  try {
    connection->StartTransaction();
    DeleteRows(connection, AUser.GetID());
    const size_t rows = aGridArray.empty() ? 0 : aGridArray[0].size();
    auto cell = [&](size_t column, size_t row) -> std::string {
      return column < aGridArray.size() && row < aGridArray[column].size() ? aGridArray[column][row] : std::string();
    };
    for (size_t r = 0; r < rows; ++r) {
      if (cell(2, r) != dbName) continue;
      Query q(connection);
      q.SetSQL(
          "INSERT INTO public.userproj (rsmode, id_user, id_proj) VALUES(:ARS, :AIDUSER, CAST(:AIDPROJ AS bigint))");
      q.SetInt32("ARS", cell(4, r) == "True" ? 1 : 0);
      q.SetInt32("AIDUSER", AUser.GetID());
      q.SetString("AIDPROJ", std::to_string(std::stoll(cell(1, r))));
      q.Execute();
    }
    connection->Commit();
  } catch (...) {
    try {
      connection->Rollback();
    } catch (...) {}
    connection->Close();
    throw;
  }
  connection->Close();
}

}  // namespace vkadmin
