#include "Components/Tables/TableData/TableData.h"

#include <json/json.h>
#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <web/log.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "Components/Constants.h"
#include "Components/Tables/TableData/SavedFilters.h"
#include "Components/Tables/TableData/TableDataFilter.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Table::Data {

namespace {

using namespace Constants;
using Components::Table::Filter::TableEntry;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const Util::ErrorStatus k422Kernel{web::k422UnprocessableEntity, Tag::k422Kernel};
const Util::ErrorStatus kStorageError{web::k500InternalServerError, "500"};

// DataUpdate: a refused change (a duplicate of another row's key values, the ID, a parent
// that is not there included) is the client's, and so is a row that is not there, answered
// as a read of a row number no row can have; everything else the server's.
const auto kUpdateStatuses = Util::EngineStatuses::Only(
    {{E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}},
     {S_FALSE, {web::k422UnprocessableEntity, Tag::k422KernelSFalse}},
     {E_EMPTY_LIST, {web::k404NotFound, Tag::k404Kernel}}});

// DataDelete: a row whose child rows have rows of their own (or that rows of another table
// name as their parent) is the client's; a delete the database broke off for another
// session's change (a deadlock, a lock not had in time) may be tried again; everything else
// the server's. The engine's text says which, and that nothing was deleted.
const auto kDeleteStatuses = Util::EngineStatuses::Only(
    {{E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}},
     {E_TABLE_BUSY, web::k409Conflict}});

lode::BStr Bstr(const std::string& text) { return lode::BStr::Adopt(Util::StringToBstr(text)); }

lode::Ref<IGeoTable> StoredTable(const web::HttpRequestPtr& req, const std::string& tid, Util::Reply& reply) {
  lode::Ref<IGeoTable> table = req->attributes()->get(TableEntry(tid));
  if (!table) reply.error(web::k400BadRequest, "Cannot get table");
  return table;
}

lode::Ref<IGeoTableEditor> Editor(const lode::Ref<IGeoTable>& table, Util::Reply& reply) {
  lode::Ref<IGeoTableEditor> editor = table.As<IGeoTableEditor>();
  if (!editor) reply.error(kUnknownError, "Cannot get table editor");
  return editor;
}

void SetIsLocal(const web::HttpRequestPtr& req, IGeoTable* table) {
  const std::string value = req->getParameter(Query::kIsLocal);
  LOG_DEBUG << "isLocal: " << web::ClientText(value);
  table->SetRecalcCoords(value == "true" || value == "True");
}

std::string TableIdText(IGeoTable* table) {
  GUID id{};
  table->GetID(&id);
  return Util::GUIDToString(id);
}

// A row number beyond 32 bits names no row.
std::optional<int32_t> RowNumber(const std::string& row, Util::Reply& reply) {
  const std::optional<int32_t> number = Util::ItemNumber(row);
  if (!number) reply.error({web::k404NotFound, Tag::k404Kernel}, "Cannot get data line " + row);
  return number;
}

// The engine's text with "filterguid" as its last top-level member: the text is otherwise
// left byte for byte as the engine wrote it.
std::optional<std::string> WithFilterGuid(const std::string& text, const std::string& guid, std::string& errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return std::nullopt;
  if (!parsed.isObject()) {
    errors = "not a JSON object";
    return std::nullopt;
  }
  const size_t close = text.find_last_of('}');
  const std::string member = "\"filterguid\":\"" + guid + "\"";
  return text.substr(0, close) + (parsed.empty() ? "" : ",") + member + text.substr(close);
}

std::string IntText(int64_t v) { return std::to_string(v); }
std::string DoubleText(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// Buffers the body's values in the editor, members in ascending byte order ("PK" skipped
// when skipPK). False once a refusal has been answered.
bool ApplyValues(const std::shared_ptr<Json::Value>& body, IGeoTable* table, IGeoTableEditor* editor,
                 Util::Reply& reply, bool skipPK) {
  for (const std::string& name : body->getMemberNames()) {
    if (skipPK && name == Key::kPK) continue;
    if (skipPK) LOG_DEBUG << web::ClientText(name);
    lode::Ref<IGeoColumn> column;
    if (!Util::IsWholeText(name)) {
      reply.error(k422Kernel, "Cannot find column " + name, "Cannot find column " + web::ClientText(name));
      return false;
    }
    const lode::BStr columnName = Bstr(name);
    if (table->ColumnByName(columnName.get(), column.out()) != S_OK || !column) {
      reply.error(k422Kernel, "Cannot find column " + name, "Cannot find column " + web::ClientText(name));
      return false;
    }
    uint8_t type = 0;
    column->GetTypeData(&type);
    bool ok = true;
    HRESULT set = S_OK;
    std::string setter, value;
    switch (type) {
      case gtdInteger:
      case gtdDatetime: {
        const int32_t v = Util::GetJsonInt(body, name, ok);
        if (!ok) {
          reply.error(k422Kernel, name + " must be int " + IntText(v), web::ClientText(name) + " must be int 0");
          return false;
        }
        set = editor->SetValueInteger(columnName.get(), v);
        setter = "Cannot set int";
        value = IntText(v);
        break;
      }
      case gtdDouble: {
        const double v = Util::GetJsonDouble(body, name, ok);
        if (!ok) {
          reply.error(k422Kernel, name + " must be double " + DoubleText(v),
                      web::ClientText(name) + " must be double " + DoubleText(v));
          return false;
        }
        set = editor->SetValueFloat(columnName.get(), v);
        setter = "Cannot set double";
        value = DoubleText(v);
        break;
      }
      case gtdBool: {
        const bool v = Util::GetJsonBool(body, name, ok);
        if (!ok) {
          reply.error(k422Kernel, name + " must be bool 0", web::ClientText(name) + " must be bool 0");
          return false;
        }
        set = editor->SetValueBoolean(columnName.get(), v);
        setter = "Cannot set bool";
        value = IntText(v ? 1 : 0);
        break;
      }
      case gtdString: {
        const std::string v = Util::GetJsonString(body, name, ok);
        // The engine takes whole UTF-8 without a NUL only.
        if (!ok || !Util::IsWholeText(v)) {
          reply.error(k422Kernel, name + " must be string ", web::ClientText(name) + " must be string ");
          return false;
        }
        set = editor->SetValueString(columnName.get(), Bstr(v).get());
        setter = "Cannot set string";
        value = web::ClientText(v);
        break;
      }
      default: reply.error(k422Kernel, "Wrong data type"); return false;
    }
    if (set != S_OK) {
      // The setters refuse without a text of their own.
      reply.orMessage(setter + value).engineError(kUnknownError, editor, setter + value);
      return false;
    }
  }
  return true;
}

// DataUpdate's refusals as both update routes answer them; true on S_OK.
bool Update(IGeoTableEditor* editor, int32_t row, Util::Reply& reply) {
  const HRESULT r = editor->DataUpdate(row);
  if (r == S_OK) return true;
  const std::string detail = r == E_SEQUENCE_OPERATIONS ? "E_SEQUENCE_OPERATIONS"
                             : r == S_FALSE             ? "S_FALSE"
                             : r == E_EMPTY_LIST        ? "Cannot get data line " + std::to_string(row)
                                                        : "Something went wrong while saving data line.";
  // The engine leaves a change without values unexplained.
  if (r == E_SEQUENCE_OPERATIONS) reply.orMessage("No value to write: the body names no column of the table");
  reply.engineError(r, editor, detail, kUpdateStatuses);
  return false;
}

// "PK": an array of JSON integers in the signed 32-bit range; none (answered) otherwise.
std::optional<std::vector<int32_t>> RowIds(const Json::Value& pk, Util::Reply& reply) {
  std::vector<int32_t> ids;
  if (pk.isArray())
    for (const Json::Value& element : pk) {
      if ((element.type() != Json::intValue && element.type() != Json::uintValue) || !element.isInt()) break;
      ids.push_back(element.asInt());
    }
  if (!pk.isArray() || ids.size() != pk.size()) {
    reply.error(web::k422UnprocessableEntity, "ID is incorrect");
    return std::nullopt;
  }
  return ids;
}

}  // namespace

void TableDataInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                          const std::string& layout) {
  LOG_INFO << "---TABLE DATA REQUEST RECEIVED---";
  LOG_INFO << "FORMAT: " << layout;
  Util::Reply reply(callback);
  reply.jsonContentType();
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  std::optional<std::string> savedGuid;
  if (const std::shared_ptr<Json::Value> body = Util::ObjectBody(req); body && body->isMember(Key::kSaveFilter)) {
    const Models::SessionPtr session = Models::GeoSession(req);
    try {
      savedGuid = SaveFilter(session ? session->keptFilterText(TableIdText(table.get())) : std::string(),
                             Models::LoginUserName(req).value_or(""));
    } catch (const Util::RecordTooLarge& e) {
      return reply.error({web::k413RequestEntityTooLarge, "413"}, e.what());
    } catch (const Util::QuotaExceeded& e) {
      return reply.error({Util::k507InsufficientStorage, "507"}, e.what());
    } catch (const Util::StorageError& e) {
      return reply.error(kStorageError, "Storage error", e.what());
    }
  }
  SetIsLocal(req, table.get());
  const int32_t count = table->DBRowCount();
  LOG_DEBUG << "DBRowCount " << count;
  if (count == 0) {
    if (savedGuid) reply.header(Key::kFilterGuid, *savedGuid);
    return reply.noContent();
  }
  if (table->DBSelect() != S_OK) return reply.engineError(kUnknownError, table.get(), "DBSelect");
  lode::BStr json;
  if (table->GetJsonData(Util::LayoutCode(layout), json.out()) != S_OK)
    return reply.engineError(kUnknownError, table.get(), "Cannot get table data");
  std::string text = Util::BstrToString(json.get());
  if (savedGuid) {
    std::string errors;
    std::optional<std::string> withGuid = WithFilterGuid(text, *savedGuid, errors);
    if (!withGuid)
      return reply.error({web::k500InternalServerError, "500"}, "Failed to parse: " + text, "Failed to parse" + errors);
    text = std::move(*withGuid);
  }
  reply.engineJson(web::k200OK, std::move(text));
}

void TableDataLineInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid,
                              const std::string& row) {
  LOG_INFO << "---TABLE DATA LINE INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const std::optional<int32_t> number = RowNumber(row, reply);
  if (!number) return;
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  if (!table.As<IGeoTableEditor>()) return reply.error(web::k500InternalServerError, "Cannot get table editor");
  SetIsLocal(req, table.get());

  // The last system column of the ID kind names the row.
  std::optional<lode::BStr> idColumn;
  const int32_t count = table->Count();
  for (int32_t i = 0; i < count; ++i) {
    lode::Ref<IGeoColumn> column;
    if (table->GetColumn(i, column.out()) != S_OK || !column) continue;
    uint8_t group = 0;
    column->GetGroup(&group);
    if (group != ggColID || column->IsUserCol()) continue;
    lode::BStr name;
    column->GetDBName(name.out());
    idColumn = std::move(name);
  }
  if (!idColumn) return reply.error(kUnknownError, "Cannot create filter", "Cannot create filter ");

  const Models::SessionPtr session = Models::GeoSession(req);
  IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
  lode::Ref<IGeoFilter> filter;
  if (!connector || connector->NewFilter(filter.out()) != S_OK || !filter)
    return reply.engineError(kUnknownError, connector, "Cannot create filter ");
  filter->SetFilterByInt(idColumn->get(), *number);
  if (table->DBSetFilter(filter.get()) != S_OK) {
    Util::Reply plain(callback);
    return plain.engineError(kUnknownError, table.get(), "Cannot set filter ");
  }
  const int32_t rows = table->DBRowCount();
  LOG_DEBUG << "DBRowCount " << rows;
  if (rows == 0) return reply.noContent();
  if (table->DBSelect() != S_OK) return reply.engineError(kUnknownError, table.get(), "DBSelect");
  lode::BStr json;
  if (table->GetJsonData(Util::kByArrayObj, json.out()) != S_OK)
    return reply.engineError(kUnknownError, table.get(), "Cannot get table data");
  reply.engineJson(web::k200OK, Util::BstrToString(json.get()));
}

void NewTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& tid) {
  LOG_INFO << "---NEW TABLE DATA LINE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = Editor(table, reply);
  if (!editor) return;
  int32_t id = -1;
  const HRESULT r = editor->DataInsert(&id);
  if (r == E_SEQUENCE_OPERATIONS)
    return reply.engineError({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, editor.get(),
                             "E_SEQUENCE_OPERATIONS");
  if (r != S_OK) return reply.engineError(kUnknownError, editor.get(), "Cannot create new table data line");
  Json::Value body(Json::objectValue);
  body["id"] = id;
  reply.json(web::k201Created, body, "Created New Data Line: " + std::to_string(id));
}

void DeleteTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& tid, const std::string& row) {
  LOG_INFO << "---DELETE TABLE DATA LINE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::optional<int32_t> number = RowNumber(row, reply);
  if (!number) return;
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = Editor(table, reply);
  if (!editor) return;
  if (const HRESULT r = editor->DataDelete(*number); r != S_OK)
    return reply.orMessage("Cannot delete table data line " + std::to_string(*number))
        .engineError(r, editor.get(), "Cannot delete table data line", kDeleteStatuses);
  reply.logAs("Response 204: No Content \nDeleted Data Line: " + std::to_string(*number)).noContent();
}

void DeleteTableMultidataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                 const std::string& tid) {
  LOG_INFO << "---DELETE MULTIPLE TABLE DATA LINES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = Editor(table, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body || !body->isMember(Key::kPK))
    return reply.error(web::k422UnprocessableEntity, "Request does not have essential field PK");
  // Every ID is checked before the first row is deleted.
  const std::optional<std::vector<int32_t>> ids = RowIds((*body)[Key::kPK], reply);
  if (!ids) return;
  for (size_t i = 0; i < ids->size(); ++i) {
    const int32_t id = (*ids)[i];
    LOG_INFO << "Deleted Data Line: " << id;
    if (const HRESULT r = editor->DataDelete(id); r != S_OK) {
      // The rows listed before it stay deleted: the answer names them.
      lode::BStr why;
      editor->GetLastError(why.out());
      std::string message = why.utf8().empty() ? "Cannot delete table data line " + std::to_string(id) : why.utf8();
      if (i > 0) {
        message += " The rows listed before it were deleted:";
        for (size_t j = 0; j < i; ++j) message += (j ? ", " : " ") + std::to_string((*ids)[j]);
        message += ".";
      }
      return reply.error(kDeleteStatuses(r), message, "Cannot delete table data line");
    }
  }
  reply.logAs("Response 204: No Content \n").noContent();
}

void UpdateTableDataLineHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                const std::string& tid, const std::string& row) {
  LOG_INFO << "---UPDATE TABLE DATA LINE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::optional<int32_t> number = RowNumber(row, reply);
  if (!number) return;
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  SetIsLocal(req, table.get());
  const lode::Ref<IGeoTableEditor> editor = Editor(table, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  if (!ApplyValues(body, table.get(), editor.get(), reply, false)) return;
  if (!Update(editor.get(), *number, reply)) return;
  reply.noContent();
}

void UpdateTableMultidataHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                 const std::string& tid) {
  LOG_INFO << "---UPDATE MULTIPLE TABLE DATA LINES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const lode::Ref<IGeoTable> table = StoredTable(req, tid, reply);
  if (!table) return;
  const lode::Ref<IGeoTableEditor> editor = Editor(table, reply);
  if (!editor) return;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  if (!body->isMember(Key::kPK))
    return reply.error(web::k422UnprocessableEntity, "Request does not have essential field PK");
  const std::optional<std::vector<int32_t>> ids = RowIds((*body)[Key::kPK], reply);
  if (!ids) return;
  if (ids->empty()) return reply.noContent();
  // Every value is checked before the first row is written; DataUpdate empties the buffer,
  // so each later row gets the values again.
  for (size_t i = 0; i < ids->size(); ++i) {
    if (!ApplyValues(body, table.get(), editor.get(), reply, true)) return;
    SetIsLocal(req, table.get());
    if (!Update(editor.get(), (*ids)[i], reply)) return;
    LOG_INFO << "Line changed" << (*ids)[i];
  }
  reply.noContent();
}

void InitTableData() {
  using namespace Constants::Filter;
  auto& app = web::app();
  // A page holds at most 500 rows: it reads on the reading lane, never behind imports,
  // refreshes and exports.
  app.registerHandler(Route::kTableData, &TableDataInfoHandler,
                      {web::Get, web::Post, web::Options, web::kReading, kDebug, kCommon, kContentType, kGUID, kTable,
                       kTableDataParams});
  app.registerHandler(Route::kTableDataRow, &TableDataLineInfoHandler,
                      {web::Get, web::Options, kDebug, kCommon, kContentType, kGUID, kTable});
  app.registerHandler(Route::kTableNewLine, &NewTableDataLineHandler,
                      {web::Post, web::Options, kDebug, kCommon, kContentType, kGUID, kTable});
  // A delete waits for the row and its child rows, which another login's change may hold.
  app.registerHandler(Route::kTableDataRow, &DeleteTableDataLineHandler,
                      {web::Delete, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kTable});
  app.registerHandler(Route::kTableMultiData, &DeleteTableMultidataHandler,
                      {web::Delete, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kTable});
  // A change of a key waits for other writers of the table's keys (an import among them).
  app.registerHandler(Route::kTableDataRow, &UpdateTableDataLineHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kTable});
  app.registerHandler(Route::kTableMultiData, &UpdateTableMultidataHandler,
                      {web::Put, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kTable});
}

}  // namespace Components::Table::Data
