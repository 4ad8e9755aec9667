// The procedures both SQL Server stand-ins script (the fake driver and the scripted
// TDS peer), called as the compatibility edition calls its server procedures, and
// what every call must leave behind, whoever answers it.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/engine.h"

namespace odbctest {

// The first column of the last row `sql` answers, as a number.
inline long Scalar(db::Session& s, const std::string& sql) {
  auto c = s.Query(sql);
  std::vector<com::Variant> row;
  if (!c->Next(&row)) throw std::runtime_error("no row from " + sql);
  while (c->Next(&row)) {
  }
  return static_cast<long>(row.at(0).ToDouble());
}

struct ProcedureCall {
  const char* proc;
  // The error numbers the call may fail with, any one of them; none: it succeeds.
  // 245 alone: the batch-ending conversion error, which unixODBC before 2.3.12 drops,
  // so that the missing end of the batch is reported instead.
  std::vector<int> natives;
  const char* state;   // the failure's SQLSTATE; "" where the stand-in gives none to check
  const char* text;    // found in the failure's text
  const char* marker;  // what the procedure leaves for "select marker" after the call; "" unchecked
};

// Calls each procedure on a session of its own from `open`: it succeeds or fails as
// the case says, with the server's text free of the driver's prefix, and the session
// goes on with no transaction open and its login's options.
template <class Open>
void ExpectProceduresRunAsWritten(Open&& open, const std::vector<ProcedureCall>& calls) {
  for (const ProcedureCall& c : calls) {
    std::unique_ptr<db::Session> s = open();
    try {
      s->CallProcedure(c.proc, {{"@a", "1", false}, {"@b", "", true}}, 60);
      EXPECT_TRUE(c.natives.empty()) << c.proc << " succeeded";
    } catch (const db::Error& e) {
      const std::string text = e.what();
      if (c.natives == std::vector<int>{245}) {
        EXPECT_TRUE(e.native() == 245 || text.find("unixODBC before 2.3.12") != std::string::npos) << text;
      } else {
        EXPECT_NE(std::find(c.natives.begin(), c.natives.end(), e.native()), c.natives.end())
            << c.proc << ": " << e.native() << " " << text;
        if (*c.state) {
          EXPECT_EQ(e.sqlstate(), c.state) << c.proc;
        }
        EXPECT_NE(text.find(c.text), std::string::npos) << c.proc << ": " << text;
        EXPECT_EQ(text.find("[FreeTDS]"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(Scalar(*s, "select @@trancount as t"), 0) << c.proc;
    EXPECT_EQ(Scalar(*s, "select @@options as o"), 5432) << c.proc;
    if (*c.marker) {
      auto m = s->Query("select marker");
      std::vector<com::Variant> row;
      ASSERT_TRUE(m->Next(&row)) << c.proc;
      EXPECT_EQ(row[0].ToText(), c.marker) << c.proc;
    }
  }
}

}  // namespace odbctest
