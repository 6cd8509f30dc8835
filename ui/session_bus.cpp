// Qt's session bus, as the window module lets Qt reach it.
//
// Qt starts its D-Bus thread (named "QDBusConnection") on the first call of
// QDBusConnection::sessionBus(), and keeps it for good, whether or not a connection
// can be made. QtGui makes that call for every window: the accessibility bridge looks
// for the AT-SPI bus there as soon as a widget reports a change. Where vlx32 disabled
// the bus for itself (DBUS_SESSION_BUS_ADDRESS=disabled:, see front/vlx32.cpp) no
// connection can come of it, and the thread would only cost its start and its memory.
//
// The module defines QtDBus's function itself and exports it: QtGui, loaded with the
// module, finds the module's definition first (a dlopen'ed object's own symbols come
// before those of the libraries it pulls in). With the bus disabled it answers with an
// unconnected QDBusConnection, what Qt's own would answer without starting anything;
// otherwise it hands the call to QtDBus's. A bus of AT-SPI's own (AT_SPI_BUS_ADDRESS)
// is reached without the session bus and is left as it is.
#include <QDBusConnection>
#include <QString>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

bool SessionBusDisabled() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && std::strcmp(address, "disabled:") == 0;
}

}  // namespace

QDBusConnection QDBusConnection::sessionBus() {
  static const bool disabled = SessionBusDisabled();
  if (disabled) return QDBusConnection(QString());  // no name: no connection, nothing started
  using SessionBus = QDBusConnection (*)();
  static const auto qtOwn = reinterpret_cast<SessionBus>(dlsym(RTLD_NEXT, "_ZN15QDBusConnection10sessionBusEv"));
  return qtOwn ? qtOwn() : QDBusConnection(QString());
}
