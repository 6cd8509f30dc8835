// Where Qt keeps state of its own (the file dialog's QtProject.conf).
#pragma once

namespace vlx32 {

// Qt writes its state into the user's config folder, making the folder where it is
// missing. Run with other rights than that folder's owner (sudo -E: root with the
// user's HOME), it would leave root's files in the user's home: Qt's state then goes
// to a private temporary folder that is removed at exit. Call before the first
// QSettings of Qt's, once the application object exists; later calls change nothing.
void KeepQtStateOutOfOtherUsersFolders();

}  // namespace vlx32
