/*
 * Names engine result codes and object group codes, sorts group codes into table and column kinds,
 * and converts GUIDs to and from text and 32-bit integers. A schema prefix is shared by the whole
 * process and guarded by a mutex. The UTF-16 group names for codes 0 through ggColMethodValue are
 * built once on first use; other codes are converted on every call. IntToGUID and GUIDToInt pack
 * the integer into the last four bytes of Data4, so GUIDToInt(IntToGUID(v)) == v for every int32,
 * negatives included.
 */
#include "core/base/conventions.h"

#include <array>
#include <mutex>

#include "core/base/text.h"

namespace lode::engine {

std::string ResultCodeName(HRESULT code) {
  switch (code) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_DUPLICATE_NAME: return "E_DUPLICATE_NAME";
    case E_SYSTEM_ELEMENT: return "E_SYSTEM_ELEMENT";
    case E_SEQUENCE_OPERATIONS: return "E_SEQUENCE_OPERATIONS";
    case E_EMPTY_LIST: return "E_EMPTY_LIST";
    case E_EXCEPT: return "E_EXCEPT";
    case E_BUSY: return "E_BUSY";
    case S_EMPTY_LIST: return "S_EMPTY_LIST";
    case E_TABLE_BUSY: return "E_TABLE_BUSY";
    // The default branch gives any code a name, so callers never get an empty string.
    default: return "Unknown error code: " + IntToStr(code);
  }
}

std::string GroupDisplayName(int32_t group) {
  switch (group) {
    case ggProjects: return "список проектов";
    case ggProject: return "проект";
    case ggODBC: return "ODBC";
    case ggTechProjects: return "список технологических проектов";
    case ggTechProject: return "технологический проект";
    case ggTables: return "список таблиц";
    case ggTable: return "таблица";
    case ggTableODBC: return "таблица ODBC";
    case ggTableBook: return "Справочник";
    case ggTableBorehole: return "таблица скважин";
    case ggTableBoreholeInclin: return "инклинометрия скважин";
    case ggTableBoreholeSample: return "пробы скважин";
    case ggTableSampleSpotIntervals: return "точечные пробы скважин";
    case ggTableBoreholeDangerZone: return "опасная зона скважины";
    case ggTableBoreholeGeophysics: return "геофизика";
    case ggTableWorking: return "таблица выработок";
    case ggTableWorkingSample: return "пробы выработок";
    case ggTableSampleSpotCoordinates: return "точечные пробы выработки";
    case ggTableTrench: return "таблица траншей";
    case ggTableTrenchPicet: return "пикеты траншеи";
    case ggTableTrenchSample: return "пробы траншеи";
    case ggTableTrenchSampleSpot: return "точечные пробы траншеи";
    case ggTableTrenchDangerZone: return "опасная зона траншеи";
    case ggColumns: return "список колонок";
    case ggColumn: return "значение";
    case ggColID: return "идентификатор PK";
    case ggColPID: return "идентификатор FK";
    case ggComponents: return "список компонентов";
    case ggColFormula: return "формула";
    case ggColListValue: return "значение из списка";
    case ggColListFormuls: return "значение из списка формул";
    case ggColListItem: return "элемент значения из списка";
    case ggColBookValues: return "значение из справочника";
    case ggColCondition: return "кондиция";
    case ggColTruePower: return "истинная мощность";
    case ggColMPoint: return "точка привязки";
    case ggColMethodValue: return "значение метода";
    // Codes with no named case fall back to "Group_" plus the number. The wide table relies on
    // this for gaps between named codes.
    default: return "Group_" + IntToStr(group);
  }
}

std::u16string GroupDisplayNameWide(int32_t group) {
  // Every engine object takes its kind's name when it is made: the codes up to the last
  // column kind are converted once.
  static const std::array<std::u16string, ggColMethodValue + 1> kNames = [] {
    std::array<std::u16string, ggColMethodValue + 1> names;
    // Every slot is filled, including unnamed codes, which hold their "Group_<n>" text.
    for (int32_t g = 0; g <= ggColMethodValue; ++g) names[static_cast<size_t>(g)] = Utf16(GroupDisplayName(g));
    return names;
  }();
  // Negative codes and codes above the last column kind skip the table and are converted on each
  // call.
  if (group >= 0 && group <= ggColMethodValue) return kNames[static_cast<size_t>(group)];
  return Utf16(GroupDisplayName(group));
}

bool IsTableGroup(int32_t g) {
  // The ranges are raw numbers, not group names, so renumbering the group codes means changing
  // them here too.
  return g == ggTable || g == ggTableBook || (g >= 20 && g <= 25) || (g >= 30 && g <= 32) || (g >= 40 && g <= 44);
}

bool IsColumnGroup(int32_t g) {
  // The column kinds are tested by number as well: 100–104, 111, 120–123, 130, 131, 140 and 150.
  return (g >= 100 && g <= 104) || g == 111 || (g >= 120 && g <= 123) || g == 130 || g == 131 || g == 140 || g == 150;
}

std::string GuidToClearString(const GUID& g) { return lode::GuidToString(g); }
std::u16string GuidToClearWideString(const GUID& g) { return lode::GuidToU16(g); }
// The second argument selects the braced form.
std::string GuidToBraced(const GUID& g) { return lode::GuidToString(g, true); }

bool TryStrToGuid(std::string_view s, GUID& g) {
  // With braces or without: a text of 36 characters, or of 38 in braces.
  const auto parsed = lode::ParseGuid(s);
  // On failure g is left as it was.
  if (!parsed) return false;
  g = *parsed;
  return true;
}

// Wide text is converted to UTF-8 first, so it accepts exactly the forms the narrow parser does.
bool TryWideStrToGuid(std::u16string_view s, GUID& g) { return TryStrToGuid(Utf8(s), g); }

GUID IntToGUID(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  GUID g{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  // The value is stored high byte first. For example, 0x01020304 gives Data4[4..7] = 01 02 03 04,
  // and -1 gives four 0xFF bytes.
  g.Data4[4] = static_cast<uint8_t>(v >> 24);
  g.Data4[5] = static_cast<uint8_t>(v >> 16);
  g.Data4[6] = static_cast<uint8_t>(v >> 8);
  g.Data4[7] = static_cast<uint8_t>(v);
  return g;
}

int32_t GUIDToInt(const GUID& g) {
  // The 128-bit number fits in 64 bits exactly when its upper half is zero.
  if (g.Data1 != 0 || g.Data2 != 0 || g.Data3 != 0) return kGuidToIntOverflow;
  const uint32_t low =
      (uint32_t(g.Data4[4]) << 24) | (uint32_t(g.Data4[5]) << 16) | (uint32_t(g.Data4[6]) << 8) | g.Data4[7];
  // Casting back to signed turns 0xFFFFFFFF into -1, the inverse of the unsigned cast in
  // IntToGUID.
  return static_cast<int32_t>(low);
}

namespace {
std::mutex& SchemaMutex() {
  // A function-local static is built on first call, which C++ makes thread-safe, so the mutex
  // exists before any lock.
  static std::mutex m;
  return m;
}
std::u16string& SchemaValue() {
  static auto* v = new std::u16string;  // never destroyed: read until the very end
  return *v;
}
}  // namespace

std::u16string SchemaPrefix() {
  std::lock_guard lock(SchemaMutex());
  // A copy is returned while the lock is held, so a reader never sees a prefix half-written by
  // SetSchemaPrefix.
  return SchemaValue();
}

void SetSchemaPrefix(std::u16string_view prefix) {
  std::lock_guard lock(SchemaMutex());
  SchemaValue() = prefix;
}

}  // namespace lode::engine
