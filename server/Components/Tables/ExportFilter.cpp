#include "Components/Tables/ExportFilter.h"

#include <fcntl.h>
#include <lode/bstr.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>
#include <sys/stat.h>
#include <web/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/DiskQuota.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/FileStore.h"
#include "Components/Util/FilterParser.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Table::Export::Filter {

namespace {

namespace fs = std::filesystem;
using namespace Constants;

constexpr char kName[] = "LogExportParamFilter";
constexpr char kTag[] = "[LogExportParamFilter] ";
constexpr size_t kMaxNameBytes = 200;

// What one export folder keeps in the disk quota.
struct Counted {
  std::string owner;
  uint64_t bytes = 0;
};

// The prefix and lifetime, set at start-up, and what each export folder counts in the disk
// quota, by folder name. The mutex also keeps one lifetime pass at a time and keeps the
// prefix from being removed under a folder being made.
struct Area {
  std::mutex mutex;
  std::string prefix = "export/";
  int64_t ttl = 10 * 86400;
  std::map<std::string, Counted> folders;
};

constexpr char kOwnerFile[] = ".owner";

Area& TheArea() {
  static Area area;
  return area;
}

// The bytes of the files directly in folder.
uint64_t FolderBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator file(folder, ec); !ec && file != fs::directory_iterator(); file.increment(ec)) {
    std::error_code sizeError;
    const uintmax_t size = file->is_regular_file(sizeError) ? file->file_size(sizeError) : 0;
    if (!sizeError) bytes += size;
  }
  return bytes;
}

// Reads what the area holds, once, as the quota's starting point. Called with the area's
// mutex held.
void CountAreaLocked(Area& area) {
  area.folders.clear();
  std::map<std::string, uint64_t> byUser;
  std::error_code ec;
  for (fs::directory_iterator it(area.prefix, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (!fs::is_directory(it->symlink_status(statError))) continue;
    std::ifstream owner(it->path() / kOwnerFile, std::ios::binary);
    std::string name((std::istreambuf_iterator<char>(owner)), std::istreambuf_iterator<char>());
    if (!owner) name.clear();
    Counted counted{std::move(name), FolderBytes(it->path())};
    byUser[counted.owner] += counted.bytes;
    area.folders[it->path().filename().string()] = std::move(counted);
  }
  Util::DiskQuota::Server().SetKept(kQuotaName, byUser);
}

// A folder gone gives its room back. Called with the area's mutex held.
void ForgetLocked(Area& area, const std::string& folderName) {
  const auto it = area.folders.find(folderName);
  if (it == area.folders.end()) return;
  Util::DiskQuota::Server().Free(kQuotaName, it->second.owner, it->second.bytes);
  area.folders.erase(it);
}

// Brings what the quota keeps for folder to what it holds now; a checked growth throws
// Util::QuotaExceeded and counts nothing more.
void Recount(const fs::path& folder, bool checked) {
  const uint64_t bytes = FolderBytes(folder);
  const std::string name = folder.filename().string();
  Area& area = TheArea();
  Util::DiskQuota& quota = Util::DiskQuota::Server();
  std::string owner;
  uint64_t before;
  {
    std::lock_guard lock(area.mutex);
    const auto it = area.folders.find(name);
    if (it == area.folders.end()) return;  // removed meanwhile
    owner = it->second.owner;
    before = it->second.bytes;
    if (bytes <= before || !checked) {
      if (bytes > before)
        quota.Keep(kQuotaName, owner, bytes - before);
      else
        quota.Free(kQuotaName, owner, before - bytes);
      it->second.bytes = bytes;
      return;
    }
  }
  // Checked outside the area's lock: the quota may ask the other stores.
  Util::DiskQuota::Reservation room =
      quota.Reserve(kQuotaName, owner, bytes - before, Util::DiskQuota::Counters::kRecent);
  std::lock_guard lock(area.mutex);
  const auto it = area.folders.find(name);
  if (it == area.folders.end() || it->second.bytes != before) return;  // removed or counted meanwhile
  it->second.bytes = bytes;
  room.Commit();
}

std::string WithSlash(std::string text) {
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

fs::path Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // "a/b/" names the folder "a/b": without its empty last element it compares as one.
  if (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Whether inner lies in outer or is outer itself.
bool Holds(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  return true;
}

// One byte of ASCII after trimming: what the engine's one-character settings take.
bool OneCharacter(const std::shared_ptr<Json::Value>& body, const std::string& key, char& c) {
  bool ok = true;
  const std::string text = Util::GetJsonString(body, key, ok);
  if (!ok || text.size() != 1 || static_cast<unsigned char>(text[0]) >= 0x80) return false;
  c = text[0];
  return true;
}

// The column name of one "columns" element: "" when absent or null, a number or Boolean
// as its JSON text; none for an array, an object or text that is not whole.
std::optional<std::string> SourceText(const Json::Value& source) {
  if (source.isString()) {
    std::string text = source.asString();
    if (!Util::IsWholeText(text)) return std::nullopt;
    return text;
  }
  if (source.isArray() || source.isObject()) return std::nullopt;
  return Util::ValueText(source);
}

}  // namespace

bool SetExportDirPath(const std::string& text) {
  Area& area = TheArea();
  std::lock_guard lock(area.mutex);
  if (!text.empty()) area.prefix = WithSlash(text);
  std::error_code ec;
  fs::create_directories(area.prefix, ec);
  if (ec) {
    LOG_ERROR << "create_directories: " << area.prefix << ": " << ec.message();
    return false;
  }
  CountAreaLocked(area);
  return true;
}

std::string GetExportDirPath() {
  Area& area = TheArea();
  std::lock_guard lock(area.mutex);
  return area.prefix;
}

void SetExportTTL(int64_t days) {
  Area& area = TheArea();
  std::lock_guard lock(area.mutex);
  area.ttl = Util::FileStore::DaysToSeconds(days);
}

bool IsSafeExportArea(const std::string& documentRoot, const std::vector<std::string>& serverFolders) {
  const std::string prefix = GetExportDirPath();
  const fs::path area = Resolved(prefix);
  std::error_code ec;
  const fs::path cwd = Resolved(fs::current_path(ec).string());
  auto refuse = [&](const std::string& why) {
    LOG_ERROR << "The export folder " << prefix << " " << why
              << ": old exports are removed from it, so it must be a folder of its own";
    return false;
  };
  if (area == area.root_path()) return refuse("is the root folder");
  if (area == cwd) return refuse("is the working folder");
  if (area == Resolved(documentRoot)) return refuse("is the document root");
  for (const std::string& folder : serverFolders)
    if (!folder.empty() && Holds(area, Resolved(folder))) return refuse("holds the server's folder " + folder);
  return true;
}

void RemoveOldExports(int64_t now) {
  Area& area = TheArea();
  std::lock_guard lock(area.mutex);
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(area.prefix, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (!fs::is_directory(it->symlink_status(statError))) continue;
    const std::string name = it->path().filename().string();
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(name.c_str(), &end, 10);
    if (end == name.c_str()) {
      LOG_DEBUG << kTag << "Invalid argument: "
                << "invalid stoull argument";
      continue;
    }
    if (errno == ERANGE) {
      LOG_DEBUG << kTag << "Out of range: "
                << "stoull argument out of range";
      continue;
    }
    LOG_DEBUG << kTag << "Converted Unsigned Long Long: " << number;
    // A folder dated after now (a clock set back) is kept.
    if (now < 0 || number > static_cast<unsigned long long>(now)) continue;
    if (now - static_cast<int64_t>(number) >= area.ttl) old.push_back(it->path());
  }
  for (const fs::path& folder : old) {
    std::error_code removed;
    fs::remove_all(folder, removed);
    if (removed)
      LOG_ERROR << kTag << "Cannot remove " << folder.string() << ": " << removed.message();
    else
      ForgetLocked(area, folder.filename().string());  // what could not be removed still counts
  }
}

std::string CreateExportFile(const std::string& name, const std::string& user) {
  const int64_t now = std::time(nullptr);
  std::string folder;
  {
    Area& area = TheArea();
    std::lock_guard lock(area.mutex);
    std::error_code ec;
    fs::create_directories(area.prefix, ec);  // removed while the server runs
    static std::mutex randomMutex;
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16 && folder.empty(); ++attempt) {
      uint64_t draw;
      {
        std::lock_guard drawLock(randomMutex);
        draw = random();
      }
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(draw));
      const std::string leaf = std::to_string(now) + "_" + suffix;
      const std::string candidate = area.prefix + leaf;
      if (::mkdir(candidate.c_str(), 0755) == 0) {
        folder = candidate;
        area.folders[leaf] = {user, 0};  // counted once its files are written
      } else if (errno != EEXIST) {
        LOG_ERROR << kTag << "Cannot make " << candidate << ": " << std::strerror(errno);
        return "";
      }
    }
  }
  if (folder.empty()) return "";
  const std::string path = folder + "/" + name + ".csv";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::time_t t = now;
    char text[64] = {};
    if (::ctime_r(&t, text) == nullptr) text[0] = '\0';
    out << "Created by Lodegate at " << text;
  }
  std::ofstream(folder + "/" + kOwnerFile, std::ios::binary | std::ios::trunc) << user;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    Recount(folder, false);  // its first line and owner: what the route's check let in
    return path;
  }
  RemoveExportFolder(path);
  return "";
}

void CountExport(const std::string& path) { Recount(fs::path(path).parent_path(), true); }

void RemoveExportFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  Area& area = TheArea();
  std::lock_guard lock(area.mutex);
  if (folder.empty() || Resolved(folder.parent_path().string()) != Resolved(area.prefix)) {
    LOG_ERROR << kTag << "Not an export folder: " << folder.string();
    return;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    LOG_ERROR << kTag << "Cannot remove " << folder.string() << ": " << ec.message();
  else
    ForgetLocked(area, folder.filename().string());
}

web::AttributeKey<lode::Ref<ICSVExport>> ExportEntry(const std::string& tid) {
  return web::AttributeKey<lode::Ref<ICSVExport>>(tid + "export");
}
web::AttributeKey<std::string> ExportPathEntry(const std::string& tid) {
  return web::AttributeKey<std::string>(tid + "exportpath");
}
web::AttributeKey<std::string> ExportNameEntry(const std::string& tid) {
  return web::AttributeKey<std::string>(tid + "exportname");
}

void ExportTTLFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) {
  if (Common::Filter::PassOptions(req, kName, fccb)) return;
  RemoveOldExports(std::time(nullptr));
  fccb();
}

void ExportParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                  web::FilterChainCallback&& fccb) {
  if (Common::Filter::PassOptions(req, kName, fccb)) return;
  Util::Reply reply(fcb, kName);
  const std::string tid = Util::GetIdFromPath(req->path(), Prefix::kTable);
  const lode::Ref<IGeoTable> table = req->attributes()->get(Components::Table::Filter::TableEntry(tid));
  const lode::Ref<IGeoTableEditor> editor = table ? table.As<IGeoTableEditor>() : nullptr;
  if (!editor) return reply.error(web::k500InternalServerError, "Cannot get table editor");
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Request does not have essential field");

  bool ok = true;
  const Models::SessionPtr session = Models::GeoSession(req);
  IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
  lode::Ref<ICSVExport> exporter;
  if (!connector || connector->NewCSVExport(exporter.out()) != S_OK || !exporter)
    return reply.logAs(std::string(kTag) + "Response 500: InternalServerError \nexport is nullptr")
        .error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Export is nullptr");
  exporter->SetHasHeader(true);

  if (body->isMember(Key::kColumns) && (*body)[Key::kColumns].isArray()) {
    for (const Json::Value& column : (*body)[Key::kColumns]) {
      if (!column.isObject()) {
        ok = false;
        continue;
      }
      const std::optional<std::string> source = SourceText(column[Key::kSource]);
      if (!source) {
        ok = false;
        continue;
      }
      const lode::BStr sourceText = lode::BStr::FromUtf8(*source);
      if (column[Key::kCode].isBool()) {
        const bool code = column[Key::kCode].asBool();
        LOG_DEBUG << kTag << "Export by code " << web::ClientText(*source) << " " << code;
        exporter->SetColumnIsCode(sourceText.get(), code);
      }
      exporter->SetColumnsName(sourceText.get(), sourceText.get());
    }
  } else {
    ok = false;  // absent, or not a list of columns
  }
  if (body->isMember(Key::kDelimiter)) {
    char delimiter = 0;
    if (OneCharacter(body, Key::kDelimiter, delimiter)) {
      exporter->SetDelimiter(delimiter);
    } else {
      LOG_ERROR << kTag << "delimiter must be 1 symbol: " << web::ClientText(Util::ValueText((*body)[Key::kDelimiter]));
      ok = false;
    }
  }
  if (body->isMember(Key::kEncoding)) {
    bool read = true;
    const int32_t encoding = Util::GetJsonInt(body, Key::kEncoding, read);
    if (read && encoding >= 1 && encoding <= 3)
      exporter->SetEncoding(static_cast<uint8_t>(encoding));
    else
      ok = false;
  }
  if (body->isMember(Key::kDecSep)) {
    char separator = 0;
    if (OneCharacter(body, Key::kDecSep, separator)) {
      exporter->SetDecimalSeparator(separator);
    } else {
      LOG_ERROR << kTag << "decsep must be 1 symbol: " << web::ClientText(Util::ValueText((*body)[Key::kDecSep]));
      ok = false;
    }
  }
  if (body->isMember(Key::kQuotation)) {
    bool read = true;
    const std::string quotation = Util::GetJsonString(body, Key::kQuotation, read);
    if (!read || !Util::IsWholeText(quotation))
      return reply.error(web::k422UnprocessableEntity, "Parameter is incorrect " + Key::kQuotation);
    exporter->SetQuotes(lode::BStr::FromUtf8(quotation).get());
  }

  lode::Ref<IGeoFilter> filter;
  if (connector->NewFilter(filter.out()) != S_OK || !filter)
    return reply.logAs(std::string(kTag) + "Cannot create filter")
        .engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, connector, "");
  if (body->isMember(Key::kFilter)) {
    const std::string condition = Util::ParseFilter((*body)[Key::kFilter], table.get());
    if (condition.empty()) {
      constexpr char kReason[] = "Some problems with Filter body param";
      LOG_ERROR << kTag << kReason;
      return reply.error(web::k422UnprocessableEntity, "Request to filter is not OK - " + tid + ": " + kReason,
                         "Request to filter is not OK" + tid);
    }
    filter->SetSQLFilter(lode::BStr::FromUtf8(condition).get());
  }
  switch (const HRESULT r = table->DBSetFilter(filter.get())) {
    case S_OK: break;
    case E_SEQUENCE_OPERATIONS:
      return reply.engineError({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, table.get(),
                               "Cannot set filter: E_SEQUENCE_OPERATIONS");
    case S_FALSE:
      return reply.logAs(std::string(kTag) + "Response 500: Internal Server Error S_FALSE\nCannot set filter ")
          .engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, table.get(), "");
    default:
      (void)r;
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, table.get(),
                               "Cannot set filter ");
  }
  if (!ok) return reply.error(web::k422UnprocessableEntity, "ERROR params");
  LOG_INFO << kTag << "OK";
  Common::Filter::RequestEntry entry(req, ExportEntry(tid), std::move(exporter));
  fccb();
}

void ExportFileFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                web::FilterChainCallback&& fccb) {
  if (Common::Filter::PassOptions(req, kName, fccb)) return;
  Util::Reply reply(fcb, kName);
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body) return reply.error(web::k422UnprocessableEntity, "Request does not have essential field");
  const std::string tid = Util::GetIdFromPath(req->path(), Prefix::kTable);
  const lode::Ref<ICSVExport> exporter = req->attributes()->get(ExportEntry(tid));

  bool ok = true;
  const std::string name = Util::GetJsonString(body, Key::kName, ok);
  // Whole text before the format check, which reads UTF-8; the name becomes a file name.
  ok = ok && Util::IsWholeText(name) && !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
       Util::CheckFilenameFormat(name);
  if (!ok)
    return reply.error(web::k422UnprocessableEntity, "Parameter is incorrect " + Key::kName,
                       "Parameter is incorrect " + Key::kName);
  const std::string user = Models::LoginUserName(req).value_or("");
  try {
    // A login already at its quota, or a full export area, makes no export.
    Util::DiskQuota::Server().Reserve(kQuotaName, user, 0, Util::DiskQuota::Counters::kRecent);
  } catch (const Util::QuotaExceeded& e) {
    return reply.error({Util::k507InsufficientStorage, "507"}, e.what());
  }
  const std::string path = CreateExportFile(name, user);
  if (path.empty()) return reply.error(web::k500InternalServerError, "Something wrong with saving file for export");
  if (exporter) exporter->CSVFile(lode::BStr::FromUtf8(path).get());
  LOG_INFO << kTag << "OK";
  Common::Filter::RequestEntry pathEntry(req, ExportPathEntry(tid), path);
  Common::Filter::RequestEntry nameEntry(req, ExportNameEntry(tid), name + ".csv");
  fccb();
}

}  // namespace Components::Table::Export::Filter
