// Which sockets a session bus address names: unix: entries only, parsed without
// trust, since the variable is input from anyone (sudo -E, a stale session).
#include "launch/bus_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vlx32 {
namespace {

// An empty optional stands for an unset variable, while "" is one that is set but empty; the rows
// try both. In sockets, an entry's first member is true for an abstract name and false for a path.
// PrintTo makes gtest show a row by its name instead of dumping its raw bytes.
struct AddressRow {
  const char* name;
  std::optional<std::string> address;
  std::optional<std::string> runtimeDir;
  std::vector<BusSocket> sockets;
  friend void PrintTo(const AddressRow& row, std::ostream* out) { *out << row.name; }
};

class BusAddressTest : public ::testing::TestWithParam<AddressRow> {};

// Whole lists are compared, so an extra socket or another order fails just as a missing one does.
TEST_P(BusAddressTest, OnlyUnixSocketsOfTheAddressAreTaken) {
  const AddressRow& row = GetParam();
  EXPECT_EQ(SessionBusSockets(row.address, row.runtimeDir), row.sockets);
}

// With the slash its row puts in front, the path has 109 bytes, one more than sun_path holds on
// Linux.
const std::string kLongName(108, 'a');
const std::string kMegabyte(1 << 20, 'x');

// A non-empty address decides alone: UnixexecIsLeftOut sets a runtime dir and still expects no
// socket, so the fallback to its /bus is for an unset or empty address. An unusable entry does not
// spoil a good one after the ';'. Escapes count as the bytes they stand for: %75 is 'u' and %2d is
// '-', which gives /run/bus-x, while %00 and %0a get the entry refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BusAddressTest,
    ::testing::Values(
        AddressRow{"UnixPath", "unix:path=/run/user/1000/bus", "/ignored", {{false, "/run/user/1000/bus"}}},
        AddressRow{"AbstractWithGuid", "unix:abstract=/tmp/dbus-Ab,guid=0123abcd", {}, {{true, "/tmp/dbus-Ab"}}},
        AddressRow{"EscapedBytesDecoded", "unix:path=/run/b%75s%2dx", {}, {{false, "/run/bus-x"}}},
        AddressRow{"UnixexecIsLeftOut", "unixexec:path=/bin/sh,argv1=-c,argv2=true", "/run/user/0", {}},
        AddressRow{"UnixEntryAfterUnixexecIsTaken", "unixexec:path=/bin/sh;unix:path=/run/bus", {}, {{false, "/run/bus"}}},
        AddressRow{"TcpNeedsALookUp", "tcp:host=never.invalid,port=9", {}, {}},
        AddressRow{"NonceTcpNeedsALookUp", "nonce-tcp:host=localhost,port=9,noncefile=/tmp/n", {}, {}},
        AddressRow{"TmpdirOnlyListens", "unix:tmpdir=/tmp", {}, {}},
        AddressRow{"RuntimeOnlyListens", "unix:runtime=yes", {}, {}},
        AddressRow{"PathAndAbstractTogether", "unix:path=/a,abstract=b", {}, {}},
        AddressRow{"RepeatedKey", "unix:path=/a,path=/b", {}, {}},
        AddressRow{"UnknownKey", "unix:path=/a,mode=x", {}, {}},
        AddressRow{"RelativePath", "unix:path=bus", {}, {}},
        AddressRow{"BadEscape", "unix:path=/bus%4", {}, {}},
        AddressRow{"EscapedNul", "unix:path=/bus%00x", {}, {}},
        AddressRow{"RawControlCharacter", "unix:path=/bus\nx", {}, {}},
        AddressRow{"EscapedControlCharacter", "unix:path=/bus%0ax", {}, {}},
        AddressRow{"NameTooLongForASocket", "unix:path=/" + kLongName, {}, {}},
        AddressRow{"MegabyteOfPath", "unix:path=/" + kMegabyte, {}, {}},
        AddressRow{"MegabyteOfJunkBeforeAUsableEntry", kMegabyte + ";unix:path=/run/bus", {}, {{false, "/run/bus"}}},
        AddressRow{"UnsetTakesTheRuntimeDir", {}, "/run/user/1000", {{false, "/run/user/1000/bus"}}},
        AddressRow{"EmptyTakesTheRuntimeDir", "", "/run/user/1000", {{false, "/run/user/1000/bus"}}},
        AddressRow{"RelativeRuntimeDir", {}, "run/user", {}},
        AddressRow{"RuntimeDirWithControlCharacter", {}, "/run/\x1b[31m", {}},
        AddressRow{"NothingSet", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlx32
