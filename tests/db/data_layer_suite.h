// One suite of the data layer's guarantees, written once and run against every
// engine: each engine's test file instantiates DataLayer with its Engine. The
// databases are SQLite files on both engines, so a test prepares and inspects its
// data with plain SQLite and exercises it through the layer. What only one engine
// does stays in that engine's own tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace datalayer {

// Where a statement fails, for the texts an engine gives.
enum class Failure { MissingTable, QueryOfMissingTable, TableExists, DuplicateKey, NullInNotNull,
                     MissingColumn, Syntax, MissingProcedure };

struct Engine {
  std::string name;
  // The connection text of the database `db` of `store` (a file store.DbPath(db)).
  std::function<std::string(const testsupport::EmbeddedServer& store, const std::string& db)> text;
  // "" when the engine can run here; else what is missing ("the SQLite3 ODBC driver").
  std::function<std::string()> missing;
  // What each failure says: the whole text, or (when texts_whole is false) a part of
  // it after the engine's `prefix`.
  std::map<Failure, std::string> failures;
  bool texts_whole = true;
  std::string prefix;
  // Whether writing back a row deleted since it was read fails, as it must. The
  // embedded engine does not tell yet: its write-back changes nothing and reports
  // success.
  bool reports_rows_gone = true;
};

inline void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class DataLayer : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  const Engine& engine() const { return GetParam(); }
  // The database the tests use, written with plain SQLite.
  testsupport::EmbeddedServer& store() { return *store_; }
  std::string Text() const { return engine().text(*store_, "olap"); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::EmbeddedServer> store_;
};

// Test names end with the engine's name.
inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) { return info.param.name; }

}  // namespace datalayer
