// The vocabulary of the HTTP API, shared by every source file of the server: route
// patterns, path prefixes, header, query and JSON member names, error tags, filter class
// names, code sets, file names and markers. Every value is compared byte for byte; none
// may be trimmed or case-folded.
//
// Routes that extend another route are built from it, so the base must stand above them
// (inline variables of one header are initialised in the order they appear).
#pragma once

#include <map>
#include <set>
#include <string>

namespace Constants {

// The server's version: the "server" response header and the "version" of "/server_info".
inline const std::string kServerVersion = "2025.08.250.1062";

// ---- Files and markers ----
namespace File {
inline const std::string kEngineLibrary = "lodebase_x86_64.so";  // loaded from the program's folder
// The leading "./" makes this path relative to the process's working directory, not to the
// program's folder, so starting the server elsewhere reads a different file.
inline const std::string kConfig = "./config.json";
// The brackets are part of the marker, so a match needs them as written.
inline const std::string kConnectExceptMarker = "[ConnectDB.Except]";
// In the engine's E_BUSY message of a database server that could not take the connection now.
inline const std::string kServerBusyMarker = "cannot take the connection now";
// In the engine's E_BUSY message of a database server that took the connection and did not log
// it in within the connect's bound.
inline const std::string kServerSilentMarker = "did not answer the login within";
// A text reading NULL without the brackets is not this marker.
inline const std::string kNullMarker = "[NULL]";
}  // namespace File

// ---- Error tags ("status" of an error reply) ----
namespace Tag {
// Each tag starts with a three-digit status and the word Kernel, and some add an engine result
// name after a space. The reply's HTTP status is a separate value, so the two must be chosen
// together.
inline const std::string k400Kernel = "400 Kernel";
inline const std::string k403Kernel = "403 Kernel";
inline const std::string k403KernelSystemElement = "403 Kernel E_SYSTEM_ELEMENT";  // column routes
inline const std::string k404Kernel = "404 Kernel";
inline const std::string k404KernelSFalse = "404 Kernel S_FALSE";  // table lookup
inline const std::string k405Kernel = "405 Kernel";
inline const std::string k422Kernel = "422 Kernel";
inline const std::string k422KernelDuplicateName = "422 Kernel E_DUPLICATE_NAME";  // tables and columns
inline const std::string k422KernelSequenceOperations = "422 Kernel E_SEQUENCE_OPERATIONS";
inline const std::string k422KernelSFalse = "422 Kernel S_FALSE";
inline const std::string k500Kernel = "500 Kernel";
inline const std::string k500KernelSequenceOperations = "500 Kernel E_SEQUENCE_OPERATIONS";
inline const std::string k500KernelSFalse = "500 Kernel S_FALSE";
inline const std::string k500KernelUnknownError = "500 Kernel UnknownError";
// Imports and ODBC sources
inline const std::string k400KernelNullptr = "400 Kernel nullptr";
inline const std::string k404KernelEmptyList = "404 Kernel E_EMPTY_LIST";
inline const std::string k422KernelEmptyList = "422 Kernel E_EMPTY_LIST";
inline const std::string k422KernelExcept = "422 Kernel E_EXCEPT";
inline const std::string k500KernelNullptr = "500 Kernel nullptr";
}  // namespace Tag

// ---- Route patterns ----
namespace Route {
// Login and server information
inline const std::string kAuth = "/auth";
inline const std::string kServerInfo = "/server_info";

// Projects
inline const std::string kProjects = "/projects";
// "tech" and "newproject" are literal segments. GUIDFilter looks for "/project/" with its trailing
// slash, which "/projects/..." never contains, so it never inspects these paths.
inline const std::string kTechProjects = "/projects/tech";
inline const std::string kNewProject = "/projects/newproject";
inline const std::string kProject = "/project/{PID}";
// This is a different shape from kProjectTech: here "tech" precedes the technical project's
// identifier, there it follows a project identifier. Both paths contain "/project/", and
// GUIDFilter's "tech" skip applies only to this one.
inline const std::string kTechProject = "/project/tech/{TechPID}";
inline const std::string kProjectTech = "/project/{PID}/tech";
inline const std::string kProjectClear = "/project/{PID}/clear";
// Expands to "/project/{PID}/newtable"; changing kProject moves every route built on it.
inline const std::string kProjectNewTable = kProject + "/newtable";
inline const std::string kProjectNewColumn = kProject + "/newcolumn";
inline const std::string kProjectColumn = kProject + "/column/{CID}";
inline const std::string kProjectColumnClear = kProjectColumn + "/clear";
inline const std::string kProjectColumnNewItem = kProjectColumn + "/newitem";
// ([0-9]+) is written as a regular-expression group rather than a {name} placeholder, so the full
// pattern reads "/project/{PID}/column/{CID}/item/([0-9]+)" and the item number can only be
// digits.
inline const std::string kProjectColumnItem = kProjectColumn + "/item/([0-9]+)";
inline const std::string kProjectColumnCondition = kProjectColumn + "/condition";
inline const std::string kProjectColumnRefresh = kProjectColumn + "/refresh";

// Tables
inline const std::string kTable = "/table/{TID}";
inline const std::string kTableClear = kTable + "/clear";
inline const std::string kTableNewTable = kTable + "/newtable";
inline const std::string kTableNewColumn = kTable + "/newcolumn";
inline const std::string kTableColumn = kTable + "/column/{CID}";
inline const std::string kTableColumnClear = kTableColumn + "/clear";
inline const std::string kTableColumnNewItem = kTableColumn + "/newitem";
// Only the table column has a multiitem route; the project column has none.
inline const std::string kTableColumnMultiItem = kTableColumn + "/multiitem";
inline const std::string kTableColumnItem = kTableColumn + "/item/([0-9]+)";
inline const std::string kTableColumnCondition = kTableColumn + "/condition";
inline const std::string kTableColumnRefresh = kTableColumn + "/refresh";
// The five alternatives are written out here instead of taken from Layout, so a new layout word
// must be added in both places. The closing $ anchors the word at the end of the path.
inline const std::string kTableData = kTable + "/data/(bycol|byrow|byarray|byobj|byarrayobj)$";
// A digits-only segment, so it cannot spell one of the layout words that kTableData accepts.
inline const std::string kTableDataRow = kTable + "/data/([0-9]+)";
inline const std::string kTableNewLine = kTable + "/newline";
inline const std::string kTableMultiData = kTable + "/multidata";
inline const std::string kTableCheck = kTable + "/check";
inline const std::string kTableExport = kTable + "/export";

// Uploaded files, imports, ODBC sources and scenarios
inline const std::string kUploads = "/uploads";
// "newfile" is a literal segment under "/uploads", which no prefix covers.
inline const std::string kUploadsNewFile = "/uploads/newfile";
inline const std::string kFile = "/file/{FID}";
inline const std::string kFileRaw = kFile + "/raw";
// Same five words as kTableData, but wrapped in braces and without the $.
inline const std::string kFileRawLayout = kFile + "/raw/{(bycol|byrow|byarray|byobj|byarrayobj)}";
// Same shape as kFile with "import" in place of the identifier; GUIDFilter lets this one word
// through under "/file/".
inline const std::string kFileImport = "/file/import";
inline const std::string kOdbcTables = "/odbc/tables";
inline const std::string kOdbcTable = "/odbc/table";
// Repeats the five layout words as well; keep it in step with Layout and the table routes.
inline const std::string kOdbcTableRaw = "/odbc/table/raw/{(bycol|byrow|byarray|byobj|byarrayobj)}";
inline const std::string kOdbcImport = "/odbc/import";
// Every other ODBC pattern begins with this text.
inline const std::string kOdbc = "/odbc";
inline const std::string kOdbcNewScenario = "/odbc/newscenario";
// Prefix::kScenario matches "/scenario/" here, but it is not among the prefixes GUIDFilter checks.
inline const std::string kOdbcScenario = "/odbc/scenario/{SID}";
}  // namespace Route

// ---- Path prefixes: an identifier of 36 characters follows each (GetIdFromPath) ----
namespace Prefix {
// Each prefix ends with a slash, so "/projects/..." never contains kProject. GUIDFilter searches
// anywhere in the path, so "/project/tech/" paths contain both kProject and kTechProject.
inline const std::string kProject = "/project/";
inline const std::string kTechProject = "/project/tech/";
// "/project/tech/<id>" contains it, but a path ending in "/tech" with no slash after it does not.
inline const std::string kTech = "/tech/";
inline const std::string kTable = "/table/";
inline const std::string kColumn = "/column/";
// Together with kColumn, this is the only prefix whose identifier GUIDFilter lets through as a
// word ("import" and "new").
inline const std::string kFile = "/file/";
inline const std::string kScenario = "/scenario/";
}  // namespace Prefix

// ---- Request header and query parameters ----
namespace Header {
// DebugFilter reads the test name under this header name.
inline const std::string kDebug = "debug";
}  // namespace Header

namespace Query {
inline const std::string kRecursion = "recursion";
// Same text as Key::kNameTable but a separate constant, as are kDelimiter, kEncoding, kQuotation
// and kFilterGuid; query names and JSON member names can change independently.
inline const std::string kNameTable = "nametable";
inline const std::string kIsLocal = "isLocal";
inline const std::string kDelimiter = "delimiter";
inline const std::string kEncoding = "encoding";
inline const std::string kQuotation = "quotation";
inline const std::string kFilterByFK = "filterByFK";
inline const std::string kFilterByColName = "filterByColName";
// Mixed case is part of the name; since matching is byte for byte, "valint" would be a different
// parameter.
inline const std::string kValInt = "ValInt";
inline const std::string kValStr = "ValStr";
inline const std::string kPage = "page";
inline const std::string kPerPage = "perpage";
inline const std::string kFilterGuid = "filterguid";
}  // namespace Query

// ---- JSON member names (one constant per word, wherever the word is used) ----
namespace Key {
// Login and ODBC "connection"
inline const std::string kUser = "user";
// The member is "passwd", not "password".
inline const std::string kPasswd = "passwd";
inline const std::string kServer = "server";
inline const std::string kDatabase = "database";
// User query
inline const std::string kId = "id";
inline const std::string kName = "name";
// Server information
inline const std::string kVersion = "version";
// ServerInfoHandler puts Components::DB::EngineVersion() under this member.
inline const std::string kLodebaseDll = "lodebasedll";
inline const std::string kHostIp = "hostIp";
inline const std::string kHostName = "hostName";
inline const std::string kOsName = "osName";
// currentTime holds the seconds from std::time as an unsigned 64-bit number; currentTimeText holds
// the same instant as local text.
inline const std::string kCurrentTime = "currentTime";
inline const std::string kCurrentTimeText = "currentTimeText";
// Filled from the enableTableAutoClear switch given to InitCommon, so the member's name and the
// switch's name differ.
inline const std::string kAllowDeletionWithoutClearing = "allowDeletionWithoutClearing";
inline const std::string kActiveDirectory = "activeDirectory";
// Error reply
inline const std::string kStatus = "status";
inline const std::string kMessage = "message";
// Projects and tables
inline const std::string kNewName = "newname";
inline const std::string kNameTable = "nametable";
inline const std::string kGroupTable = "grouptable";
// Project parameters
inline const std::string kAxis = "axis";
inline const std::string kXMin = "xmin";
inline const std::string kYMin = "ymin";
inline const std::string kZMin = "zmin";
inline const std::string kXMax = "xmax";
inline const std::string kYMax = "ymax";
inline const std::string kZMax = "zmax";
inline const std::string kXStep = "xstep";
inline const std::string kYStep = "ystep";
inline const std::string kZStep = "zstep";
inline const std::string kXLetter = "xletter";
inline const std::string kYLetter = "yletter";
inline const std::string kZLetter = "zletter";
inline const std::string kInclinAngle = "inclinangle";
inline const std::string kXGeo = "xgeo";
inline const std::string kYGeo = "ygeo";
inline const std::string kAzimuth = "azimuth";
inline const std::string kAngle = "angle";
inline const std::string kIdTech = "idtech";
// Columns
inline const std::string kColName = "colname";
inline const std::string kTypeData = "typedata";
inline const std::string kTypeColumn = "typecolumn";
inline const std::string kComponent = "component";
inline const std::string kAttribute = "attribute";
inline const std::string kMin = "min";
inline const std::string kMax = "max";
inline const std::string kMeasure = "measure";
inline const std::string kFormula = "formula";
inline const std::string kDefault = "default";
inline const std::string kAssociated = "associated";
inline const std::string kUnique = "unique";
inline const std::string kRequired = "required";
inline const std::string kPosition = "position";
inline const std::string kTables = "tables";
inline const std::string kAutoAdd = "autoadd";
// List items
inline const std::string kItems = "items";
inline const std::string kNum = "num";
inline const std::string kColor = "color";
inline const std::string kCod = "cod";
// Conditions
inline const std::string kTypMest = "typmest";
inline const std::string kParams = "params";
inline const std::string kInclin = "inclin";
inline const std::string kComponents = "components";
inline const std::string kOnlyNew = "onlynew";
// Filter language
inline const std::string kOr = "or";
inline const std::string kAnd = "and";
inline const std::string kOperator = "operator";
inline const std::string kValue = "value";
// Table data
inline const std::string kFilter = "filter";
inline const std::string kDistinct = "distinct";
inline const std::string kOrder = "order";
// The space belongs to the name.
inline const std::string kSaveFilter = "save filter";
// Upper case, unlike most members.
inline const std::string kPK = "PK";
inline const std::string kFilterGuid = "filterguid";
// Checks
inline const std::string kVal = "val";
inline const std::string kCid = "cid";
inline const std::string kTid = "tid";
// Uploaded files and their index
inline const std::string kFid = "fid";
inline const std::string kFileName = "filename";
inline const std::string kSize = "size";
inline const std::string kMd5 = "md5";
inline const std::string kTime = "time";
inline const std::string kFiles = "files";
// File import and export
inline const std::string kColumns = "columns";
inline const std::string kSource = "source";
inline const std::string kReceiver = "receiver";
inline const std::string kAutoIncrement = "autoincrement";
inline const std::string kCode = "code";
inline const std::string kOnError = "onerror";
inline const std::string kDelimiter = "delimiter";
inline const std::string kEncoding = "encoding";
inline const std::string kDecSep = "decsep";
inline const std::string kQuotation = "quotation";
inline const std::string kPrimaryColName = "primarycolname";
inline const std::string kForeignColName = "foreigncolname";
// Camel case, like the server-information members.
inline const std::string kAddToFiles = "addToFiles";
// ODBC
inline const std::string kConnection = "connection";
inline const std::string kSqlReq = "sqlreq";
inline const std::string kTidReceiver = "tidreceiver";
// Scenarios
inline const std::string kScenarios = "scenarios";
inline const std::string kSid = "sid";
inline const std::string kData = "data";
}  // namespace Key

// Names of condition parameters, used only through ConditionParamNames.
namespace ConditionParam {
inline const std::string kMinB = "minb";
inline const std::string kMinZ = "minz";
inline const std::string kMinM = "minm";
inline const std::string kMaxM = "maxm";
inline const std::string kZln = "zln";
inline const std::string kBalans = "balans";
inline const std::string kZBalans = "zbalans";
inline const std::string kMinMP = "minmp";
inline const std::string kMinSod = "minsod";
inline const std::string kCutoff = "cutoff";
inline const std::string kMaxWaste = "maxwaste";
inline const std::string kMinOre = "minore";
// The only name with an underscore; "calc_type" still sorts before "cutoff" because 'a' comes
// before 'u'.
inline const std::string kCalcType = "calc_type";
}  // namespace ConditionParam

// ---- Data-layout words (LayoutCode turns one into the engine's code) ----
namespace Layout {
inline const std::string kByCol = "bycol";
inline const std::string kByRow = "byrow";
inline const std::string kByObj = "byobj";
inline const std::string kByArray = "byarray";
inline const std::string kByArrayObj = "byarrayobj";
}  // namespace Layout

// ---- Code sets ----
inline const std::set<int> CheckCodes{1, 2, 3, 4, 5, 6, 7, 8, 9};
// DataTypeCodes and MeasureCodes hold the same values but are separate sets, so either can change
// alone.
inline const std::set<int> DataTypeCodes{0, 1, 2, 3, 4};
inline const std::set<int> ColumnTypeCodes{101, 102, 103, 104, 111, 120, 121, 122, 123, 130, 131, 140, 150};
// 11 is in both table-group sets; every other code belongs to only one of them.
inline const std::set<int> ProjectTableGroupCodes{11, 13, 20, 30, 40};
inline const std::set<int> InnerTableGroupCodes{11, 21, 22, 23, 24, 25, 31, 32, 41, 42, 43, 44};
inline const std::set<int> MeasureCodes{0, 1, 2, 3, 4};
inline const std::set<int> MeasurementTypeCodes{0, 1, 2, 3, 4, 5, 6, 7, 8};

// The parameters a condition's "params" must hold, by "typmest"; each set iterates in
// ascending byte order of the names.
inline const std::map<int, std::set<std::string>> ConditionParamNames = [] {
  using namespace ConditionParam;
  // The lambda runs once during static initialisation, after the ConditionParam names above it.
  // grade and rules are copied into each entry that uses them, so no two entries share storage.
  // grade iterates as "maxm", "minb", "minm", "minz", whatever order the braces list.
  const std::set<std::string> grade{kMaxM, kMinB, kMinM, kMinZ};
  const std::set<std::string> rules{kCalcType, kCutoff, kMaxWaste, kMinOre};
  // Keys 0 through 8 are all present; the map iterates them in ascending order, not in the order
  // written, and a lookup of any other "typmest" finds nothing.
  return std::map<int, std::set<std::string>>{
      {1, {kMaxM, kMinM, kZln}},
      {2, {kMaxM, kMinM}},
      {3, {kBalans, kMaxM, kMinMP, kMinSod, kZBalans}},
      {6, rules},
      {7, rules},
      {8, rules},
      {0, grade},
      {4, grade},
      {5, grade},
  };
}();

// ---- Filter class names, as routes list them ----
namespace Filter {
// Each text must equal the fully qualified name of its filter class, because routes list filters
// by these names, as InitCommon does with kDebug and kCommon. Renaming a class or namespace needs
// the same change here.
inline const std::string kDebug = "Components::Common::Filter::DebugFilter";
inline const std::string kCommon = "Components::Common::Filter::CommonFilter";
inline const std::string kContentType = "Components::Common::Filter::ContentTypeFilter";
inline const std::string kGUID = "Components::Common::Filter::GUIDFilter";

inline const std::string kProject = "Components::Project::Filter::ProjectFilter";
inline const std::string kTechProject = "Components::Project::Filter::TechProjectFilter";
inline const std::string kProjectParam = "Components::Project::Filter::ProjectParamFilter";
inline const std::string kProjectNewColumnParams = "Components::Project::Column::Filter::NewColumnParamsFilter";
inline const std::string kPColumnID = "Components::Project::Column::Filter::PColumnIDFilter";
// Several classes are named ColumnGroupFilter; only the namespace path tells the item, condition
// and refresh ones apart, for projects and for tables.
inline const std::string kProjectItemColumnGroup = "Components::Project::Column::Item::Filter::ColumnGroupFilter";
inline const std::string kProjectCondition = "Components::Project::Column::Condition::Filter::ConditionFilter";
inline const std::string kProjectConditionColumnGroup =
    "Components::Project::Column::Condition::Filter::ColumnGroupFilter";
inline const std::string kProjectRefreshColumnGroup = "Components::Project::Column::Refresh::Filter::ColumnGroupFilter";

inline const std::string kTable = "Components::Table::Filter::TableFilter";
inline const std::string kTableParam = "Components::Table::Filter::TableParamFilter";
inline const std::string kTableNewColumnParams = "Components::Table::Column::Filter::NewColumnParamsFilter";
inline const std::string kTColumnID = "Components::Table::Column::Filter::TColumnIDFilter";
inline const std::string kTableItemColumnGroup = "Components::Table::Column::Item::Filter::ColumnGroupFilter";
inline const std::string kTableCondition = "Components::Table::Column::Condition::Filter::ConditionFilter";
inline const std::string kTableConditionColumnGroup = "Components::Table::Column::Condition::Filter::ColumnGroupFilter";
inline const std::string kTableRefreshColumnGroup = "Components::Table::Column::Refresh::Filter::ColumnGroupFilter";
inline const std::string kTableDataParams = "Components::Table::Data::Filter::TableParamsFilter";
inline const std::string kCheckParam = "Components::Table::Check::Filter::CheckParamFilter";
inline const std::string kExportTTL = "Components::Table::Export::Filter::ExportTTLFilter";
inline const std::string kExportParams = "Components::Table::Export::Filter::ExportParamsFilter";
inline const std::string kExportFile = "Components::Table::Export::Filter::ExportFileFilter";

inline const std::string kFiles = "Components::Files::Filter::FilesFilter";
inline const std::string kImportFileParams = "Components::Import::Filter::FileParamsFilter";
inline const std::string kImportParams = "Components::Import::Filter::ImportParamsFilter";
inline const std::string kImportFixFK = "Components::Import::Filter::FixFKFilter";
inline const std::string kODBCParam = "Components::DB::ODBC::Filter::ODBCParamFilter";
inline const std::string kODBCSource = "Components::DB::ODBC::Filter::ODBCSourceFilter";
inline const std::string kODBCSQLRequest = "Components::DB::ODBC::Filter::ODBCSQLRequestFilter";
// A class named ImportParamsFilter also exists under Components::Import::Filter (kImportParams);
// the two are told apart only by namespace.
inline const std::string kODBCImportParams = "Components::DB::ODBC::Filter::ImportParamsFilter";
inline const std::string kScenario = "Components::DB::ODBC::Scenario::Filter::ScenarioFilter";
inline const std::string kScenarioParam = "Components::DB::ODBC::Scenario::Filter::ScenarioParamFilter";
}  // namespace Filter

}  // namespace Constants
