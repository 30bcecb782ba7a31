#include "Components/Tables/TableData/TableDataFilter.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <web/log.h>

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Components/CommonFilter.h"
#include "Components/Constants.h"
#include "Components/Tables/TableData/SavedFilters.h"
#include "Components/Tables/TableFilter.h"
#include "Components/Util/EngineRoute.h"
#include "Components/Util/FilterParser.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Table::Data::Filter {

namespace {

using namespace Constants;

constexpr char kTag[] = "[TableParamFilter] ";

lode::BStr Bstr(const std::string& text) { return lode::BStr::Adopt(Util::StringToBstr(text)); }

// A column name from outside that the table has; the engine takes it only as whole text.
bool TableHasColumn(IGeoTable* table, const std::string& name) {
  if (!Util::IsWholeText(name)) return false;
  lode::Ref<IGeoColumn> column;
  return table->ColumnByName(Bstr(name).get(), column.out()) == S_OK && column;
}

// The column a name from outside resolves to; the null GUID when none.
GUID ColumnId(IGeoTable* table, const std::string& name) {
  lode::Ref<IGeoColumn> column;
  GUID id{};
  if (Util::IsWholeText(name) && table->ColumnByName(Bstr(name).get(), column.out()) == S_OK && column)
    column->GetID(&id);
  return id;
}

// A "distinct" read lists the values of one column: an order by any other (the ID too) has
// no value to sort them by, and the database refuses it. Why, naming the order; nullopt when
// the order names the distinct column alone, or there is no order.
std::optional<std::string> DistinctOrderRefusal(const web::HttpRequestPtr& req, IGeoTable* table) {
  const std::shared_ptr<Json::Value> body = Util::ObjectBody(req);
  if (!body || !body->isMember(Key::kDistinct) || !body->isMember(Key::kOrder)) return std::nullopt;
  bool ok = true;
  const std::string distinct = Util::GetJsonString(body, Key::kDistinct, ok);
  const GUID distinctId = ColumnId(table, distinct);
  // Both were read and checked into the filter before.
  for (const Json::Value& entry : std::as_const(*body)[Key::kOrder]) {
    const std::string name = entry[Key::kName].asString();
    if (ColumnId(table, name) != distinctId)
      return "Order by \"" + name + "\" does not apply to the distinct values of \"" + distinct +
             "\": order them by \"" + distinct + "\" alone.";
  }
  return std::nullopt;
}

// The reason of a refusal, logged and kept for the reply.
std::optional<std::string> Refuse(const std::string& line) {
  LOG_ERROR << kTag << line;
  return line;
}

}  // namespace

web::AttributeKey<lode::Ref<IGeoFilter>> DataFilterEntry(const std::string& tid) {
  return web::AttributeKey<lode::Ref<IGeoFilter>>(tid + "DataFilter");
}

std::optional<int32_t> LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::string> RequestToFilter(const web::HttpRequestPtr& req, lode::Ref<IGeoFilter>& filter,
                                           IGeoTable* table) {
  const Models::SessionPtr session = Models::GeoSession(req);
  IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
  filter = nullptr;
  if (!connector || connector->NewFilter(filter.out()) != S_OK || !filter) return Refuse("Cannot create filter ");

  const std::string fk = req->getParameter(Query::kFilterByFK);
  if (!fk.empty()) {
    LOG_INFO << kTag << "FK: " << web::ClientText(fk);
    const std::optional<int32_t> value = LeadingInt(fk);
    if (!value) return Refuse("PAR_filterByFK must be integer!");
    filter->SetFilterByFK(*value);
  }

  const std::string colName = req->getParameter(Query::kFilterByColName);
  const std::string valInt = req->getParameter(Query::kValInt);
  const std::string valStr = req->getParameter(Query::kValStr);
  const std::string filterGuid = req->getParameter(Query::kFilterGuid);
  if (!colName.empty()) LOG_INFO << kTag << "Col Name: " << web::ClientText(colName);
  // The engine writes the column's stored name and binds the value; the name must be one of
  // the table's columns.
  auto checkColumn = [&] {
    if (colName.empty()) return Refuse("Request does not have column name. For this filter column name is required.");
    if (!TableHasColumn(table, colName)) return Refuse("filterByColName: column not exist " + web::ClientText(colName));
    return std::optional<std::string>();
  };
  if (!valInt.empty()) {
    if (std::optional<std::string> refusal = checkColumn()) return refusal;
    LOG_INFO << kTag << "filterByColName" << web::ClientText(colName) << "ValInt" << web::ClientText(valInt);
    const std::optional<int32_t> value = LeadingInt(valInt);
    if (!value) return Refuse("filterByColValInt must be integer!");
    filter->SetFilterByInt(Bstr(colName).get(), *value);
  }
  if (!valStr.empty()) {
    if (std::optional<std::string> refusal = checkColumn()) return refusal;
    LOG_INFO << kTag << "filterByColName " << web::ClientText(colName) << " ValStr " << web::ClientText(valStr);
    if (!Util::IsWholeText(valStr)) return Refuse("ValStr is not whole text");
    filter->SetFilterByStr(Bstr(colName).get(), Bstr(valStr).get());
  }

  if (const std::shared_ptr<Json::Value> body = Util::ObjectBody(req)) {
    FilterStore().CreateFolder();
    const Json::Value& members = *body;
    if (members.isMember(Key::kFilter)) {
      const std::string text = Util::ParseFilter(members[Key::kFilter], table);
      LOG_DEBUG << kTag << "RequestToFilter " << web::ClientText(text);
      if (text.empty()) return Refuse("Some problems with Filter body param");
      GUID id{};
      table->GetID(&id);
      if (session) session->keepFilterText(Util::GUIDToString(id), text);
      filter->SetSQLFilter(Bstr(text).get());
    }
    if (members.isMember(Key::kDistinct)) {
      bool ok = true;
      const std::string name = Util::GetJsonString(body, Key::kDistinct, ok);
      if (!ok) return Refuse("Some problems with Distinct body param");
      if (!TableHasColumn(table, name)) return Refuse("Distinct: Column not exist");
      filter->SetDistinct(Bstr(name).get());
    }
    if (members.isMember(Key::kOrder)) {
      const std::string text = Util::ParseSort(members[Key::kOrder], table);
      if (text.empty()) return Refuse("Some problems with Order body param");
      filter->SetSQLOrder(Bstr(text).get());
    }
  }

  if (!filterGuid.empty()) {
    // Only a GUID names a saved filter's file; its text is written in upper case.
    const std::optional<GUID> guid = Util::ParseGUID(filterGuid);
    if (!guid) return Refuse("NOT FOUND " + web::ClientText(filterGuid));
    const std::string name = Util::GUIDToString(*guid);
    const std::optional<std::string> saved = LoadSavedFilter(name);
    if (!saved) return Refuse("NOT FOUND " + web::ClientText(filterGuid));
    LOG_INFO << kTag << name;
    LOG_DEBUG << kTag << "Got filter: " << web::ClientText(*saved);
    filter->SetSQLFilter(Bstr(*saved).get());
  }

  int32_t page = 1;
  int32_t perPage = 500;
  if (const std::string text = req->getParameter(Query::kPage); !text.empty()) {
    const std::optional<int32_t> value = LeadingInt(text);
    if (!value) return Refuse("page must be integer!");
    if (*value >= 1) page = *value;
  }
  if (const std::string text = req->getParameter(Query::kPerPage); !text.empty()) {
    const std::optional<int32_t> value = LeadingInt(text);
    if (!value) return Refuse("perpage must be integer!");
    if (*value >= 1 && *value <= 500) perPage = *value;
  }
  filter->SetPage(page, perPage);
  return std::nullopt;
}

void TableParamsFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  if (Common::Filter::PassOptions(req, "TableParamFilter", fccb)) return;
  Util::Reply reply(fcb, "TableParamFilter");
  const std::string tid = Util::GetIdFromPath(req->path(), Prefix::kTable);
  if (!Util::IsUUID(tid)) return reply.error(web::k400BadRequest, "Table ID doen't match GUID fromat: " + tid);
  const lode::Ref<IGeoTable> table = req->attributes()->get(Components::Table::Filter::TableEntry(tid));
  if (!table) return reply.error(web::k404NotFound, "Cannot found table with ID: " + tid);
  lode::Ref<IGeoFilter> filter;
  try {
    if (const std::optional<std::string> refusal = RequestToFilter(req, filter, table.get()))
      return reply.error(web::k422UnprocessableEntity, "Request to filter is not OK" + tid + ": " + *refusal);
    if (const std::optional<std::string> refusal = DistinctOrderRefusal(req, table.get()))
      return reply.error(web::k422UnprocessableEntity, *refusal, web::ClientText(*refusal));
  } catch (const Util::StorageError& e) {
    return reply.error({web::k500InternalServerError, "500"}, "Storage error", e.what());
  }
  switch (const HRESULT r = table->DBSetFilter(filter.get())) {
    case S_OK: break;
    case E_SEQUENCE_OPERATIONS:
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelSequenceOperations}, table.get(),
                               "Cannot set filter: E_SEQUENCE_OPERATIONS");
    case S_FALSE:  // the one refusal the filter leaves out of the log
      return reply.unlogged().engineError({web::k500InternalServerError, Tag::k500KernelSFalse}, table.get(), "");
    default:
      (void)r;
      return reply.engineError({web::k500InternalServerError, Tag::k500KernelUnknownError}, table.get(),
                               "Cannot set filter ");
  }
  LOG_INFO << kTag << "OK";
  Common::Filter::RequestEntry entry(req, DataFilterEntry(tid), std::move(filter));
  fccb();
}

}  // namespace Components::Table::Data::Filter
