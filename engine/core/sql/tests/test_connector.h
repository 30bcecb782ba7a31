// The engine's PostgreSQL connector on a database of the test cluster, logged in as the
// test login, for the tests of the engine code that runs SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/sql/postgresql.h"
#include "lode/test/pg.h"

namespace lode::engine {

inline ComPtr<TPostgreSQL> ConnectTestConnector(const std::string& db = lode::test::FreshDatabase()) {
  const auto& s = lode::test::Server();
  auto pg = MakeObject<TPostgreSQL>();
  std::u16string msg;
  const HRESULT r =
      pg->ConnectDB(Utf16(s.user), Utf16(s.password), Utf16(s.host + ":" + std::to_string(s.port)), Utf16(db), msg);
  EXPECT_EQ(r, S_OK) << Utf8(msg);
  return pg;
}

}  // namespace lode::engine
