#include "core/session/geodb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "core/filter/geo_filter.h"
#include "core/sql/connector_base.h"
#include "core/sql/lock_watch.h"
#include "core/sql/postgresql.h"
#include "core/sql/statement_scope.h"
#include "lode/db/pg_connection.h"

namespace lode::engine {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using Clock = std::chrono::steady_clock;

// A connect ends within the connection's own timeout, the schema version read included: a
// lock another session holds on VERSIONINFO would keep the read, and the host's login, waiting
// for as long as it is held.
constexpr std::chrono::seconds kConnectBound{kPgConnectTimeoutSeconds};

template <class T>
void ClearOut(T** out) {
  if (out) *out = nullptr;
}

// Ends the statement or the connect under way on connection, from any thread, and every later
// one (PostgreSQL).
void Interrupt(lode::db::Connection* connection) {
  if (auto* pg = dynamic_cast<lode::db::PgConnection*>(connection)) pg->Interrupt();
}

bool Interrupted(lode::db::Connection* connection) {
  const auto* pg = dynamic_cast<lode::db::PgConnection*>(connection);
  return pg && pg->Interrupted();
}

// The SQLSTATE of a statement cancelled, by its statement_timeout among others.
constexpr char kQueryCanceled[] = "57014";

// How long past its deadline a bounded read may wait for a server that does not answer at all.
constexpr std::chrono::seconds kSilentServerGrace{1};

// A statement's bound that holds when the server no longer answers: its statement_timeout is
// the server's own, and a server gone silent (stopped, cut off) would keep the read waiting
// until TCP gives up. Past the deadline and a grace, the connection is interrupted.
class SilentServerGuard {
 public:
  SilentServerGuard(std::shared_ptr<lode::db::Connection> connection, Clock::time_point deadline)
      : thread_([this, connection = std::move(connection), until = deadline + kSilentServerGrace] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_until(lock, until, [this] { return done_; })) return;
          fired_ = true;
          lock.unlock();
          Interrupt(connection.get());
        }) {}
  ~SilentServerGuard() { End(); }
  SilentServerGuard(const SilentServerGuard&) = delete;
  SilentServerGuard& operator=(const SilentServerGuard&) = delete;

  // Ends the guard once the statement has ended: whether it interrupted the connection.
  bool End() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false, fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

ComPtr<IGeoConnectDB> NewSession() { return ComPtr<IGeoConnectDB>::Adopt(new TgeoDB()); }

TgeoDB::TgeoDB() = default;

TgeoDB::~TgeoDB() {
  try {
    DisconnectLocked();
  } catch (...) {
    // Nothing may escape a release.
  }
}

void TgeoDB::TakeLastError(LbStr* text) {
  Lock lock(mutex_);
  TGeoCommonInterface::TakeLastError(text);
}

void TgeoDB::ReportException(std::string_view where, std::string_view message) {
  Lock lock(mutex_);
  TGeoCommonInterface::ReportException(where, message);
}

bool TgeoDB::CheckConnected(std::string_view method) {
  if (connected_) return true;
  const std::string text = Format("TgeoDB.%s. Not connected to database. S_FALSE", {method});
  LogInfo(text);
  SetLastError(text);
  return false;
}

// --- connecting -----------------------------------------------------------------------------

HRESULT TgeoDB::ConnectDB(uint8_t dbType, const char16_t* userName, const char16_t* password, const char16_t* server,
                          const char16_t* database, LbStr* msg) {
  ClearOut(msg);
  const Clock::time_point deadline = Clock::now() + kConnectBound;
  return GuardHr(this, "TgeoDB.ConnectDB", [&] {
    // Counted in before the wait for the lock: a Disconnect on another thread (a host that
    // stops) from here on ends this connect, however far it has come.
    const uint64_t connect = BeginConnect();
    Lock lock(mutex_);
    connected_ = false;
    user_ = UserInfo{};
    user_.userName = View(userName);
    SetSchemaPrefix(u"");
    DisconnectLocked();
    if (ConnectEnded(connect)) {
      const std::string text = "[ConnectDB.Except] TgeoDB.ConnectDB. A Disconnect ended the connect. E_EXCEPT";
      SetOutUtf8(msg, text);
      SetLastError(text);
      LogInfo(text);
      return E_EXCEPT;
    }

    IQueryBuilder* raw = nullptr;
    HRESULT r = CreateConnector(dbType, &raw);
    if (r != S_OK) {
      SetOutUtf8(msg, "Error CreateConnector FB");
      SetLastError("Error CreateConnector FB");
      return r;
    }
    connector_ = ComPtr<IQueryBuilder>::Adopt(raw);
    connector_->SetConnectOption(connectOption_);
    std::u16string dialectMsg;
    {
      // The connection is live from its making, so that a Disconnect ends the connection
      // being made and the read below. The hook goes with the dialect's connect: the
      // connector may outlive the session.
      TConnectorBASE& dialect = TConnectorBASE::Of(connector_.get());
      dialect.OnAttach([this, connect](const auto& connection) { AttachLive(connection, connect); });
      struct Unhook {
        TConnectorBASE& dialect;
        ~Unhook() { dialect.OnAttach(nullptr); }
      } unhook{dialect};
      r = connector_->ConnectDB(View(userName), View(password), View(server), View(database), dialectMsg);
    }
    if (r != S_OK) {
      SetOut(msg, dialectMsg);
      if (r == E_BUSY) SetLastError(std::u16string_view(dialectMsg));  // as the version read's E_BUSY
      return r;
    }

    std::string text;
    try {
      int32_t version = 0;
      std::u16string typeName;
      r = VersionOf(version, typeName, deadline);
      if (r == E_BUSY) {
        text = Format(
            "TgeoDB.ConnectDB. The schema version was not read within %d s: the database kept the read waiting "
            "(another session may hold a lock on VERSIONINFO). E_BUSY",
            {kPgConnectTimeoutSeconds});
        SetLastError(text);
        LogError(text);
      } else {
        text = Format("TgeoDB.ConnectDB. Version:%d Type:%s", {version, typeName});
        LogInfo(text);
      }
    } catch (const std::exception& e) {
      r = E_EXCEPT;
      text = Format("%s %s", {"[ConnectDB.Except]", e.what()});
      SetLastError(text);
      LogExcept("TgeoDB.ConnectDB: " + text);
    }
    SetOutUtf8(msg, text);
    connected_ = r == S_OK;
    return r;
  });
}

HRESULT TgeoDB::VersionOf(int32_t& version, std::u16string& typeName, std::optional<Clock::time_point> deadline) {
  switch (connector_->GetDBType()) {
    case kDBTypePostgreSQL: typeName = u"PostgresSQL"; break;
    case kDBTypeODBC:
      version = 0;
      typeName = u"ODBC";
      return S_OK;
    default: typeName = u"???"; break;
  }
  version = -9999;
  // One row per applied version: the schema's version is the highest. On a clone: the
  // session's connection stays open for what follows.
  StatementScope q = StatementScope::OnClone(connector_.get());
  if (deadline) {
    // The bound is set in the string's own implicit transaction: it ends with the read and
    // stays on none of the session's later statements.
    const int64_t left =
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 1);
    q->SetSelectFields(Utf16("SET LOCAL statement_timeout = " + std::to_string(left) +
                             "; SELECT MAX(VERS) AS VERS FROM public.VERSIONINFO"));
    q->PrepareFields();
  } else {
    q->SetSelectFields(u"MAX(VERS) AS VERS");
    q->SetTable(u"VERSIONINFO");
    q->PrepareSelect();
  }
  const LockWatch watch(q.get());
  std::optional<SilentServerGuard> silent;
  if (const auto& connection = TConnectorBASE::Of(q.get()).DbConnection(); deadline && connection)
    silent.emplace(connection, std::max(*deadline, Clock::now()));  // as the statement_timeout
  const HRESULT opened = q->Open();
  // The guard cut a server that did not answer: the connection is done with, whatever the read
  // got meanwhile.
  if (silent && silent->End()) return E_BUSY;
  if (opened != S_OK) {
    // Cancelled by its bound, which ends no sooner than the deadline. A cancel by someone
    // else, a Disconnect's interrupt (told as cancelled too) and every other failure (a
    // connection lost at the deadline, say) are what they are.
    if (deadline && watch.FailedWith(kQueryCanceled) && Clock::now() >= *deadline &&
        !Interrupted(TConnectorBASE::Of(q.get()).DbConnection().get()))
      return E_BUSY;
    throw lode::db::Error(Utf8(q->GetLastError()));
  }
  version = q->FieldByNameA("VERS").AsInteger();
  return version == kSchemaVersion ? S_OK : S_FALSE;
}

HRESULT TgeoDB::GetVersion(int32_t* version, LbStr* dbTypeName) {
  ClearOut(dbTypeName);
  if (version) *version = -9999;
  return GuardHr(this, "TgeoDB.GetVersion", [&] {
    Lock lock(mutex_);
    if (!connector_) {
      CheckConnected("GetVersion");
      return S_FALSE;
    }
    int32_t v = -9999;
    std::u16string name;
    const HRESULT r = VersionOf(v, name);
    if (version) *version = v;
    SetOut(dbTypeName, name);
    return r;
  });
}

void TgeoDB::DisconnectLocked() {
  SetLive(nullptr);
  connected_ = false;
  // Let go of first: a close that throws leaves no connector behind.
  if (const ComPtr<IQueryBuilder> connector = std::move(connector_)) connector->Close();
}

void TgeoDB::SetLive(std::shared_ptr<lode::db::Connection> connection) {
  std::lock_guard lock(liveMutex_);
  live_ = std::move(connection);
}

uint64_t TgeoDB::BeginConnect() {
  std::lock_guard lock(liveMutex_);
  return ++connectsBegun_;
}

bool TgeoDB::ConnectEnded(uint64_t connect) {
  std::lock_guard lock(liveMutex_);
  return connect <= connectsEnded_;
}

void TgeoDB::AttachLive(const std::shared_ptr<lode::db::Connection>& connection, uint64_t connect) {
  bool ended = false;
  {
    std::lock_guard lock(liveMutex_);
    live_ = connection;
    ended = connect <= connectsEnded_;
  }
  // The Disconnect came while the connection was not there to interrupt.
  if (ended) Interrupt(connection.get());
}

HRESULT TgeoDB::Disconnect() {
  // Work of the session under way on another thread ends at once: a connect, wherever it
  // is (one that waits for the lock below stops once it has it, one whose connection is not
  // made yet as soon as it is), and a statement (a refresh waiting for its column in the
  // database, however long another session holds it), cancelled in the database. What holds
  // the lock would keep the close below waiting as long.
  std::shared_ptr<lode::db::Connection> live;
  {
    std::lock_guard lock(liveMutex_);
    connectsEnded_ = connectsBegun_;
    live = live_;
  }
  Interrupt(live.get());
  Lock lock(mutex_);
  GuardVoid(this, "TgeoDB.Disconnect", [&] { DisconnectLocked(); });
  return S_OK;
}

// --- user -----------------------------------------------------------------------------------

HRESULT TgeoDB::GetUserInfo(IGeoUserInfo** info) {
  ClearOut(info);
  return GuardHr(this, "TgeoDB.GetUserInfo", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("GetUserInfo")) return S_FALSE;
    if (!user_.loaded) {
      StatementScope q = StatementScope::OnClone(connector_.get());
      q->SetTable(u"USERS");
      q->SetWhereA("USERNAME=:USERNAME");
      q->PrepareSelect();
      q->ParamByNameW("USERNAME", user_.userName);
      if (q->Open() == S_OK && q->RecordCount() == 1) {
        q->First();
        user_.userId = q->FieldByNameA("USERID").AsInteger();
        user_.fullName = q->FieldByNameA("FULLNAME").AsWString();
      }
      user_.loaded = true;  // a user without a row is not looked up again until ConnectDB
    }
    if (info) {
      *info = static_cast<IGeoUserInfo*>(this);
      AddRef();
    }
    return S_OK;
  });
}

int32_t TgeoDB::GetUserID() {
  Lock lock(mutex_);
  return user_.userId;
}

void TgeoDB::GetUserName(LbStr* name) {
  ClearOut(name);
  GuardVoid(this, "TgeoDB.GetUserName", [&] {
    Lock lock(mutex_);
    SetOut(name, user_.userName);
  });
}

void TgeoDB::GetFullName(LbStr* name) {
  ClearOut(name);
  GuardVoid(this, "TgeoDB.GetFullName", [&] {
    Lock lock(mutex_);
    SetOut(name, user_.fullName);
  });
}

// --- projects -------------------------------------------------------------------------------

ComPtr<IQueryBuilder> TgeoDB::ObjectConnector() {
  // Objects get a clone: it shares the connection and its transactions, and no Close an
  // object makes ends the session's connection.
  ComPtr<IQueryBuilder> clone;
  connector_->Clone(clone.out());
  if (!clone) throw lode::db::Error("TgeoDB: the connector cannot be cloned");
  return clone;
}

HRESULT TgeoDB::ProjectList(std::string_view method, int32_t mode, IGeoProjects** projects) {
  Lock lock(mutex_);
  if (!CheckConnected(method)) return S_FALSE;
  const HRESULT r = CreateProjectList(projects, ObjectConnector().get(), mode);
  if (r != S_OK) {
    const std::string text = Format("TgeoDB.%s. The project list cannot be read. %s", {method, ResultCodeName(r)});
    LogError(text);
    SetLastError(text);
  }
  return r;
}

HRESULT TgeoDB::GetProjects(IGeoProjects** projects) {
  ClearOut(projects);
  return GuardHr(this, "TgeoDB.GetProjects", [&] { return ProjectList("GetProjects", ggProjects, projects); });
}

HRESULT TgeoDB::GetTechProjects(IGeoProjects** projects) {
  ClearOut(projects);
  return GuardHr(this, "TgeoDB.GetTechProjects",
                 [&] { return ProjectList("GetTechProjects", ggTechProjects, projects); });
}

HRESULT TgeoDB::ProjectByID(IQueryBuilder* connector, const GUID& id, IGeoProject** project) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(u"GEOPROJECTS");
  q->SetWhereA("GP_ID=:GP_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GP_ID", id);
  if (q.OpenPrepared() != S_OK || q->RecordCount() != 1) return S_FALSE;
  q->First();
  GUID found = lode::kNullGuid;
  catalogue::FieldAsGUID(q->FieldByNameA("GP_ID"), found);
  CreateProject(project, connector, nullptr, found, ggProject, q->FieldByNameA("GP_NAME").AsWString());
  return S_OK;
}

HRESULT TgeoDB::GetProjectByID(const GUID& id, IGeoProject** project) {
  ClearOut(project);
  return GuardHr(this, "TgeoDB.GetProjectByID", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("GetProjectByID")) return S_FALSE;
    return ProjectByID(ObjectConnector().get(), id, project);
  });
}

HRESULT TgeoDB::GetTechProjectByID(const GUID& id, IGeoProject** project) {
  ClearOut(project);
  return GuardHr(this, "TgeoDB.GetTechProjectByID", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("GetTechProjectByID")) return S_FALSE;
    const ComPtr<IQueryBuilder> connector = ObjectConnector();
    StatementScope q = StatementScope::OnClone(connector.get());
    q->SetTable(u"PROJECTS");
    q->SetWhereA("idproject=:idproject");
    q->PrepareSelect();
    q->ParamByNameInt("idproject", GUIDToInt(id));
    if (q.OpenPrepared() != S_OK || q->RecordCount() != 1) return S_FALSE;
    q->First();
    const GUID found = IntToGUID(static_cast<int32_t>(q->FieldByNameA("idproject").AsInteger()));
    CreateProject(project, connector.get(), nullptr, found, ggTechProject, q->FieldByNameA("prname").AsWString());
    return S_OK;
  });
}

HRESULT TgeoDB::NewProject(const char16_t* name, IGeoProjectEditor** project) {
  ClearOut(project);
  return GuardHr(this, "TgeoDB.NewProject", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("NewProject")) return S_FALSE;
    const ComPtr<IQueryBuilder> connector = ObjectConnector();
    if (catalogue::ProjectNameExists(connector.get(), View(name))) return E_DUPLICATE_NAME;

    const GUID id = lode::NewGuid();
    HRESULT r;
    {
      // GP_POSITION stays NULL and GP_UPDATE gets the schema's default, the time of creation.
      StatementScope q(connector.get());
      q->SetTable(u"GEOPROJECTS");
      q->SetInsertFields(u"GP_ID,GP_NAME");
      q->SetValues(u":GP_ID,:GP_NAME");
      q->PrepareInsert();
      q->ParamByNameGuid("GP_ID", id);
      q->ParamByNameW("GP_NAME", View(name));
      r = q.Commit();
    }
    if (r != S_OK) {
      const std::string text = Format("TgeoDB.NewProject: project %s was not created: %s. %s",
                                      {View(name), connector->GetLastError(), ResultCodeName(r)});
      LogError(text);
      SetLastError(text);
      return r;
    }

    ComPtr<IGeoProject> created;
    CreateProject(created.out(), connector.get(), nullptr, id, ggProject, View(name));
    const ComPtr<IGeoProjectEditor> editor = created.As<IGeoProjectEditor>();
    ComPtr<IGeoParams> params;
    if (editor && editor->GetParams(params.out()) == S_OK) params->SetInteger(lode::BStr(u"inclinangle").get(), 1);
    lode::BStr msg;
    const HRESULT written = editor ? editor->WriteDB(msg.out()) : E_NOINTERFACE;
    if (!msg.str().empty() || written != S_OK) {
      std::u16string text = msg.str();
      if (text.empty() && editor) {
        lode::BStr error;
        editor->GetLastError(error.out());
        text = error.str();
      }
      LogError(Format("TgeoDB.NewProject: %s", {text}));
    }
    editor.CopyTo(project);
    return S_OK;
  });
}

// --- tables ---------------------------------------------------------------------------------

HRESULT TgeoDB::GetTableByID(const GUID& id, IGeoTable** table) {
  ClearOut(table);
  return GuardHr(this, "TgeoDB.GetTableByID", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("GetTableByID")) return S_FALSE;
    return TableWithOwners(ObjectConnector().get(), id, table);
  });
}

HRESULT TgeoDB::TableWithOwners(IQueryBuilder* connector, const GUID& id, IGeoTable** table) {
  // The table first, then each parent; one row past the deepest chain allowed shows a chain
  // that loops or runs too deep.
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(Utf16(
      "WITH RECURSIVE chain AS (SELECT t.*, 0 AS depth FROM public.GEOTABLES t WHERE t.GT_ID=:ID UNION ALL "
      "SELECT p.*, chain.depth + 1 FROM public.GEOTABLES p JOIN chain ON p.GT_ID=chain.GT_PID WHERE chain.depth < " +
      std::to_string(kMaxTableDepth) +
      ") SELECT chain.*, GP_ID, GP_NAME FROM chain LEFT JOIN public.GEOPROJECTS ON GP_ID=chain.GT_PROJECTID "
      "ORDER BY depth"));
  q->PrepareFields();
  q->ParamByNameGuid("ID", id);
  if (q.OpenPrepared() != S_OK) return S_FALSE;
  const auto damaged = [&](const GUID& at) {
    const std::string text =
        Format("TgeoDB.GetTableByID. The parent tables of %s form a loop or a chain deeper than %d. S_FALSE",
               {GuidToBraced(at), static_cast<int>(kMaxTableDepth)});
    LogError(text);
    SetLastError(text);
    return S_FALSE;
  };
  lode::db::Dataset& rows = q->Fields();
  std::vector<catalogue::TTableData> chain;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    catalogue::TTableData data;
    catalogue::FieldAsGUID(q->FieldByNameA("GT_ID"), data.ID);
    const bool seen = std::any_of(chain.begin(), chain.end(), [&](const auto& row) { return row.ID == data.ID; });
    if (seen || chain.size() >= kMaxTableDepth) return damaged(data.ID);
    catalogue::FieldAsGUID(q->FieldByNameA("GT_PROJECTID"), data.ProjectID);
    catalogue::FieldAsGUID(q->FieldByNameA("GT_PID"), data.PID);
    data.Name = q->FieldByNameA("GT_NAME").AsWString();
    data.Group = catalogue::FieldAsInteger(q->FieldByNameA("GT_TYPE"));
    data.DBName = q->FieldByNameA("GT_TABLE").AsWString();
    const bool top = data.PID == lode::kNullGuid;
    chain.push_back(std::move(data));
    if (!top) continue;
    // The top-level table's project owns the chain.
    if (q->FieldByNameA("GP_ID").IsNull()) return S_FALSE;
    GUID projectId = lode::kNullGuid;
    catalogue::FieldAsGUID(q->FieldByNameA("GP_ID"), projectId);
    ComPtr<IGeoProject> project;
    CreateProject(project.out(), connector, nullptr, projectId, ggProject, q->FieldByNameA("GP_NAME").AsWString());
    ComPtr<IGeoInterface> owner(project.get());
    ComPtr<IGeoTable> made;
    for (auto row = chain.rbegin(); row != chain.rend(); ++row) {
      row->Owner = owner;
      CreateTableObject(made.out(), connector, *row);
      if (!made) return S_FALSE;
      owner = ComPtr<IGeoInterface>(made.get());
    }
    made.CopyTo(table);
    return S_OK;
  }
  // A chain as deep as allowed still asks for one more parent.
  if (chain.size() >= kMaxTableDepth && chain.back().PID != lode::kNullGuid) return damaged(chain.back().PID);
  // No row, or a parent row that is missing.
  return S_FALSE;
}

HRESULT TgeoDB::TableByID(IQueryBuilder* connector, const GUID& id, IGeoTable** table, std::vector<GUID>& chain) {
  // A damaged catalogue may make a table its own ancestor: stop instead of recursing.
  if (std::find(chain.begin(), chain.end(), id) != chain.end() || chain.size() >= kMaxTableDepth) {
    const std::string text =
        Format("TgeoDB.GetTableByID. The parent tables of %s form a loop or a chain deeper than %d. S_FALSE",
               {GuidToBraced(id), static_cast<int>(kMaxTableDepth)});
    LogError(text);
    SetLastError(text);
    return S_FALSE;
  }
  chain.push_back(id);
  catalogue::TTableData data;
  if (!catalogue::ReadTableData(connector, id, data)) return S_FALSE;
  return TableFromData(connector, data, table, chain);
}

HRESULT TgeoDB::TableFromData(IQueryBuilder* connector, catalogue::TTableData& data, IGeoTable** table,
                              std::vector<GUID>& chain) {
  HRESULT r;
  if (data.PID == lode::kNullGuid) {
    ComPtr<IGeoProject> project;
    r = ProjectByID(connector, data.ProjectID, project.out());
    data.Owner = project;
  } else {
    ComPtr<IGeoTable> parent;
    r = TableByID(connector, data.PID, parent.out(), chain);
    data.Owner = parent;
  }
  if (r != S_OK) return S_FALSE;
  ComPtr<IGeoTable> made;
  CreateTableObject(made.out(), connector, data);
  if (!made) return S_FALSE;
  made.CopyTo(table);
  return S_OK;
}

HRESULT TgeoDB::GetTableByName(const char16_t* name, IGeoTable** table) {
  ClearOut(table);
  return GuardHr(this, "TgeoDB.GetTableByName", [&] {
    Lock lock(mutex_);
    if (!CheckConnected("GetTableByName")) return S_FALSE;
    if (connector_->GetDBType() == kDBTypeODBC) return ODBCTableByName(name, table);

    const ComPtr<IQueryBuilder> connector = ObjectConnector();
    catalogue::TTableData data;
    if (!catalogue::ReadTableDataByName(connector.get(), View(name), data)) return E_EMPTY_LIST;
    std::vector<GUID> chain{data.ID};
    return TableFromData(connector.get(), data, table, chain);
  });
}

HRESULT TgeoDB::ODBCTableByName(const char16_t* name, IGeoTable** table) {
  ComPtr<IGeoODBC> list;
  if (GetODBCList(list.out()) != S_OK) {
    const std::string text = "TgeoDB.GetODBCTableByName. Unable to get IGeoODBC. S_FALSE";
    LogInfo(text);
    SetLastError(text);
    return S_FALSE;
  }
  ClearOut(table);
  ComPtr<IGeoTableODBC> found;
  if (const HRESULT r = list->FindByName(name, found.out()); r != S_OK || !found) return r != S_OK ? r : E_EMPTY_LIST;
  return found->QueryInterface(IGeoTable::kIid, reinterpret_cast<void**>(table));
}

// --- other objects --------------------------------------------------------------------------

HRESULT TgeoDB::NewFilter(IGeoFilter** filter) {
  ClearOut(filter);
  return GuardHr(this, "TgeoDB.NewFilter", [&] { return CreateFilter(filter); });
}

HRESULT TgeoDB::NewCSVImport(ICSVImport** import) {
  ClearOut(import);
  return GuardHr(this, "TgeoDB.NewCSVImport", [&] { return CreateCSVImport(import); });
}

HRESULT TgeoDB::NewCSVExport(ICSVExport** exporter) {
  ClearOut(exporter);
  return GuardHr(this, "TgeoDB.NewCSVExport", [&] { return CreateCSVExport(exporter); });
}

HRESULT TgeoDB::NewODBCImport(IODBCImport** import) {
  ClearOut(import);
  return GuardHr(this, "TgeoDB.NewODBCImport", [&] {
    Lock lock(mutex_);
    if (!connector_ || connector_->GetDBType() != kDBTypeODBC) return S_FALSE;
    return CreateODBCImport(import, ObjectConnector().get());
  });
}

HRESULT TgeoDB::GetODBCList(IGeoODBC** list) {
  ClearOut(list);
  return GuardHr(this, "TgeoDB.GetODBCList", [&] {
    Lock lock(mutex_);
    if (!connected_ || connector_->GetDBType() != kDBTypeODBC) return S_FALSE;
    return CreateODBCList(list, ObjectConnector().get());
  });
}

// --- settings -------------------------------------------------------------------------------

void TgeoDB::TestSleep(int32_t count, int32_t step) {
  GuardVoid(this, "TgeoDB.TestSleep", [&] {
    for (int32_t i = 0; i < count; ++i) {
      LogDebug(Format("TgeoDB.TestSleep %d %d/%d", {step, count, i}));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(step, 0)));
    }
  });
}

void TgeoDB::SetSchema(const char16_t* schema) {
  GuardVoid(this, "TgeoDB.SetSchema", [&] {
    SetSchemaPrefix(View(schema));
    // Statements prepared under the old schema are not to be run under the new one.
    Lock lock(mutex_);
    if (connector_) TConnectorBASE::Of(connector_.get()).ForgetPrepared();
  });
}

void TgeoDB::SetConnectOption(const char16_t* value) {
  GuardVoid(this, "TgeoDB.SetConnectOption", [&] {
    Lock lock(mutex_);
    connectOption_ = View(value);
  });
}

}  // namespace lode::engine
