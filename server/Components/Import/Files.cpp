/*
 * Serves the upload routes: listing, deleting, uploading a CSV file, reading one upload's record
 * with its header columns, and reading its first raw lines. Uploads are filed through AddUpload
 * with the disk room that the upload meter claimed as the body arrived. The reads find the JSON
 * record and the CSV data file by the upload's fid. Column names come from an engine importer
 * preview of zero rows. HeaderArray extracts them and RecordWithColumns splices them into the
 * record. InitFiles must run first: it sets the store and registers the routes together with the
 * upload hooks.
 */
#include "Components/Import/Files.h"

#include <json/json.h>
#include <lode/bstr.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <web/log.h>
#include <web/multipart.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "Components/Constants.h"
#include "Components/Import/CsvBounds.h"
#include "Components/Import/UploadStore.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Files {

namespace {

namespace fs = std::filesystem;
using namespace Constants;

const Util::ErrorStatus kUnknownError{web::k500InternalServerError, Tag::k500KernelUnknownError};
constexpr int kRawLines = 50;

// The session is handed back through the out-parameter so the caller keeps holding it while it
// uses the connector. The result is null when the request has no session.
IGeoConnectDB* Connector(const web::HttpRequestPtr& req, Models::SessionPtr& session) {
  session = Models::GeoSession(req);
  return session ? session->getConnector() : nullptr;
}

}  // namespace

namespace {

// Past the blanks from at.
size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// The strings of the preview's "row1" array, each trimmed, as a compact JSON array; "[]" when
// the preview holds no such array of strings. The array is read one string at a time and
// written as it is read: a header of a million names never becomes a million values.
std::string HeaderArray(const std::string& preview) {
  // A quotation mark inside a string is escaped, so the member's name is found only as one.
  static const std::string kRow = "\"row1\"";
  // Only the first "row1" in the text is examined. Example: `"row1": [" a ", "b"]` yields
  // `["a","b"]`.
  size_t at = preview.find(kRow);
  if (at == std::string::npos) return "[]";
  // Blanks may surround the colon and the opening bracket. Any other character means the preview
  // has another shape, and "[]" is returned.
  at = SkipBlanks(preview, at + kRow.size());
  if (at >= preview.size() || preview[at] != ':') return "[]";
  at = SkipBlanks(preview, at + 1);
  if (at >= preview.size() || preview[at] != '[') return "[]";
  at = SkipBlanks(preview, at + 1);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string out = "[";
  Json::Value name;
  std::string text, errors;
  // A non-string element such as a number or null stops the loop. The bracket check below then
  // returns "[]".
  while (at < preview.size() && preview[at] == '"') {
    size_t end = at + 1;
    while (end < preview.size() && preview[end] != '"') end += preview[end] == '\\' ? 2 : 1;
    // An unterminated string makes the whole array unreadable.
    if (end >= preview.size()) return "[]";
    // Only this one literal, quotes included, is parsed, which decodes its escapes without parsing
    // the whole preview.
    if (!reader->parse(preview.data() + at, preview.data() + end + 1, &name, &errors) || !name.isString()) return "[]";
    text = name.asString();
    Util::Trim(text);
    if (out.size() > 1) out += ',';
    out += web::ToCompactJson(Json::Value(text));
    at = SkipBlanks(preview, end + 1);
    // The comma is optional, so strings separated only by blanks are accepted too.
    if (at < preview.size() && preview[at] == ',') at = SkipBlanks(preview, at + 1);
  }
  // Anything other than a closing bracket after the last string discards what was gathered.
  if (at >= preview.size() || preview[at] != ']') return "[]";
  return out + "]";
}

}  // namespace

HeaderColumns ReadColumns(const std::string& dataPath, ICSVImport* importer, const std::string& delimiter,
                          const std::string& quotation) {
  importer->CSVFile(lode::BStr::FromUtf8(dataPath).get());
  // Only the first byte of the delimiter is used. For example, ";;" splits at ';' and an empty
  // delimiter splits at ','.
  importer->SetDelimiter(delimiter.empty() ? ',' : delimiter.front());
  importer->SetQuotes(lode::BStr::FromUtf8(quotation).get());
  std::string preview;
  {
    lode::BStr text;
    // Zero data rows are requested, so the preview carries only the header row.
    importer->Preview(0, Util::LayoutCode("byrow"), text.out());
    preview = Util::BstrToString(text.get());
  }
  LOG_DEBUG << "FILE HEADERS " << web::ClientText(preview);
  HeaderColumns header;
  // A header past a bound is refused as the preview is; another failure leaves the names
  // empty.
  if (std::optional<PreviewFailure> failure = PreviewFailureOf(importer, preview)) {
    using Kind = PreviewFailure::Kind;
    // Only the two bound failures become a refusal that the caller answers with. A short file or
    // an engine failure is only logged, and the names stay "[]".
    if (failure->kind == Kind::kLongLine || failure->kind == Kind::kTooLong) {
      header.refusal = std::move(failure);
    } else {
      LOG_ERROR << "The header could not be read: " << failure->detail;
    }
    return header;
  }
  header.json = HeaderArray(preview);
  return header;
}

// The columns text is inserted verbatim as already-encoded JSON.
std::string RecordWithColumns(const Json::Value& record, const std::string& columns) {
  std::string body = "{";
  auto member = [&](const std::string& name, const std::string& value) {
    if (body.size() > 1) body += ',';
    body += web::ToCompactJson(Json::Value(name));
    body += ':';
    body += value;
  };
  bool placed = false;
  // getMemberNames returns the names in sorted order. Placing columns before the first name at or
  // after it keeps the output sorted: members "a" and "z" become a, columns, z.
  for (const std::string& name : record.getMemberNames()) {
    if (!placed && name >= Key::kColumns) {
      member(Key::kColumns, columns);
      placed = true;
    }
    // A stored columns member is dropped in favour of the fresh one.
    if (name != Key::kColumns) member(name, web::ToCompactJson(record[name]));
  }
  if (!placed) member(Key::kColumns, columns);
  return body + "}";
}

std::string RawLines(std::istream& in, int64_t limit, int32_t& longLine) {
  longLine = 0;
  std::string body;
  // The file is read in 64 KiB chunks, so a long file costs no more memory than the first 50 lines
  // plus one chunk.
  std::vector<char> chunk(64 * 1024);
  int lines = 0;
  int64_t length = 0;  // characters of the open line
  bool open = false;
  auto endLine = [&] {
    // The open check guarantees that body holds at least the line's last byte. A line of just
    // "\r\n" therefore becomes "\n".
    if (open && body.back() == '\r') body.pop_back();
    body += '\n';
    ++lines;
    length = 0;
    open = false;
  };
  // A short final read still sets gcount, so the bytes of the last partial chunk are processed
  // before the loop ends.
  while (lines < kRawLines && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < got && lines < kRawLines; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        endLine();
        continue;
      }
      // UTF-8 continuation bytes belong to the character before them; a "\r" before the
      // line's "\n" is its end, no character of it.
      if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++length > limit) {
        // Lines are numbered from 1: the count of completed lines plus the open one.
        longLine = lines + 1;
        return {};
      }
      body += c;
      open = true;
    }
  }
  // A last line without a line feed gets one, unless 50 lines were already taken.
  if (open && lines < kRawLines) endLine();
  return body;
}

void GetFilesHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---GET FILES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  std::vector<Json::Value> records;
  try {
    records = IndexFile();
  } catch (const Util::StorageError& e) {
    // The server's folders are named in the log only.
    return reply.error(web::k500InternalServerError, " Can't not open the upload index",
                       " could not open " + MakeUploadJsonPath("index") + ": " + e.what());
  }
  // An empty index is answered with 204 rather than an empty list.
  if (records.empty()) return reply.noContent();
  Json::Value index(Json::objectValue);
  Json::Value& files = index[Key::kFiles] = Json::Value(Json::arrayValue);
  for (Json::Value& record : records) files.append(std::move(record));
  reply.json(web::k200OK, index);
}

void DeleteFilesListHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---DELETE ALL FILES REQUEST RECEIVED---";
  Util::Reply reply(callback);
  try {
    UploadStore().DeleteAll();
  } catch (const Util::StorageError& e) {
    return reply.error(web::k500InternalServerError, "Storage error", e.what());
  }
  reply.noContent();
}

void UploadFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---UPLOAD FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  if (!connector) return reply.error(kUnknownError, "Cannot get session.");
  lode::Ref<IGeoUserInfo> user;
  if (connector->GetUserInfo(user.out()) != S_OK || !user)
    return reply.engineError(kUnknownError, connector, "Cannot get user info");
  lode::BStr userName;
  user->GetUserName(userName.out());

  web::MultiPartParser parser;
  // A failed parse, no file, or more than one file is refused with 403.
  if (parser.parse(req) != 0 || parser.getFiles().size() != 1)
    return reply.error({web::k403Forbidden, "403"}, "Must only be one file");
  const web::HttpFile& file = parser.getFiles().front();
  UploadInfo info{file.getFileName(), file.fileLength(), file.getMd5(), Util::BstrToString(userName.get())};
  // The room the body took as it arrived.
  const std::shared_ptr<UploadRoom> room = UploadRoomOf(req);
  Json::Value record;
  try {
    // The saver receives the fid that AddUpload assigns and reports success when saveAs returns 0.
    record = AddUpload([&](const std::string& fid, const std::string&) { return file.saveAs(fid + ".csv") == 0; }, info,
                       room ? room->Claim() : Util::DiskQuota::Reservation());
  } catch (const Util::QuotaExceeded& e) {
    return reply.error({Util::k507InsufficientStorage, "507"}, e.what());
  } catch (const Util::StorageError& e) {
    return reply.error(web::k500InternalServerError, "Cannot save file", e.what());
  }
  reply.json(web::k200OK, record);
}

void GetFileHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::string fid = Util::FileStore::RecordName(segment);
  const std::string delimiter = req->getParameter(Query::kDelimiter);
  const std::string quotation = req->getParameter(Query::kQuotation);
  const std::string encoding = req->getParameter(Query::kEncoding);
  const std::string path = MakeUploadJsonPath(fid);
  std::optional<Json::Value> record = Util::FileStore::ReadRecordFile(path);
  // A missing record is a 404 when the upload was deleted meanwhile, and a 500 otherwise.
  if (!record) {
    if (UploadDeleted(fid))
      return reply.error({web::k404NotFound, "404"}, "Not Found " + fid, "Deleted meanwhile: " + path);
    return reply.error(web::k500InternalServerError, " Can't open " + fid, " could not open " + path);
  }
  Models::SessionPtr session;
  IGeoConnectDB* connector = Connector(req, session);
  lode::Ref<ICSVImport> importer;
  if (!connector || connector->NewCSVImport(importer.out()) != S_OK || !importer)
    return reply.engineError(kUnknownError, connector, "Cannot create CSV import");
  // Only "2" and "3" choose another encoding. Anything else, including an absent parameter, means
  // 1.
  importer->SetEncoding(encoding == "2" ? 2 : encoding == "3" ? 3 : 1);
  const HeaderColumns header = ReadColumns(MakeUploadCsvPath(fid), importer.get(), delimiter, quotation);
  // A deletion removes the record before the data file: a file the read may have missed.
  if (UploadDeleted(fid))
    return reply.error({web::k404NotFound, "404"}, "Not Found " + fid, "Deleted meanwhile: " + path);
  // Only a bound refusal stops the reply. Other header failures still answer 200 with columns [].
  if (header.refusal) return reply.error({header.refusal->status, header.refusal->tag}, header.refusal->message);
  reply.engineJson(web::k200OK, RecordWithColumns(*record, header.json));
}

void DeleteFileHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---DELETE FILE REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::string fid = Util::FileStore::RecordName(segment);
  const std::string recordPath = MakeUploadJsonPath(fid), dataPath = MakeUploadCsvPath(fid);
  try {
    UploadStore().Delete(fid);
  } catch (const Util::StorageError& e) {
    LOG_ERROR << e.what();  // the files are gone already; only the pass failed
  }
  std::error_code ec;
  // Success is judged by both files being gone, whatever the store reported above.
  if (fs::exists(recordPath, ec) || fs::exists(dataPath, ec)) {
    LOG_ERROR << "no delete file " << fid;
    LOG_ERROR << " - " << recordPath;
    LOG_ERROR << " - " << dataPath;
    return reply.error(web::k500InternalServerError, " Can't delete file " + fid);
  }
  reply.noContent();
}

void GetFileRawHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback, const std::string& segment) {
  LOG_INFO << "---GET FILE RAW REQUEST RECEIVED---";
  Util::Reply reply(callback);
  const std::string fid = Util::FileStore::RecordName(segment);
  std::ifstream in(MakeUploadCsvPath(fid), std::ios::binary);
  if (!in) {
    if (UploadDeleted(fid))
      return reply.error({web::k404NotFound, "404"}, "Not Found " + fid,
                         "Deleted meanwhile: " + MakeUploadCsvPath(fid));
    return reply.error(web::k500InternalServerError, "Input error ", "Input error");
  }
  int32_t longLine = 0;
  std::string body = RawLines(in, CsvLineLimit(), longLine);
  // The limit is read at request time, and the refusal names the first line that exceeds it.
  if (longLine) return reply.error({web::k422UnprocessableEntity, "422"}, LongLineMessage(longLine));
  auto response = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_TEXT_PLAIN);
  response->setBody(std::move(body));
  LOG_INFO << Util::ResponseLine(web::k200OK);
  reply.send(response);
}

void InitFiles(int64_t uploadTtlDays) {
  // The store must be set before leftover parts are removed and before its folder is excluded from
  // static serving.
  SetUploadStore(uploadTtlDays);
  RemoveLeftoverParts();
  web::app().excludeFromStaticFiles(UploadStore().Folder());
  using namespace Constants::Filter;
  auto& app = web::app();
  // GET and DELETE share the route and are told apart by method. Deleting everything is marked
  // long-running.
  app.registerHandler(Route::kUploads, &GetFilesHandler, {web::Get, web::Options, kDebug, kCommon, kContentType});
  app.registerHandler(Route::kUploads, &DeleteFilesListHandler,
                      {web::Delete, web::Options, web::kLongRunning, kDebug, kCommon, kContentType});
  // The body is on disk once the handler runs: filing it is short, and it never waits
  // behind computations.
  app.registerHandler(Route::kUploadsNewFile, &UploadFileHandler,
                      {web::Post, web::Options, web::kReading, web::kStreamedUpload, kDebug, kCommon});
  // An upload without a login is refused before its body is read.
  app.setUploadCheck([](const web::HttpRequestPtr& req) { return Models::IsLoggedIn(req); });
  // Its file takes room in the login's disk quota as it arrives. The login's user is the
  // engine session's (its login name), read here without the engine, which the I/O thread
  // must not wait for.
  app.setUploadMeter([](const web::HttpRequestPtr& req) -> std::shared_ptr<web::UploadMeter> {
    // Without a session no meter is returned, and the handler then files the upload with an empty
    // reservation.
    const Models::SessionPtr session = Models::GeoSession(req);
    return session ? NewUploadRoom(req, session->getUser()) : nullptr;
  });
  // A second file is refused as its part starts, with the reply the handler gives it.
  app.setUploadRefusal([](const web::HttpRequestPtr&) {
    web::HttpResponsePtr refusal;
    // The reply is captured by a callback writing into refusal. This returns the same 403 the
    // handler would give, provided that error calls back before returning.
    web::ResponseCallback keep = [&refusal](const web::HttpResponsePtr& resp) { refusal = resp; };
    Util::Reply(keep).error({web::k403Forbidden, "403"}, "Must only be one file");
    return refusal;
  });
  // The kGUID and kFiles filters run first, so these handlers only see well-formed ids whose
  // record existed when the filter checked.
  app.registerHandler(Route::kFile, &GetFileHandler,
                      {web::Get, web::Options, web::kLongRunning, kDebug, kCommon, kContentType, kGUID, kFiles});
  app.registerHandler(Route::kFile, &DeleteFileHandler, {web::Delete, web::Options, kDebug, kCommon, kGUID, kFiles});
  app.registerHandler(Route::kFileRaw, &GetFileRawHandler, {web::Get, web::Options, kDebug, kCommon, kGUID, kFiles});
}

}  // namespace Components::Files
