// TgeoDB: the engine session. It connects to a PostgreSQL database of the system's
// schema (kind 2) or an ODBC source (kind 3) through its connector, checks the schema
// version, knows the connected user and hands out the engine's objects.
//
// The session's methods take its lock, so two threads calling one session never run its
// connector at the same time; Disconnect also ends what another thread runs on the session.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/object/geo_object.h"
#include "core/catalogue/systables.h"
#include "lode/schema_version.h"
#include "core/iface/querybuilder.h"
#include "lodebase/session.h"

namespace lode::db {
class Connection;
}

namespace lode::engine {

// Deepest chain of parent tables GetTableByID follows (a deeper one is a damaged catalogue).
using catalogue::kMaxTableDepth;

class TgeoDBCore : public TGeoCommonInterface {
 protected:
  TgeoDBCore() = default;

  struct UserInfo {
    int32_t userId = -1;
    std::u16string userName;
    std::u16string fullName = u"()FullName()";
    bool loaded = false;
  };

  std::recursive_mutex mutex_;
  bool connected_ = false;
  ComPtr<IQueryBuilder> connector_;
  // What Disconnect reaches without mutex_, which a connect under way holds: the connection
  // of connector_ from its making, and the connects begun (each counts itself in before it
  // waits for mutex_) and ended by a Disconnect, by number.
  std::mutex liveMutex_;
  std::shared_ptr<lode::db::Connection> live_;
  uint64_t connectsBegun_ = 0;
  uint64_t connectsEnded_ = 0;
  UserInfo user_;
  std::u16string connectOption_;
};

class TgeoDB final : public GeoCommonImpl<TgeoDBCore, IGeoConnectDB, IGeoUserInfo> {
 public:
  TgeoDB();
  ~TgeoDB() override;

  // IGeoConnectDB
  HRESULT ConnectDB(uint8_t dbType, const char16_t* userName, const char16_t* password, const char16_t* server,
                    const char16_t* database, LbStr* msg) override;
  HRESULT GetVersion(int32_t* version, LbStr* dbTypeName) override;
  HRESULT Disconnect() override;
  HRESULT GetProjects(IGeoProjects** projects) override;
  HRESULT GetProjectByID(const GUID& id, IGeoProject** project) override;
  HRESULT GetTechProjectByID(const GUID& id, IGeoProject** project) override;
  HRESULT NewProject(const char16_t* name, IGeoProjectEditor** project) override;
  HRESULT GetTableByID(const GUID& id, IGeoTable** table) override;
  HRESULT GetTableByName(const char16_t* name, IGeoTable** table) override;
  HRESULT GetUserInfo(IGeoUserInfo** info) override;
  HRESULT NewFilter(IGeoFilter** filter) override;
  HRESULT NewCSVImport(ICSVImport** import) override;
  HRESULT NewCSVExport(ICSVExport** exporter) override;
  HRESULT NewODBCImport(IODBCImport** import) override;
  void TestSleep(int32_t count, int32_t step) override;
  HRESULT GetODBCList(IGeoODBC** list) override;
  void SetSchema(const char16_t* schema) override;
  HRESULT GetTechProjects(IGeoProjects** projects) override;
  void SetConnectOption(const char16_t* value) override;

  // IGeoUserInfo
  int32_t GetUserID() override;
  void GetUserName(LbStr* name) override;
  void GetFullName(LbStr* name) override;

  // The last error is shared by every thread that calls the session: both under its lock.
  void TakeLastError(LbStr* text) override;
  void ReportException(std::string_view where, std::string_view message) override;

 private:
  // Logs and keeps "TgeoDB.<method>. Not connected to database. S_FALSE" when not connected.
  bool CheckConnected(std::string_view method);
  // The schema version; with a deadline, E_BUSY once the read has not ended by then (the
  // database cancels it there).
  HRESULT VersionOf(int32_t& version, std::u16string& typeName,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void DisconnectLocked();
  void SetLive(std::shared_ptr<lode::db::Connection> connection);
  // The number of a connect that begins; whether a Disconnect has ended it since.
  uint64_t BeginConnect();
  bool ConnectEnded(uint64_t connect);
  // The connection connect makes, live from now on; interrupted at once when a Disconnect
  // has ended the connect already.
  void AttachLive(const std::shared_ptr<lode::db::Connection>& connection, uint64_t connect);
  // A clone of the session's connector for an object the session hands out.
  ComPtr<IQueryBuilder> ObjectConnector();
  HRESULT ProjectList(std::string_view method, int32_t mode, IGeoProjects** projects);
  // The GEOPROJECTS row of id as a project object; S_FALSE unless exactly one row.
  HRESULT ProjectByID(IQueryBuilder* connector, const GUID& id, IGeoProject** project);
  // The owner chain of a table row, then the table; chain holds the IDs on the way up.
  HRESULT TableFromData(IQueryBuilder* connector, catalogue::TTableData& data, IGeoTable** table,
                        std::vector<GUID>& chain);
  HRESULT TableByID(IQueryBuilder* connector, const GUID& id, IGeoTable** table, std::vector<GUID>& chain);
  // The same answers as TableByID with an empty chain, from one statement that reads the
  // table's row, its parents' rows and the project row at once.
  HRESULT TableWithOwners(IQueryBuilder* connector, const GUID& id, IGeoTable** table);
  HRESULT ODBCTableByName(const char16_t* name, IGeoTable** table);
};

}  // namespace lode::engine
