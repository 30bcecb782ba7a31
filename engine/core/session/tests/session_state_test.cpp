// Session state that needs no database.
#include <gtest/gtest.h>

#include "core/base/conventions.h"
#include "core/object/factories.h"
#include "core/session/geodb.h"

namespace lode::engine {
namespace {

// Sessions share one schema prefix: a schema set through session a is reported by SchemaPrefix,
// and a later ConnectDB on session b clears it even though that connect fails.
TEST(SessionState, ConnectDBOfAnySessionEmptiesTheSchemaPrefix) {
  ComPtr<IGeoConnectDB> a = NewSession(), b = NewSession();
  lode::BStr schema(u"other_schema");
  a->SetSchema(schema.get());
  EXPECT_EQ(SchemaPrefix(), u"other_schema");
  LbStr msg = nullptr;
  // Type 7 yields S_FALSE with the CreateConnector error text, and the prefix is already empty by
  // then.
  EXPECT_EQ(b->ConnectDB(7, nullptr, nullptr, nullptr, nullptr, &msg), S_FALSE);  // fails, but only after step 1
  lode::BStr text = lode::BStr::Adopt(msg);
  EXPECT_EQ(text.utf8(), "Error CreateConnector FB");
  EXPECT_EQ(SchemaPrefix(), u"");
}

// No COM object outlives its last reference, even when an extra interface was queried and a
// connector was created.
TEST(SessionState, SessionsAreReleasedWithTheirLastReference) {
  const int64_t before = ComObject::LiveCount();
  {
    ComPtr<IGeoConnectDB> session = NewSession();
    IGeoUserInfo* info = nullptr;
    ASSERT_EQ(session->QueryInterface(IGeoUserInfo::kIid, reinterpret_cast<void**>(&info)), S_OK);
    info->Release();
    LbStr msg = nullptr;
    // With type 2 a connector is created before the connect fails; the message is freed so that
    // only the session's own objects are counted.
    session->ConnectDB(2, nullptr, nullptr, nullptr, nullptr, &msg);  // a connector is made, then fails
    LbFreeString(msg);
  }
  // The live-object count returns to its starting value once the session goes out of scope.
  EXPECT_EQ(ComObject::LiveCount(), before);
}

}  // namespace
}  // namespace lode::engine
