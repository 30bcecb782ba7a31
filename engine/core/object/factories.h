// The engine's objects and services that the core hands out but whose classes live
// elsewhere: declared here, defined with their classes (engine/core/session, engine/tables,
// engine/calculations, engine/exchange) and linked like any other function, so a missing
// definition is a link error.
#pragma once

#include <string_view>

#include "core/object/com_object.h"
#include "lodebase/exchange.h"
#include "lodebase/projects.h"
#include "lodebase/session.h"
#include "lodebase/tables.h"

struct IQueryBuilder;

namespace lode::engine {

struct TGeoColumnData;
class TGeoColumnEditor;
namespace catalogue {
struct TTableData;
}

// A new, unconnected engine session (TgeoDB), with one reference owned by the caller.
// Defined with the session (engine/core/session).
ComPtr<IGeoConnectDB> NewSession();

// The point of a borehole trajectory for the export GetInclinPointCoord, computed with the
// borehole and inclinometry tables: S_OK with x, y, z set, or S_FALSE with them untouched;
// never throws. Defined with the trajectories (engine/tables).
HRESULT InclinPointCoord(int32_t row, IBorehole* borehole, IBoreholeInclin* inclin, double length, double* x, double* y,
                         double* z);

// The column editor of the class the record's kind selects (every column is made here),
// with one reference owned by the caller. Connector and owner may be null (the columns of
// a table read through ODBC). The record's DBName comes back in lower case. Never fails.
// Defined with the column model (engine/tables).
ComPtr<TGeoColumnEditor> NewColumnEditorObject(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data);
// The same over a copy of data, handed out through IGeoColumnEditor.
void CreateColumnEditor(IGeoColumnEditor** editor, IQueryBuilder* connector, IGeoInterface* owner,
                        const TGeoColumnData& data);
// The column editors of the computed kinds, which NewColumnEditorObject makes by the
// record's kind: formula (111), list of formulas (121), condition (130) and true thickness
// (131). Arguments as there. Defined with their classes (engine/calculations).
ComPtr<TGeoColumnEditor> NewFormulaColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data);
ComPtr<TGeoColumnEditor> NewListFormulsColumnEditor(IQueryBuilder* connector, IGeoInterface* owner,
                                                    TGeoColumnData& data);
ComPtr<TGeoColumnEditor> NewConditionColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data);
ComPtr<TGeoColumnEditor> NewTruePowerColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data);

// The table factory: the table object of the row's kind (data.Group), owned by data.Owner,
// handed out with one reference for the caller, then loaded (its columns read; the result
// is not examined). Defined with the table classes (engine/tables), where each table kind
// adds its class.
void CreateTableObject(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);

// A project object (TGeoProject) of kind 2 (geological) or 5 (technical), owned by owner
// (the project list, or none), with one reference for the caller. A geological project
// reads its bound technical project, a technical one its own extents; the tables load on
// first use. Defined with the project classes (engine/tables).
void CreateProject(IGeoProject** project, IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group,
                   std::u16string_view name);
// The project list (TGeoProjects) of mode 1 (geological) or 4 (technical), loaded, with
// one reference for the caller; answers the load's code (a list that failed is empty).
HRESULT CreateProjectList(IGeoProjects** projects, IQueryBuilder* connector, int32_t mode);

// The data check of number (1 to 9) on table, which must answer ISystemTableEditor; the
// check runs its statements on a clone of connector. S_FALSE and no check for another
// number (logged) or another table. Defined with the checks (engine/exchange).
HRESULT CreateTableCheck(IGeoTableEditor* table, int32_t number, IQueryBuilder* connector, IGeoTableCheck** check);

// A new CSV importer (TCSVImport) with its staging database open, handed out as
// ICSVImport with one reference for the caller. Defined with its class (engine/exchange).
HRESULT CreateCSVImport(ICSVImport** import);

// A new CSV exporter (TCSVExport) with the settings' defaults, handed out as ICSVExport
// with one reference for the caller. Defined with its class (engine/exchange).
HRESULT CreateCSVExport(ICSVExport** exporter);

// The table list of an ODBC source (TGeoODBC) over connector, loaded on first use, handed
// out as IGeoODBC with one reference for the caller. Defined with its class
// (engine/exchange).
HRESULT CreateODBCList(IGeoODBC** list, IQueryBuilder* connector);

// A new ODBC importer (TODBCImport) over the ODBC session's connector, with its staging
// database open, handed out as IODBCImport with one reference for the caller. Defined
// with its class (engine/exchange).
HRESULT CreateODBCImport(IODBCImport** import, IQueryBuilder* connector);

}  // namespace lode::engine
