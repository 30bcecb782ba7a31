#include "Components/Projects/ProjectColumns/ProjectColumnConditions/ProjectColumnConditionFilter.h"

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnGroup.h"
#include "Components/Util/Util.h"

namespace Components::Project::Column::Condition {

namespace {

using namespace Constants;

// A write the engine refuses: S_FALSE and E_SEQUENCE_OPERATIONS carry the editor's last
// error and are logged at information level with the body; any other code says "Cannot
// write to DB" with WriteDB's message.
void WriteRefused(HRESULT result, IGeoColumnEditor* editor, const std::string& msg, Util::Reply& reply) {
  if (result == S_FALSE || result == E_SEQUENCE_OPERATIONS) {
    const bool sFalse = result == S_FALSE;
    const std::string tag = sFalse ? Tag::k422KernelSFalse : Tag::k422KernelSequenceOperations;
    const Json::Value body = Util::ServerErrorJSON(tag, editor);
    return reply.infoLevel()
        .logAs(Util::ResponseLine(web::k422UnprocessableEntity) +
               (sFalse ? ". S_FALSE: " : ". E_SEQUENCE_OPERATIONS: ") + Util::StyledJSON(body))
        .error({web::k422UnprocessableEntity, tag}, body[Key::kMessage].asString());
  }
  reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, "Cannot write to DB: " + msg,
              "Cannot write to DB" + msg);
}

}  // namespace

const Common::Column::ConditionVariant kVariant{
    .incorrect = " is incorrect: ",
    .onlynewAsNumber = false,
    .noCondition = {web::k500InternalServerError, Tag::k500Kernel},
    .writeRefused = &WriteRefused,
};

namespace Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  static const Common::Column::GroupRefusal kRefusal{{web::k405MethodNotAllowed, Tag::k405Kernel}, "Incorrect group: "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kConditionKinds, kRefusal);
}

void ConditionFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                               web::FilterChainCallback&& fccb) {
  Common::Column::CheckCondition(req, fcb, fccb, kVariant);
}

}  // namespace Filter

}  // namespace Components::Project::Column::Condition
