// `tallyport check`: the pre-flight an operator runs before the first nightly run,
// with the extraction's own server, database and password arguments. It prints one
// line per check (ok, warns or FAILS, with what to do) or, with --json, one JSON
// document, and exits 0 only when nothing fails (1 otherwise, 64 for a usage error).
#pragma once

#include <string>
#include <vector>

namespace host {

// `args` are the words after "check". Prints to stdout (results) and stderr (usage).
int Check(const std::vector<std::string>& args);

}  // namespace host
