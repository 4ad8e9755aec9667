// Every data operation passes through here: statements, queries, connection opens
// and procedure calls are written to the trace file named by $TALLYPORT_TRACE
// (passwords masked), and every operation, fetches included, passes the operation
// seam that a test build's fault injection hooks (db/fault.h).
#pragma once

#include <string>

namespace db {

// Marks one data operation. Does nothing in what ships; a test build's fault
// injection (db/fault.h) counts it and may throw db::Error or end the process.
void CountOperation();

// The one seam for test builds: called by CountOperation before each operation.
// Installed by the fault injection when it is linked in; never by the product.
using OperationHook = void (*)();
void SetOperationHook(OperationHook hook);

// Counts the operation, then appends the text (passwords masked, on one line) to
// the trace file when tracing is on. A line the file cannot take whole throws
// db::Error naming the file and the system's reason, before the operation is sent:
// a trace holds every statement sent, or its run fails saying so.
void TraceStatement(const std::string& text);

// Appends `note` to the trace as a comment line ("/* note */"; a line opening with
// "-- " is a run's header) when tracing is on,
// counting no operation: what the engine did beside the statements (a value map
// built, a query read through one).
void TraceNote(const std::string& note);
// The line (passwords masked) appended to the trace file, when tracing is on;
// throws db::Error as TraceStatement does.
void TraceLine(const std::string& text);

// Whether a trace file is named, so callers build a trace text only when needed.
bool Tracing();

// The text with every password replaced by ***: PWD= values of connection texts and
// the password of OPENROWSET('provider','server';'user';'password',...).
std::string MaskPasswords(const std::string& text);

}  // namespace db
