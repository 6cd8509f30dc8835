// An optional shared library loaded on the one path that needs it, as a table of
// typed pointers filled from a fixed list of names: a start that never takes that
// path never maps the library, nor what the library itself links.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

namespace vlx32 {

// One name to look up and where its address goes: a pointer to a function (or to
// an object, for a library's data) that the table holds.
class LibrarySymbol {
 public:
  template <class T>
  LibrarySymbol(const char* name, T** slot) : FName(name), FSlot(slot), FSize(sizeof *slot) {}
  const char* name() const { return FName; }
  // Stores `address`, as dlsym gave it, into the slot.
  void Fill(void* address) const {
    static_assert(sizeof(void*) == sizeof(void (*)()), "dlsym's address must fit a function pointer");
    std::memcpy(FSlot, &address, FSize);
  }

 private:
  const char* FName;
  void* FSlot;
  std::size_t FSize;
};

// A slot named after the member of `table` it fills: VLX32_SYMBOL(table, sd_bus_new).
#define VLX32_SYMBOL(table, member) ::vlx32::LibrarySymbol(#member, &(table).member)

// Opens `soname` (RTLD_NOW | RTLD_LOCAL: nothing of it is seen by other libraries)
// and fills every slot of `symbols`. All or nothing: true when every name was found;
// false with `why` (when not null) set to one line, dlerror's ("libsystemd.so.0:
// cannot open shared object file: No such file or directory", or the name that is
// missing), the library closed again and no slot filled. A library that opens is
// never closed: the table points into it for the rest of the process.
bool OpenLibraryTable(const char* soname, std::initializer_list<LibrarySymbol> symbols, std::string* why);

}  // namespace vlx32
