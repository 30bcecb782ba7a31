// The event journal, the session protocol, active sessions and locked objects of the
// directory library's connector (connector.h). Date-times are OLE dates (days since
// 1899-12-30, local time as the database stores it); Unix times are seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wardlock {

// The kinds of journal events; element n of a set is bit n.
enum TActionType : uint8_t {
  atUnknown = 0,
  atInsert = 1,
  atUpdate = 2,
  atDelete = 3,
  atObjectBlock = 4,
  atObjectUnblock = 5,
};

inline constexpr uint8_t ActionBit(TActionType t) { return static_cast<uint8_t>(1u << t); }

// Which events GetJournalEvents answers. Strings count only with their Use flag; the
// period is inclusive. Category, ObjType, UseShowRevertable and RevertCount keep the
// record's shape: no caller sets them and the library does not apply them.
struct RVKJournalEventFilter {
  std::string Category;
  std::string Project;  // exact
  std::string Username;  // exact
  std::string ObjName;  // a part of the name, letter case ignored
  std::string ObjType;
  int16_t ObjTypeId = 0;  // with UseCat
  uint8_t EventTypes = 0;  // set of TActionType
  double EventDateTimeFrom = 0;
  double EventDateTimeTo = 0;
  bool UseShowRevertable = false;
  bool UsePeriod = false;
  bool UseCat = false;
  bool UseObjName = false;
  bool UseUsername = false;
  bool UseProject = false;
  int32_t RevertCount = 0;
};

// Which sessions GetProtocolSessions answers: exact user and project, the start of the
// session within the inclusive period.
struct RVKProtocolEventFilter {
  std::string Username;
  std::string Project;
  double RunDateTime = 0;
  double StopDateTime = 0;
  bool UseUsername = false;
  bool UseProject = false;
  bool UseDate = false;
};

// A category of journal events: the catalogue table its objects live in and, when its
// changes can be rolled back, the backup table that holds the earlier rows.
class IVKLogEventObjectType {
 public:
  virtual ~IVKLogEventObjectType() = default;
  /* 1 */ virtual int16_t GetID() const = 0;
  /* 2 */ virtual std::string GetObjectType() const = 0;
  /* 3 */ virtual std::string GetName() const = 0;
  // 0 with the method when the category has one; non-zero, method empty, otherwise.
  /* 4 */ virtual int32_t GetRestoreMethod(std::string& method) const = 0;
};

class IVKLogEventObjectTypeList {
 public:
  virtual ~IVKLogEventObjectTypeList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKLogEventObjectType>& type) const = 0;
  // 0 when found.
  /* 4 */ virtual int32_t FindByName(const std::string& name, std::shared_ptr<IVKLogEventObjectType>& type) const = 0;
  /* 5 */ virtual int32_t FindByObjectType(const std::string& objectType,
                                           std::shared_ptr<IVKLogEventObjectType>& type) const = 0;
};

class IVKEventJournalInfo {
 public:
  virtual ~IVKEventJournalInfo() = default;
  /* 1 */ virtual int32_t GetActionID() const = 0;
  // "Вставка", "Обновление", "Удаление", "Утверждение" or "Снятие утверждения".
  /* 2 */ virtual std::string GetActType() const = 0;
  /* 3 */ virtual std::string GetUserName() const = 0;
  /* 4 */ virtual std::string GetObjName() const = 0;
  // The category's catalogue table ("geotables").
  /* 5 */ virtual std::string GetObjType() const = 0;
  /* 6 */ virtual int16_t GetObjTypeID() const = 0;
  /* 7 */ virtual double GetActTime() const = 0;
  /* 8 */ virtual std::string GetProject() const = 0;
  /* 9 */ virtual int32_t GetObjectID() const = 0;
  /* 10 */ virtual std::string GetObjGUID() const = 0;
  /* 11 */ virtual bool GetObjGUIDIsNull() const = 0;
  // The category has a restore method and its backup table holds a row of this action.
  /* 12 */ virtual bool GetCanBeReverted() const = 0;
};

class IVKEventJournalList {
 public:
  virtual ~IVKEventJournalList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKEventJournalInfo>& event) const = 0;
};

class IVKRollbackBackupInfo {
 public:
  virtual ~IVKRollbackBackupInfo() = default;
  /* 2 */ virtual bool GetRestored() const = 0;
  /* 4 */ virtual std::string GetMessage() const = 0;
};

class IVKProtocolSession {
 public:
  virtual ~IVKProtocolSession() = default;
  /* 1 */ virtual int32_t GetID() const = 0;
  /* 2 */ virtual std::string GetUserName() const = 0;
  /* 3 */ virtual double GetRunTime() const = 0;
  // 0 while the session is open.
  /* 4 */ virtual double GetStopTime() const = 0;
  // "HH:MM:SS" of stop − start, or of now − start while open; hours may exceed 24.
  /* 5 */ virtual std::string GetSessionTime() const = 0;
  /* 6 */ virtual std::string GetAppName() const = 0;
  /* 7 */ virtual std::string GetProjectName() const = 0;
};

class IVKProtocolSessionList {
 public:
  virtual ~IVKProtocolSessionList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKProtocolSession>& session) const = 0;
};

// A client session of the connected database.
class IVKUserStatInfo {
 public:
  virtual ~IVKUserStatInfo() = default;
  /* 1 */ virtual int32_t GetPID() const = 0;
  /* 2 */ virtual std::string GetUserName() const = 0;
  /* 3 */ virtual std::string GetAppName() const = 0;
  /* 4 */ virtual std::string GetClientAddr() const = 0;
  /* 5 */ virtual std::string GetClientHostname() const = 0;
  /* 6 */ virtual std::string GetState() const = 0;
  // "HH:MM:SS" since the session began.
  /* 7 */ virtual std::string GetSessionLong() const = 0;
  // Unix seconds; 0 when unknown.
  /* 8 */ virtual int64_t GetSessionStart() const = 0;
  /* 9 */ virtual int64_t GetQueryStart() const = 0;
  /* 10 */ virtual int64_t GetStateChange() const = 0;
};

class IVKUserStatList {
 public:
  virtual ~IVKUserStatList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKUserStatInfo>& stat) const = 0;
};

class IVKLockedObject {
 public:
  virtual ~IVKLockedObject() = default;
  /* 1 */ virtual int64_t GetID() const = 0;
  /* 2 */ virtual std::string GetObjectName() const = 0;
  /* 3 */ virtual std::string GetGroupName() const = 0;
  /* 4 */ virtual std::string GetProjectName() const = 0;
};

class IVKLockedObjectList {
 public:
  virtual ~IVKLockedObjectList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKLockedObject>& object) const = 0;
};

using TJourProjectList = std::vector<std::string>;

}  // namespace wardlock
