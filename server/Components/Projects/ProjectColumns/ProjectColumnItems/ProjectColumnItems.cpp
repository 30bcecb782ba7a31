#include "Components/Projects/ProjectColumns/ProjectColumnItems/ProjectColumnItems.h"

#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Projects/ProjectColumns/ProjectColumnItems/ProjectColumnItemFilter.h"
#include "Components/Tables/TableColumns/TableColumnItems/ColumnItems.h"

namespace Components::Project::Column::Item {

namespace {

using namespace Constants;

const Common::Column::ItemVariant kProjectItems{
    .read = [](const web::HttpRequestPtr& req, const std::shared_ptr<Json::Value>&, bool,
               Common::Column::ItemParams& params) { return ItemParamFilter(req, params); },
    .newWithoutEditor = {web::k500InternalServerError, Tag::k500KernelUnknownError},
    .newWithoutBody = "Request does not have essential fields. RequestBody  is null",
    .newRefused = "The request body does not match schema, check wiki.",
    .refusedChange = web::k422UnprocessableEntity,
    .deleteFailed = {web::k500InternalServerError, Tag::k500Kernel},
};

}  // namespace

void NewProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, const std::string&,
                                 const std::string& cid) {
  LOG_INFO << "---NEW PROJECT COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::NewItem(req, callback, cid, kProjectItems);
}

void UpdateProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string&, const std::string& cid, const std::string& num) {
  LOG_INFO << "---UPDATE PROJECT COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::UpdateItem(req, callback, cid, num, kProjectItems);
}

void DeleteProjectColumnItemHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                    const std::string&, const std::string& cid, const std::string& num) {
  LOG_INFO << "---DELETE PROJECT COLUMN ITEM REQUEST RECEIVED---";
  Common::Column::DeleteItem(req, callback, cid, num, kProjectItems);
}

void InitProjectColumnItems() {
  using namespace Constants::Filter;
  auto& app = web::app();
  app.registerHandler(Route::kProjectColumnNewItem, &NewProjectColumnItemHandler,
                      {web::Post, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID, kProjectItemColumnGroup});
  app.registerHandler(Route::kProjectColumnItem, &UpdateProjectColumnItemHandler,
                      {web::Put, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID, kProjectItemColumnGroup});
  app.registerHandler(
      Route::kProjectColumnItem, &DeleteProjectColumnItemHandler,
      {web::Delete, web::Options, kDebug, kCommon, kGUID, kProject, kPColumnID, kProjectItemColumnGroup});
}

}  // namespace Components::Project::Column::Item
