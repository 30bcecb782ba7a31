#include "Components/Import/FileFilter.h"

#include <web/log.h>

#include <filesystem>
#include <optional>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Import/UploadStore.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"

namespace Components::Files::Filter {

using Components::Common::Filter::PassOptions;

void FilesFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "FilesFilter", fccb)) return;
  Util::Reply reply(fcb, "FilesFilter");
  // The whole segment must be a GUID; upper case names the files whatever the client wrote.
  const std::optional<Util::PathId> id = Util::TakePathId(req, Constants::Prefix::kFile, reply);
  if (!id) return;
  const std::string fid = Util::GUIDToString(id->guid);
  const std::string path = MakeUploadJsonPath(fid);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    LOG_INFO << "[FilesFilter] " << path;
    return fccb();
  }
  // The reply names the upload, never the server's folder.
  reply.error({web::k404NotFound, "404"}, "Not Found " + fid, path);
}

}  // namespace Components::Files::Filter
