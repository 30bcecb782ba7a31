/*
 * Validates import request bodies, opens the engine objects they name and leaves those objects in
 * the request's attributes for the handlers. FileParamsFilter makes a CSV importer and points it
 * at the uploaded file named by the body's "fid" or the path's FID. It applies the reading
 * parameters and keeps the importer under ImporterEntry. ImportParamsFilter finds that importer
 * only when FileParamsFilter ran earlier on the same request. It opens the receiving table and
 * applies the on-error mode and the column links. FixFKFilter opens the child table and checks its
 * owner table and both key columns. The first two filters log every parameter problem before their
 * single 422 refusal.
 */
#include "Components/Import/ImportFilter.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/session.h>
#include <web/log.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Import/ImportColumns.h"
#include "Components/Import/UploadStore.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Import::Filter {

namespace {

using Common::Filter::PassOptions;
using Common::Filter::RequestEntry;
using Files::MakeUploadCsvPath;
using namespace Constants;

constexpr char kFileParams[] = "FileParamFilter";
constexpr char kImportParams[] = "ImportParamFilter";
constexpr char kFixFK[] = "FixFKFilter";

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
const std::string kErrorParams = "ERROR params";

// The session comes back through the out parameter, so the caller holds it for as long as it uses
// the raw connector.
IGeoConnectDB* Connector(const web::HttpRequestPtr& req, Models::SessionPtr& session) {
  session = Models::GeoSession(req);
  return session ? session->getConnector() : nullptr;
}

// A GUID member of the body, as the upper-case text that keys files and entries.
std::optional<std::string> BodyId(const Json::Value& body, const std::string& key) {
  const Json::Value& value = body[key];
  if (!value.isString()) return std::nullopt;
  std::string text = value.asString();
  // Trimmed and then rewritten by GUIDToString, so a lower-case or padded GUID in the body maps to
  // the same upper-case key as the stored file or entry.
  const std::optional<GUID> id = Util::ParseGUID(Util::Trim(text));
  if (!id) return std::nullopt;
  return Util::GUIDToString(*id);
}

// A one-byte reading parameter ("delimiter", "decsep") after trimming; none otherwise.
std::optional<char> OneByte(const std::shared_ptr<Json::Value>& body, const std::string& key, const char* tag) {
  bool ok = true;
  const std::string text = Util::GetJsonString(body, key, ok);
  // The size is counted in bytes, so a character that takes several bytes in UTF-8 is refused like
  // a longer text.
  if (ok && text.size() == 1) return text.front();
  LOG_WARN << tag << key << " must be 1 symbol: " << web::ClientText(Util::ValueText((*body)[key]));
  return std::nullopt;
}

struct OpenedTable {
  std::string tid;  // upper case
  lode::Ref<IGeoTable> table;
};

// The table the body's "tid" names, opened on the login's engine session; answers the
// refusal otherwise. A "tid" that is no GUID is a table that does not exist, asked of no one.
std::optional<OpenedTable> OpenBodyTable(const web::HttpRequestPtr& req, const Json::Value& body, Util::Reply& reply,
                                         const std::string& tag) {
  // An absent "tid" is a 422, while a present one that is no GUID is answered 404 further down.
  if (!body.isMember(Key::kTid)) {
    reply.error(web::k422UnprocessableEntity, "Parameter is required: " + Key::kTid,
                "Parameter is required " + Key::kTid);
    return std::nullopt;
  }
  const std::optional<std::string> tid = BodyId(body, Key::kTid);
  if (!tid) {
    const std::string text = Util::ValueText(body[Key::kTid]);
    reply.error({web::k404NotFound, Tag::k404Kernel}, "Cannot get table " + text,
                "Cannot get table " + web::ClientText(text));
    return std::nullopt;
  }
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  lode::Ref<IGeoTable> table;
  // Dereferencing the parse is sound here because tid came out of BodyId. A missing connector
  // gives E_EXCEPT, which falls through to the 500 branch.
  const HRESULT r = connector ? connector->GetTableByID(*Util::ParseGUID(*tid), table.out()) : E_EXCEPT;
  // S_FALSE is the engine's "no such table" and answers 404. Any other failure, or S_OK with a
  // null table, answers 500.
  if (r == S_FALSE) {
    reply.engineError({web::k404NotFound, Tag::k404Kernel}, connector, "Cannot get table " + *tid);
    return std::nullopt;
  }
  if (r != S_OK || !table) {
    reply.engineError(kUnknownError, connector, "");
    return std::nullopt;
  }
  LOG_DEBUG << tag << "OK TableID:" << *tid;
  return OpenedTable{*tid, std::move(table)};
}

}  // namespace

web::AttributeKey<lode::Ref<ICSVImport>> ImporterEntry(const std::string& fid) {
  // The key is the FID followed by "import", so the importer's key text never equals the bare TID
  // key of ImportTableEntry.
  return web::AttributeKey<lode::Ref<ICSVImport>>(fid + "import");
}

web::AttributeKey<lode::Ref<IGeoTable>> ImportTableEntry(const std::string& tid) {
  return web::AttributeKey<lode::Ref<IGeoTable>>(tid);
}

void FileParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kFileParams, fccb)) return;
  Util::Reply reply(fcb, kFileParams);
  const std::string tag = std::string("[") + kFileParams + "] ";
  // A path FID that is no GUID is refused before the engine is asked for anything.
  const std::string segment = Util::GetIdFromPath(req->path(), Prefix::kFile);
  std::optional<Util::PathId> pathId;
  // For "/file/import" no path id is taken. For any other segment, TakePathId is given the reply
  // and refuses a non-GUID segment itself, so the filter only returns.
  if (segment != "import" && !(pathId = Util::TakePathId(req, Prefix::kFile, reply))) return;
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  lode::Ref<ICSVImport> importer;
  // The importer is created before the body is read, so a request without a body still needs a
  // working connector to reach its 422.
  if (!connector || connector->NewCSVImport(importer.out()) != S_OK || !importer)
    return reply.engineError(kUnknownError, connector, "Cannot create CSV import");
  bool ok = true;
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));

  // The file: the body's "fid", else the path's. The preview's path names its file, and a
  // body naming another is refused; "/file/import" names none.
  std::string fid;
  if (body->isMember(Key::kFid)) {
    const std::optional<std::string> id = BodyId(*body, Key::kFid);
    // On the preview route, a body "fid" that differs from the path's FID is counted as a
    // parameter problem, not as a 404.
    if (!id || (pathId && Util::GUIDToString(pathId->guid) != *id)) {
      LOG_WARN << tag << "fid is incorrect: " << web::ClientText(Util::ValueText((*body)[Key::kFid]));
      ok = false;
    } else {
      fid = *id;
      const std::string path = MakeUploadCsvPath(fid);
      std::error_code ec;
      // A filesystem error counts as a missing file, because the error_code overload does not
      // throw.
      if (!std::filesystem::is_regular_file(path, ec))
        return reply.error({web::k404NotFound, "404"}, "File not exist " + fid, "File not exist " + path);
      LOG_INFO << tag << path;
      importer->CSVFile(lode::BStr::FromUtf8(path).get());
    }
  } else if (segment == "import") {
    // "/file/import" has no path FID to fall back on, so without a body "fid" there is no file.
    return reply.error({web::k404NotFound, "404"}, "Not Found " + segment, "Not Found " + MakeUploadCsvPath(segment));
  } else {
    // pathId is set here, because this branch is reached only when the segment is not "import".
    fid = Util::GUIDToString(pathId->guid);
    const std::string path = MakeUploadCsvPath(fid);
    LOG_DEBUG << tag << "FID PREVIEW" << fid;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      return reply.error({web::k404NotFound, "404"}, "Not Found " + fid, "Not Found " + path);
    importer->CSVFile(lode::BStr::FromUtf8(path).get());
  }

  // Each reading parameter is applied only when its member is present; otherwise the importer
  // keeps its own setting.
  if (body->isMember(Key::kDelimiter)) {
    if (const std::optional<char> c = OneByte(body, Key::kDelimiter, tag.c_str()))
      importer->SetDelimiter(*c);
    else
      ok = false;
  }
  if (body->isMember(Key::kEncoding)) {
    bool isInt = true;
    const int32_t encoding = Util::GetJsonInt(body, Key::kEncoding, isInt);
    // Only 1, 2 and 3 pass; for example 0 or 4 is logged and makes the request fail.
    if (isInt && encoding >= 1 && encoding <= 3) {
      importer->SetEncoding(static_cast<uint8_t>(encoding));
    } else {
      LOG_WARN << tag << "encoding can be only 1, 2, or 3 "
               << web::ClientText(Util::ValueText((*body)[Key::kEncoding]));
      ok = false;
    }
  }
  if (body->isMember(Key::kDecSep)) {
    if (const std::optional<char> c = OneByte(body, Key::kDecSep, tag.c_str()))
      importer->SetDecimalSeparator(*c);
    else
      ok = false;
  }
  if (body->isMember(Key::kQuotation)) {
    bool isText = true;
    const std::string quotation = Util::GetJsonString(body, Key::kQuotation, isText);
    if (isText && Util::IsWholeText(quotation))
      importer->SetQuotes(lode::BStr::FromUtf8(quotation).get());
    else
      ok = false;
  }
  // After a refusal the importer is dropped and never reaches the request's attributes.
  if (!ok) return reply.error(web::k422UnprocessableEntity, kErrorParams);
  LOG_INFO << tag << "OK";
  RequestEntry entry(req, ImporterEntry(fid), std::move(importer));
  fccb();
}

void ImportParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                  web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kImportParams, fccb)) return;
  Util::Reply reply(fcb, kImportParams);
  const std::string tag = std::string("[") + kImportParams + "] ";
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, Util::NoBodyMessage(req));
  bool ok = true;
  const std::optional<std::string> fid = BodyId(*body, Key::kFid);
  // The importer is null when "fid" is absent, is not a GUID, or FileParamsFilter stored nothing
  // under it.
  const lode::Ref<ICSVImport> importer = fid ? req->attributes()->get(ImporterEntry(*fid)) : nullptr;
  if (!importer) {
    LOG_WARN << tag << "fid is incorrect";
    ok = false;
  }
  std::optional<OpenedTable> opened = OpenBodyTable(req, *body, reply, tag);
  // A table failure answers at once with its own status, before the on-error mode and the columns
  // are looked at.
  if (!opened) return;

  // Every problem below is logged before the one refusal.
  const Json::Value& onError = (*body)[Key::kOnError];
  // Absent and null are both treated as missing.
  if (onError.isNull()) {
    LOG_WARN << tag << "onerror is required ";
    ok = false;
  } else {
    bool isInt = true;
    const int32_t mode = Util::GetJsonInt(body, Key::kOnError, isInt);
    if (isInt && mode >= 1 && mode <= 3) {
      // The mode is still validated without an importer, so its problems are logged too.
      if (importer) importer->SetOnError(static_cast<uint8_t>(mode));
    } else {
      LOG_WARN << tag << "onerror can be only 1, 2, or 3 " << web::ClientText(Util::ValueText(onError));
      ok = false;
    }
  }
  if (importer) {
    // LinkColumns is called before ok is tested, so it runs and logs even when an earlier check
    // has already failed.
    ok = LinkColumns(*body, importer.get(), {tag, true}) && ok;
  } else if (!body->isMember(Key::kColumns)) {
    ok = false;
  }
  if (!ok) return reply.error(web::k422UnprocessableEntity, kErrorParams);
  LOG_INFO << tag << "OK";
  // Only the table is added here; the importer stays under its own ImporterEntry key.
  RequestEntry entry(req, ImportTableEntry(opened->tid), std::move(opened->table));
  fccb();
}

void FixFKFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) {
  if (PassOptions(req, kFixFK, fccb)) return;
  Util::Reply reply(fcb, kFixFK);
  const std::string tag = std::string("[") + kFixFK + "] ";
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  // The body comes before the table is opened; this refusal has a fixed text of its own.
  if (!body) return reply.error(web::k422UnprocessableEntity, "Request does not have essential field");
  std::optional<OpenedTable> opened = OpenBodyTable(req, *body, reply, tag);
  if (!opened) return;
  std::string names[2];
  const std::string* keys[2] = {&Key::kPrimaryColName, &Key::kForeignColName};
  // The primary column's name is checked first, and the first bad name is refused on its own.
  for (int i = 0; i < 2; ++i) {
    bool ok = true;
    names[i] = Util::GetJsonString(body, *keys[i], ok);
    if (!ok || !Util::IsWholeText(names[i]))
      return reply.error(web::k422UnprocessableEntity, *keys[i] + " is incorrect");
  }
  const std::string& primary = names[0];
  const std::string& foreign = names[1];

  IGeoTable* table = opened->table.get();
  lode::Ref<IGeoInterface> owner;
  // A table without an owner is refused 405, with the engine's error when it has one.
  if (table->GetOwner(owner.out()) != S_OK || !owner)
    return reply.orMessage("The table has no owner table to link its rows to")
        .engineError({web::k405MethodNotAllowed, Tag::k405Kernel}, table, "Cannot get table owner");
  uint8_t group = 0;
  owner->GetGroup(&group);
  // An owner whose group is not in ProjectTableGroupCodes is refused 405.
  if (!ProjectTableGroupCodes.contains(group))
    return reply.orMessage("The table is a top-level table: its owner is a project, not a table")
        .engineError({web::k405MethodNotAllowed, Tag::k405Kernel}, owner.get(), "Table owner is not a table");
  const lode::Ref<IGeoTable> ownerTable = owner.As<IGeoTable>();
  // The group check passed but the owner does not give an IGeoTable, so this is answered as an
  // unknown 500.
  if (!ownerTable) return reply.error(kUnknownError, "Cannot get owner table");
  lode::Ref<IGeoColumn> column;
  // The foreign column is looked up in the child table and the primary column in the owner table;
  // either one missing answers 404.
  if (table->ColumnByName(lode::BStr::FromUtf8(foreign).get(), column.out()) != S_OK || !column)
    return reply.orMessage("The table has no column " + foreign)
        .engineError({web::k404NotFound, Tag::k404Kernel}, table, "Cannot find column");
  lode::Ref<IGeoColumn> ownerColumn;
  if (ownerTable->ColumnByName(lode::BStr::FromUtf8(primary).get(), ownerColumn.out()) != S_OK || !ownerColumn)
    return reply.orMessage("The owner table has no column " + primary)
        .engineError({web::k404NotFound, Tag::k404Kernel}, ownerTable.get(), "Cannot find column");
  LOG_INFO << tag << "OK";
  // Only the child table is kept for the handler; the owner and the two columns were opened only
  // to check them.
  RequestEntry entry(req, ImportTableEntry(opened->tid), std::move(opened->table));
  fccb();
}

}  // namespace Components::Import::Filter
