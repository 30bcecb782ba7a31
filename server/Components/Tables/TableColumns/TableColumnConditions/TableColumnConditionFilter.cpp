#include "Components/Tables/TableColumns/TableColumnConditions/TableColumnConditionFilter.h"

#include "Components/Constants.h"
#include "Components/Tables/TableColumns/ColumnGroup.h"

namespace Components::Table::Column::Condition {

namespace {

using namespace Constants;

// A write the engine refuses: S_FALSE and E_SEQUENCE_OPERATIONS carry WriteDB's message and
// are logged at information level; any other code is answered 500 with the message too, so
// that the client learns what failed.
void WriteRefused(HRESULT result, IGeoColumnEditor*, const std::string& msg, Util::Reply& reply) {
  if (result == S_FALSE)
    return reply.infoLevel()
        .logAs("Response 500: Internal Server Error. S_FALSE \nCannot write to DB" + msg)
        .error({web::k500InternalServerError, Tag::k500KernelSFalse}, msg);
  if (result == E_SEQUENCE_OPERATIONS)
    return reply.infoLevel()
        .logAs("Response 422: Unprocessable Entity. E_SEQUENCE_OPERATIONS")
        .error({web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}, msg);
  reply.error({web::k500InternalServerError, Tag::k500KernelUnknownError}, msg, "Cannot write to DB" + msg);
}

}  // namespace

const Common::Column::ConditionVariant kVariant{
    .incorrect = " is incorrect : ",
    .onlynewAsNumber = true,
    .noCondition = {web::k500InternalServerError, Tag::k500KernelUnknownError},
    .writeRefused = &WriteRefused,
};

namespace Filter {

void ColumnGroupFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  static const Common::Column::GroupRefusal kRefusal{{web::k405MethodNotAllowed, Tag::k405Kernel}, "Icorrect group: "};
  Common::Column::FilterColumnGroup(req, fcb, fccb, Common::Column::kConditionKinds, kRefusal);
}

void ConditionFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                               web::FilterChainCallback&& fccb) {
  Common::Column::CheckCondition(req, fcb, fccb, kVariant);
}

}  // namespace Filter

}  // namespace Components::Table::Column::Condition
