// What the table column routes and their project twins share: the column a column filter
// opened, its editor, and the steps that read, change, clear and create a column. Where
// the project twin answers otherwise, a ColumnRouteVariant says how.
//
//   void UpdateProjectColumnHandler(req, callback, pid, cid) {
//     LOG_INFO << "---UPDATE PROJECT COLUMN REQUEST RECEIVED---";
//     Common::Column::UpdateColumn(req, callback, cid, kProjectColumns);
//   }
#pragma once

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <web/app.h>
#include <web/filter.h>
#include <web/session.h>

#include <string>

#include "Components/Tables/TableColumns/ColumnParams.h"
#include "Components/Util/Reply.h"

namespace Components::Common::Column {

// The column a column filter (TColumnIDFilter, PColumnIDFilter) opened for a request, under
// the CID text.
web::AttributeKey<lode::Ref<IGeoColumn>> ColumnEntry(const std::string& cid);

// The last step of a column filter: the item it found stored as the request's column under
// the CID text while the rest of the chain runs; an item without IGeoColumn answers 500
// "500 Kernel UnknownError" "Cannot get IGeoColumn <CID>". logTag: the filter's name.
void PassColumn(const web::HttpRequestPtr& req, const lode::Ref<IGeoInterface>& item, const std::string& cid,
                const std::string& logTag, Util::Reply& reply, web::FilterChainCallback& fccb);

// The column stored under the CID text; without one answers 500 "500 Kernel UnknownError"
// "Cannot get column" and gives none.
lode::Ref<IGeoColumn> StoredColumn(const web::HttpRequestPtr& req, const std::string& cid, Util::Reply& reply);
// Its editor; a column without one answers refusal with "Cannot get IGeoColumnEditor <CID>".
lode::Ref<IGeoColumnEditor> StoredColumnEditor(const web::HttpRequestPtr& req, const std::string& cid,
                                               Util::Reply& reply, const Util::ErrorStatus& refusal);
lode::Ref<IGeoColumnEditor> StoredColumnEditor(const web::HttpRequestPtr& req, const std::string& cid,
                                               Util::Reply& reply);

// What a project column route answers otherwise than its table twin.
struct ColumnRouteVariant {
  // The reader of a change's body: ReadTableColumnParams or ReadColumnParams.
  bool (*read)(const web::HttpRequestPtr& req, Table::Column::ColumnParams& params);
  Util::ErrorStatus refusedChange;  // a body the reader refuses, or one that changes nothing
  Util::ErrorStatus duplicateName;  // a rename to a name another column has
  Util::ErrorStatus systemElement;  // a write or clear the engine refuses for a system column
  bool writeRefusalFromEditor;  // a refused write carries the editor's last error, not WriteDB's message
  bool emptyListClears;  // ClearData's E_EMPTY_LIST is answered 204
};

// GET: the column's JSON, 200.
void ReplyColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid);
// PUT: the body through the editor's setters and WriteDB, 204. A refused rename stops
// before any other setter and writes nothing; a position is applied after the write.
void UpdateColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                  const ColumnRouteVariant& variant);
// PUT ".../clear": ClearData, 204.
void ClearColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                 const ColumnRouteVariant& variant);

// What a column change answers when the engine refused it with E_TABLE_BUSY (a table it
// changes stayed locked by another session, a refresh of the table say, past the change's
// lock wait; nothing was changed): 409 {"status": "409", "message": kTableBusyMessage}.
// The engine's own text goes to the log only. owner: the engine object that refused.
inline constexpr char kTableBusyMessage[] =
    "The table is busy: a refresh or another change of its data is running. Try again when it has finished.";
template <class Owner>
void ReplyTableBusy(Owner* owner, Util::Reply& reply) {
  lode::BStr why;
  owner->GetLastError(why.out());
  reply.error(web::k409Conflict, kTableBusyMessage, std::string(kTableBusyMessage) + " " + why.utf8());
}

// After owner's NewColumn made column: the members only the editor takes, WriteDB and the
// position, then 201 with the column's JSON. A column whose definition cannot be written
// is deleted again through owner (a failure to do so is logged) and answered 422
// "422 Kernel" with WriteDB's message, logged with writeFailure. Owner: IGeoTableEditor or
// IGeoProjectEditor.
template <class Owner>
void WriteNewColumn(const Table::Column::ColumnParams& params, IGeoColumnEditor* column, Owner* owner,
                    const std::string& writeFailure, Util::Reply& reply);

}  // namespace Components::Common::Column
