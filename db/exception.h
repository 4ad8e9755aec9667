// The one exception type of the data layer and its engines. Every engine raises it,
// so an engine never needs the ADO-shaped layer above it to report a failure;
// db/error_texts.h names the texts it carries.
#pragma once

#include <string>
#include <utility>

#include "com/error.h"

namespace db {

// A database failure: the engine's message, its native number and SQLSTATE.
class Error : public com::Error {
 public:
  Error(std::string message, int native = 0, std::string sqlstate = {})
      : com::Error(com::E_FAIL, std::move(message), "Tallyport data access"),
        native_(native),
        sqlstate_(std::move(sqlstate)) {}
  int native() const { return native_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  int native_;
  std::string sqlstate_;
};

}  // namespace db
