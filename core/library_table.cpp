#include "core/library_table.h"

#include <dlfcn.h>

#include <vector>

namespace vlx32 {

bool OpenLibraryTable(const char* soname, std::initializer_list<LibrarySymbol> symbols, std::string* why) {
  auto failed = [why](void* handle) {
    const char* error = dlerror();
    if (why) *why = error ? error : "dlopen failed";
    if (handle) dlclose(handle);
    return false;
  };
  dlerror();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failed(nullptr);
  // Looked up in full before any slot is filled, so a library without one of the
  // names leaves the table as it was.
  std::vector<void*> addresses;
  addresses.reserve(symbols.size());
  for (const LibrarySymbol& symbol : symbols) {
    dlerror();
    void* address = dlsym(handle, symbol.name());
    if (!address) return failed(handle);
    addresses.push_back(address);
  }
  auto address = addresses.begin();
  for (const LibrarySymbol& symbol : symbols) symbol.Fill(*address++);
  return true;
}

}  // namespace vlx32
