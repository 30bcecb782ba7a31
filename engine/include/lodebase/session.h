// The engine session (the only object a host gets directly from the library), its user
// information and the row filter it makes.
#pragma once

#include "lodebase/base.h"

// Only pointers to these interfaces appear in IGeoConnectDB's slots, so forward declarations
// suffice; each object a slot hands back through an out pointer is a new reference the caller
// gives back with Release, or holds in a lode::Ref.
struct IGeoProjects;
struct IGeoProject;
struct IGeoProjectEditor;
struct IGeoTable;
struct IGeoUserInfo;
struct IGeoFilter;
struct ICSVImport;
struct ICSVExport;
struct IODBCImport;
struct IGeoODBC;

// Database kinds of ConnectDB.
inline constexpr uint8_t kDBTypePostgreSQL = 2;
// ConnectDB's first argument, dbType, takes one of these two uint8_t values, 2 or 3.
inline constexpr uint8_t kDBTypeODBC = 3;

// GetConnector in exports.h hands out this session object; its slots 4 to 22 connect and
// disconnect, and make the project lists, tables, filters and the CSV and ODBC import and export
// objects.
struct IGeoConnectDB : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  // Ref::As<IGeoConnectDB> asks QueryInterface for this identifier; a host binding GetConnector
  // through PFN_GetConnector already receives the pointer as this interface.
  static constexpr GUID kIid = lode::MakeGuid("1245DEE9-22FA-4040-BF25-4F52B4BB348F");

  /* 4 */ virtual HRESULT ConnectDB(uint8_t dbType, const char16_t* userName, const char16_t* password,
                                    const char16_t* server, const char16_t* database, LbStr* msg) = 0;
  /* 5 */ virtual HRESULT GetVersion(int32_t* version, LbStr* dbTypeName) = 0;
  /* 6 */ virtual HRESULT Disconnect() = 0;  // always S_OK
  /* 7 */ virtual HRESULT GetProjects(IGeoProjects** projects) = 0;
  /* 8 */ virtual HRESULT GetProjectByID(const GUID& id, IGeoProject** project) = 0;
  /* 9 */ virtual HRESULT GetTechProjectByID(const GUID& id, IGeoProject** project) = 0;
  /* 10 */ virtual HRESULT NewProject(const char16_t* name, IGeoProjectEditor** project) = 0;
  /* 11 */ virtual HRESULT GetTableByID(const GUID& id, IGeoTable** table) = 0;
  /* 12 */ virtual HRESULT GetTableByName(const char16_t* name, IGeoTable** table) = 0;  // physical name
  /* 13 */ virtual HRESULT GetUserInfo(IGeoUserInfo** info) = 0;
  /* 14 */ virtual HRESULT NewFilter(IGeoFilter** filter) = 0;  // always S_OK
  /* 15 */ virtual HRESULT NewCSVImport(ICSVImport** import) = 0;  // always S_OK
  /* 16 */ virtual HRESULT NewCSVExport(ICSVExport** exporter) = 0;  // always S_OK
  /* 17 */ virtual HRESULT NewODBCImport(IODBCImport** import) = 0;
  /* 18 */ virtual void TestSleep(int32_t count, int32_t step) = 0;
  /* 19 */ virtual HRESULT GetODBCList(IGeoODBC** list) = 0;
  /* 20 */ virtual void SetSchema(const char16_t* schema) = 0;
  /* 21 */ virtual HRESULT GetTechProjects(IGeoProjects** projects) = 0;
  /* 22 */ virtual void SetConnectOption(const char16_t* value) = 0;

 protected:
  ~IGeoConnectDB() = default;
};

// The session's second interface: the connected user.
struct IGeoUserInfo : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  // The user information can be asked of the session by this kIid as well as fetched through
  // GetUserInfo; GetUserID answers -1 while no user has been found, so -1 never names a user.
  static constexpr GUID kIid = lode::MakeGuid("561D7748-30B8-4158-949D-2624F84B8FFA");

  /* 4 */ virtual int32_t GetUserID() = 0;  // -1 until found
  /* 5 */ virtual void GetUserName(LbStr* name) = 0;
  /* 6 */ virtual void GetFullName(LbStr* name) = 0;

 protected:
  ~IGeoUserInfo() = default;
};

// Which rows and columns a table read returns. The filter only records; the table it is
// handed to (IGeoTable::DBSetFilter) turns it into SQL.
struct IGeoFilter : IGeoCommonInterface {
  using Parent = IGeoCommonInterface;
  // NewFilter on the session makes one; the Select calls and AddSelectColumn choose columns, the
  // SetFilter calls and SetSQLFilter choose rows, and SetRange or SetPage bound how many rows a
  // read returns.
  static constexpr GUID kIid = lode::MakeGuid("2B666EE5-F662-4194-B6A0-285F855CA17E");

  /* 4 */ virtual void GetFilterSource(IUnknown** source) = 0;  // always null
  /* 5 */ virtual void Clear() = 0;
  /* 6 */ virtual void SetSQLFilter(const char16_t* text) = 0;
  /* 7 */ virtual void SetSQLOrder(const char16_t* text) = 0;
  /* 8 */ virtual void SetFilterByFK(int32_t pid) = 0;
  /* 9 */ virtual void SetFilterByInt(const char16_t* column, int32_t value) = 0;
  /* 10 */ virtual void SetFilterByStr(const char16_t* column, const char16_t* value) = 0;
  /* 11 */ virtual void SetLinkedFilter(IGeoFilter* filter) = 0;
  /* 12 */ virtual void SetRange(int32_t first, int32_t count) = 0;
  /* 13 */ virtual void SetPage(int32_t page, int32_t perPage) = 0;
  /* 14 */ virtual void SelectAllColumns() = 0;
  /* 15 */ virtual void SelectSystemColumns() = 0;
  /* 16 */ virtual void SelectUserColumns() = 0;
  /* 17 */ virtual void AddSelectColumn(const char16_t* column) = 0;
  /* 18 */ virtual void SetDistinct(const char16_t* column) = 0;

 protected:
  // As with the other interfaces here, a filter goes back through Release or its Ref, including
  // one that was passed to SetLinkedFilter or DBSetFilter.
  ~IGeoFilter() = default;
};
