// Names an embedded server in the catalog of the Windows user who runs it, as a
// site's setup does where there is no tallyport program:  server_name NAME DIR
// Prints the catalog's path, then its entries, one "NAME<TAB>DIR" a line.
#include <cstdio>
#include <exception>

#include "db/server_names.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: server_name NAME DIR\n");
    return 2;
  }
  try {
    db::RegisterServerName(argv[1], argv[2], /*replace=*/true);
    std::printf("%s\n", db::ServerCatalogPath().c_str());
    for (const auto& n : db::ServerNames()) std::printf("%s\t%s\n", n.name.c_str(), n.dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_name: %s\n", e.what());
    return 1;
  }
  return 0;
}
