// RowSpool: the rows of one query, read to the end when the recordset opens, so the
// recordset sees them as they stood then and the engine's statement is finished
// before the caller runs anything else on the connection. Rows stay in memory up to
// a limit and spill past it to an unlinked temporary file, read back in order.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "com/variant.h"

namespace db {

// Shrinks the in-memory part of later spools, to exercise the spill. Defined only in
// test builds (spool_hook.cpp, among the tp_faults objects): a shipped library that
// called it would not link, and holds not even its name.
void TEST_SetDefaultMemoryRows(size_t n);

class RowSpool {
 public:
  explicit RowSpool(size_t memory_rows = 4096);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  void Append(std::vector<com::Variant>&& row);
  // Ends writing; reading starts at the first row.
  void Finish();
  // The next row in order; false past the last.
  bool Next(std::vector<com::Variant>* row);
  size_t rows() const { return count_; }

  // The in-memory part of the spools recordsets make: 4096 rows.
  static size_t DefaultMemoryRows();

 private:
  friend void TEST_SetDefaultMemoryRows(size_t n);
  static std::atomic<size_t> default_memory_rows_;
  size_t limit_;
  std::vector<std::vector<com::Variant>> memory_;
  std::FILE* file_ = nullptr;
  size_t count_ = 0;
  size_t read_ = 0;
};

}  // namespace db
