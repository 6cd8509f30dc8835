#include "ui/main/TfrmMain.h"

#include "launch/desktop_entry.h"
#include "settings/settings_file.h"
#include "ui/alt_letters.h"
#include "ui/dropped_path.h"
#include "ui/help/TfrmHelp.h"
#include "ui/note_label.h"
#include "ui/offered_name.h"
#include "ui/own_title_bar.h"
#include "ui/qt_translations.h"
#include "ui/qt_state.h"
#include "ui/scaling.h"
#include "ui/spoken_note.h"
#include "ui/start_activation.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QCoreApplication>
#include <QDropEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// A start that went as asked is said briefly; a lower class or a failure long
// enough to read a path twice.
constexpr int kStartedNoteMs = 4000;
constexpr int kReasonNoteMs = 12000;

// Says what it lists; the listing itself is ProgramsAndFolders's, not a name pattern.
// In the window's language: asked when used, after the translations are loaded.
QString ProgramsFilter() { return QCoreApplication::translate("TfrmMain", "Programs (files you may run)"); }
QString ApplicationsFilter() { return QCoreApplication::translate("TfrmMain", "Applications"); }
QString AllFilesFilter() { return QCoreApplication::translate("TfrmMain", "All files (*)"); }

// Where the desktop keeps its applications, the user's own first (a game store puts
// its games there): the first applications folder that holds a desktop entry, else
// the system's.
QString ApplicationsFolder() {
  for (const std::string& folder : vlx32::ApplicationFolders()) {
    const QDir applications(QString::fromStdString(folder));
    if (!applications.entryList({"*.desktop"}, QDir::Files).isEmpty()) return applications.absolutePath();
  }
  return "/usr/share/applications";
}

// An application as the Applications entry shows it.
struct ShownApplication {
  QDateTime read;  // the file's time when it was read
  bool listed = false;
  QString name;
  QIcon icon;
};

// What the dialog lists: folders, and the files this user may run, the applications
// (desktop entries, by their names and icons), or every file.
// Not QDir::Executable: the file-system model then hides each entry that is also
// readable or writable, which is nearly every program.
class ProgramsAndFolders : public QSortFilterProxyModel {
 public:
  enum class Listing { Programs, Applications, AllFiles };

  explicit ProgramsAndFolders(QObject* parent) : QSortFilterProxyModel(parent), FLocales(vlx32::LocaleNames()) {}

  Listing Shows() const { return FListing; }
  // Also after each choice in the type box, even of the entry on show: Qt takes the
  // words of an entry for name patterns ("files", "you", "Applications", ...) and
  // hands them to its file model, which lists here by name pattern "*" only.
  void Show(Listing listing) {
    auto* files = static_cast<QFileSystemModel*>(sourceModel());
    if (files && files->nameFilters() != QStringList{"*"}) files->setNameFilters({"*"});
    if (listing == FListing) return;
    FListing = listing;
    invalidate();
  }

  QVariant data(const QModelIndex& index, int role) const override {
    // The name is what is shown and read out; the file's own name stays the display
    // data, which the dialog puts into its name box and takes back on Open.
    if (FListing == Listing::Applications && index.column() == 0 &&
        (role == Qt::AccessibleTextRole || role == Qt::DecorationRole)) {
      if (const ShownApplication* shown = Application(mapToSource(index))) {
        if (role == Qt::AccessibleTextRole) return shown->name;
        if (!shown->icon.isNull()) return shown->icon;
      }
    }
    return QSortFilterProxyModel::data(index, role);
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = static_cast<const QFileSystemModel*>(sourceModel());
    const QModelIndex index = files->index(row, 0, parent);
    if (FListing == Listing::AllFiles || files->isDir(index)) return true;
    if (FListing == Listing::Applications) return Application(index) != nullptr;
    // The kernel's own answer for this user: root may run a file with any run bit,
    // anyone else needs the bit that applies to them.
    return access(QFile::encodeName(files->filePath(index)).constData(), X_OK) == 0;
  }

  // Applications by the names shown, folders first, as the file model orders files.
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    if (FListing != Listing::Applications || left.column() != 0) return QSortFilterProxyModel::lessThan(left, right);
    const auto* files = static_cast<const QFileSystemModel*>(sourceModel());
    if (files->isDir(left) != files->isDir(right)) return files->isDir(left);
    const ShownApplication* a = files->isDir(left) ? nullptr : Application(left);
    const ShownApplication* b = files->isDir(right) ? nullptr : Application(right);
    const QString nameA = a ? a->name : files->fileName(left);
    const QString nameB = b ? b->name : files->fileName(right);
    return QString::localeAwareCompare(nameA, nameB) < 0;
  }

 private:
  // The entry at `source`, read once for each change of the file; null for what is
  // no application to list: no desktop entry, another type, hidden from the menus.
  const ShownApplication* Application(const QModelIndex& source) const {
    const auto* files = static_cast<const QFileSystemModel*>(sourceModel());
    if (!source.isValid() || files->isDir(source)) return nullptr;
    const QString path = files->filePath(source.siblingAtColumn(0));
    if (!path.endsWith(".desktop")) return nullptr;
    const QDateTime changed = files->lastModified(source.siblingAtColumn(0));
    ShownApplication& shown = FApplications[path];
    if (!shown.read.isValid() || shown.read != changed) {
      shown = ShownApplication();
      shown.read = changed;
      const vlx32::DesktopEntryRead read = vlx32::ReadDesktopEntry(QFile::encodeName(path).toStdString(), FLocales);
      const vlx32::DesktopEntry& entry = read.entry;
      shown.listed = read.ok() && entry.isApplication() && !entry.hidden && !entry.noDisplay;
      if (shown.listed) {
        shown.name = QString::fromStdString(entry.name);
        if (shown.name.isEmpty()) shown.name = QFileInfo(path).completeBaseName();
        shown.icon = IconOf(QString::fromStdString(entry.icon));
      }
    }
    return shown.listed ? &shown : nullptr;
  }

  // A theme's icon by name, or an image by its absolute path; an old entry's name
  // with an image's extension is looked up without it.
  static QIcon IconOf(const QString& icon) {
    if (icon.isEmpty()) return {};
    if (QDir::isAbsolutePath(icon)) return QFileInfo(icon).isFile() ? QIcon(icon) : QIcon();
    QIcon themed = QIcon::fromTheme(icon);
    if (themed.isNull() && (icon.endsWith(".png") || icon.endsWith(".svg") || icon.endsWith(".xpm")))
      themed = QIcon::fromTheme(icon.chopped(4));
    return themed;
  }

  Listing FListing = Listing::Programs;
  std::vector<std::string> FLocales;
  mutable QHash<QString, ShownApplication> FApplications;
};

// Paints an application's name where the file model's row has the file's name.
class ShownNames : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (const QVariant name = index.data(Qt::AccessibleTextRole); index.column() == 0 && name.isValid())
      option->text = name.toString();
  }
};

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const vlx32::Scaler& scale, QRect stored) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  // Return presses the focused button, as on other desktops; with no default
  // button, Return and Escape in the path field press nothing.
  button->setAutoDefault(true);
  button->setDefault(false);
  button->setGeometry(scale(stored.x()), scale(stored.y()), scale(stored.width()), scale(stored.height()));
  return button;
}

struct ButtonText {
  const char* caption;
  const char* description;  // for screen readers: what the class means on Linux, translated
};
constexpr ButtonText kIdleText{
    "Start with idle Priority",
    QT_TRANSLATE_NOOP("TfrmMain", "Starts the program with the idle CPU and I/O class: it runs only when "
                                  "nothing else wants the processor or the disk")};
constexpr ButtonText kNormalText{
    "Start with normal Priority",
    QT_TRANSLATE_NOOP("TfrmMain", "Starts the program with the normal CPU and I/O class: it shares the "
                                  "processor evenly with other programs")};
constexpr ButtonText kHighText{
    "Start with high Priority",
    QT_TRANSLATE_NOOP("TfrmMain", "Starts the program at nice -10 with the highest best-effort I/O level: it "
                                  "gets the processor before normal programs; without the right to raise "
                                  "priority, as high as the system allows")};
constexpr ButtonText kRealTimeText{
    "Start with Real-Time Priority",
    QT_TRANSLATE_NOOP("TfrmMain", "Starts the program with the round-robin real-time class: it takes the "
                                  "processor from every normal program; without the right to raise "
                                  "priority, the nearest class the system allows")};

QPushButton* MakeStartButton(QWidget* parent, const char* name, ButtonText text, const vlx32::Scaler& scale,
                             QRect stored) {
  QPushButton* button = MakeButton(parent, name, text.caption, scale, stored);
  button->setAccessibleDescription(QCoreApplication::translate("TfrmMain", text.description));
  return button;
}

// "Kann nicht nach vlx32.ini schreiben.", with the name of the file the save was for.
QString SaveFailureText(const vlx32::SaveResult& saved) {
  std::string name = saved.file.empty() ? std::string(vlx32::kSettingsFileName) : saved.file.filename().string();
  return "Kann nicht nach " + QString::fromStdString(name) + " schreiben.";
}

// The file's full path and why the save failed, in the words of a Unix tool.
QString SaveFailureDetail(const vlx32::SaveResult& saved) {
  if (saved.file.empty())
    return QCoreApplication::translate("TfrmMain", "There is no absolute home folder (HOME) to keep the file in.");
  QString reason;
  switch (saved.error) {
    case ETIMEDOUT:
      reason = QCoreApplication::translate("TfrmMain", "another program kept the file locked for %1 s")
                   .arg(vlx32::kSettingsLockWait.count() / 1000.0);
      break;
    case EPERM:
      reason = QCoreApplication::translate("TfrmMain", "a folder or link on the way belongs to another user");
      break;
    case EINVAL:
      // Also what an unstorable value gives; a path field cannot hold one.
      if (std::error_code ec;
          std::filesystem::exists(saved.file, ec) && !std::filesystem::is_regular_file(saved.file, ec)) {
        reason = QCoreApplication::translate("TfrmMain", "not a regular file");
        break;
      }
      [[fallthrough]];
    default:
      reason = QString::fromLocal8Bit(std::strerror(saved.error));
  }
  return QString::fromStdString(saved.file.string()) + ": " + reason;
}

}  // namespace

TfrmMain::TfrmMain(Options options, QWidget* parent) : QMainWindow(parent), FOptions(std::move(options)) {
  setObjectName("frmMain");
  // A command-line start leaves the keyboard with the window the user typed the
  // command in, and goes on typing in: on X11 the first map carries no user time.
  if (FOptions.run.HasParameters()) setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Dorvath Velarix 32, Vers. 1.01");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // Left to right whole in every language: the layout is fixed, its controls placed by
  // position, so only what Qt lays out itself (the menu bar, the box's caption) would
  // mirror in a right-to-left locale. Qt's own dialogs follow the locale.
  setLayoutDirection(Qt::LeftToRight);
  // The desktop's font at the desktop's size; the layout follows its text height.
  const QFont font = QApplication::font();
  setFont(font);
  const vlx32::Scaler scale(*this);

  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  // Help acts from the bar itself; a desktop's global menu shows only sub-menus.
  MainMenu1->setNativeMenuBar(false);
  File1 = MainMenu1->addMenu("&File");
  File1->setObjectName("File1");
  // A pop-up is a window of its own and takes the desktop's menu font, not ours, and
  // the application's direction.
  File1->setFont(font);
  File1->setLayoutDirection(Qt::LeftToRight);
  Quit1 = File1->addAction("&Quit");
  Quit1->setObjectName("Quit1");
  // The desktop's quit key, and Ctrl+Q whatever the theme's key scheme: Windows'
  // (qt6ct's default) has no standard quit key at all. From either window.
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q); !quitKeys.contains(ctrlQ)) quitKeys.append(ctrlQ);
  Quit1->setShortcuts(quitKeys);
  Quit1->setShortcutContext(Qt::ApplicationShortcut);
  Help1 = MainMenu1->addAction("&Help");
  Help1->setObjectName("Help1");

  auto* client = new QWidget(this);
  client->setObjectName("client");
  client->setFixedSize(scale(427), scale(195));
  setCentralWidget(client);

  GroupBox1 = new QGroupBox("Program Name", client);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(scale(8), scale(8), scale(409), scale(49));
  Edit1 = new QLineEdit(GroupBox1);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(scale(8), scale(16), scale(313), scale(24));
  Edit1->installEventFilter(this);
  // A drop anywhere on the window names the program, the field included: the field's
  // own drop would insert any text at the pointer, a web link among it.
  Edit1->setAcceptDrops(false);
  setAcceptDrops(true);
  vlx32::AltLettersFilter::Install(Edit1);
  btnBrowse = MakeButton(GroupBox1, "btnBrowse", "Browse", scale, {328, 16, 75, 25});
  btnIdle = MakeStartButton(client, "btnIdle", kIdleText, scale, {8, 64, 409, 25});
  btnNormal = MakeStartButton(client, "btnNormal", kNormalText, scale, {8, 96, 409, 25});
  btnHigh = MakeStartButton(client, "btnHigh", kHighText, scale, {8, 128, 409, 25});
  btnRealTime = MakeStartButton(client, "btnRealTime", kRealTimeText, scale, {8, 160, 409, 25});
  FitGroupBoxAroundItsControls(scale);
  // Below the buttons, where the window gains a line while a note shows: the stored
  // layout has no room that covers no caption, and a note names paths that must not
  // be cut, so it wraps to the buttons' width instead, inside a name where it must.
  Label1 = new vlx32::SpokenNote(client);
  Label1->setObjectName("Label1");
  Label1->setWordWrap(true);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setTextInteractionFlags(Qt::TextSelectableByMouse);  // a path it names can be copied
  Label1->setFocusPolicy(Qt::NoFocus);  // the keyboard's order stays the buttons'
  Label1->hide();
  FNoteTimer = new QTimer(this);
  FNoteTimer->setSingleShot(true);
  connect(FNoteTimer, &QTimer::timeout, this, &TfrmMain::HideNote);

  // The keyboard runs path field, Browse, Normal, Idle, High, Real-Time.
  setTabOrder(Edit1, btnBrowse);
  setTabOrder(btnBrowse, btnNormal);
  setTabOrder(btnNormal, btnIdle);
  setTabOrder(btnIdle, btnHigh);
  setTabOrder(btnHigh, btnRealTime);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);

  connect(Quit1, &QAction::triggered, this, &TfrmMain::Quit1Click);
  connect(Help1, &QAction::triggered, this, &TfrmMain::Help1Click);
  // F1 as on every desktop; a key of its own, so the menu bar shows the caption alone.
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &TfrmMain::Help1Click);
  connect(btnBrowse, &QPushButton::clicked, this, &TfrmMain::btnBrowseClick);
  connect(btnIdle, &QPushButton::clicked, this, &TfrmMain::btnIdleClick);
  connect(btnNormal, &QPushButton::clicked, this, &TfrmMain::btnNormalClick);
  connect(btnHigh, &QPushButton::clicked, this, &TfrmMain::btnHighClick);
  connect(btnRealTime, &QPushButton::clicked, this, &TfrmMain::btnRealTimeClick);
  connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
  connect(Edit1, &QLineEdit::textEdited, this, &TfrmMain::Edit1Edited);
  // The field's text itself, not the signal's: a cut made by Edit1Edited is already
  // in place when the edit's own, older, textChanged arrives.
  connect(Edit1, &QLineEdit::textChanged, this, [this] { FEdit1Text = Edit1->text(); });

  FActivation = new vlx32::StartActivation(*this);
  FormCreate();
  Timer1->start();
  const QMargins titleBar = vlx32::AddOwnTitleBarOnWayland(*this);
  setFixedSize(QSize(client->width(), client->height() + MainMenu1->sizeHint().height()).grownBy(titleBar));
  // Some window managers (IceWM) give the keyboard to every new window all the same: on
  // X11 the window takes none (WM_HINTS input false) until it knows there is no countdown.
  if (FOptions.run.HasParameters() && QGuiApplication::platformName() == "xcb")
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  Edit1->setFocus(Qt::ActiveWindowFocusReason);
}

QFileDialog* TfrmMain::OpenDialog() {
  // Made at the first Browse, not at start-up: the dialog costs more to build than
  // the rest of the window. Kept from then on, so it reopens where it was left.
  if (OpenDialog1) return OpenDialog1;
  vlx32::KeepQtStateOutOfOtherUsersFolders();  // the dialog saves its state itself
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  vlx32::AddOwnTitleBarOnWayland(*OpenDialog1);  // the same bar as this window's
  // Qt's own dialog: only it can show just the files one may run.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDot);
  auto* shown = new ProgramsAndFolders(OpenDialog1);
  OpenDialog1->setProxyModel(shown);
  // Applications first: an arrow key in the box runs through each entry it passes,
  // and going from programs to all files must not take the dialog to the applications.
  OpenDialog1->setNameFilters({ApplicationsFilter(), ProgramsFilter(), AllFilesFilter()});
  OpenDialog1->selectNameFilter(ProgramsFilter());
  shown->Show(ProgramsAndFolders::Listing::Programs);
  for (auto* view : {static_cast<QAbstractItemView*>(OpenDialog1->findChild<QTreeView*>("treeView")),
                     static_cast<QAbstractItemView*>(OpenDialog1->findChild<QListView*>("listView"))})
    if (view) view->setItemDelegate(new ShownNames(view));
  connect(OpenDialog1, &QFileDialog::filterSelected, shown, [this, shown](const QString& filter) {
    using Listing = ProgramsAndFolders::Listing;
    const Listing listing = filter == ApplicationsFilter() ? Listing::Applications
                            : filter == AllFilesFilter()   ? Listing::AllFiles
                                                           : Listing::Programs;
    // Chosen by the user: the applications are where the desktop keeps them.
    const bool toApplications = listing == Listing::Applications && shown->Shows() != listing;
    shown->Show(listing);
    if (toApplications) OpenDialog1->setDirectory(ApplicationsFolder());
  });
  // Qt's fixed guesses cut sizes, types and dates ("15....KiB"): those columns take
  // what the rows on show need, and the name what is left, at any dialog size.
  const QFontMetrics metrics(OpenDialog1->font());
  if (auto* view = OpenDialog1->findChild<QTreeView*>("treeView")) {
    QHeaderView* header = view->header();
    header->setResizeContentsPrecision(0);  // the rows on show only: each type is a look into its file
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column <= 3; ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // What is left for the name is what the dialog's size leaves: Qt's default size is
    // in pixels and does not grow with the font.
    const int name = metrics.horizontalAdvance(QString(32, 'n'));
    const int others = metrics.horizontalAdvance("999.9 KiB") + metrics.horizontalAdvance("Executable File") +
                       metrics.horizontalAdvance("09/30/2026 12:59 PM") + 12 * metrics.averageCharWidth();
    const int sideBar = metrics.horizontalAdvance(QString(14, 'n'));
    QSize wanted(name + others + sideBar + view->iconSize().width() + 8 * metrics.averageCharWidth(), 28 * metrics.height());
    if (const QScreen* screen = OpenDialog1->screen()) wanted = wanted.boundedTo(screen->availableGeometry().size());
    OpenDialog1->resize(wanted.expandedTo(OpenDialog1->sizeHint()));
  }
  return OpenDialog1;
}

void TfrmMain::FitGroupBoxAroundItsControls(const vlx32::Scaler& scale) {
  // The style decides where the title and the frame go (Fusion puts the title
  // above the frame); the path field and Browse must sit inside the frame, so the
  // box grows into the gap below it, and past that pushes the buttons down.
  const QMargins frame = GroupBox1->contentsMargins();
  // The style's frames and margins do not grow with the text: with a small desktop
  // font the stored heights can be too low for the field's text and its frame.
  for (QWidget* control : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(btnBrowse)})
    control->resize(control->width(), std::max(control->height(), control->minimumSizeHint().height()));
  const int controls = std::max(Edit1->height(), btnBrowse->height());
  const int needed = frame.top() + controls + frame.bottom() + 2 * scale(1);
  if (needed > GroupBox1->height()) {
    GroupBox1->resize(GroupBox1->width(), needed);
    const int overflow = GroupBox1->geometry().bottom() + scale(2) - btnIdle->y();
    if (overflow > 0) {
      for (QPushButton* button : {btnIdle, btnNormal, btnHigh, btnRealTime})
        button->move(button->x(), button->y() + overflow);
      centralWidget()->setFixedHeight(centralWidget()->height() + overflow);
    }
  }
  const QRect inside = GroupBox1->contentsRect();
  for (QWidget* control : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(btnBrowse)})
    control->move(control->x(), inside.top() + (inside.height() - control->height()) / 2);
}

void TfrmMain::SetHelpWindow(TfrmHelp* help) {
  FHelp = help;
  if (!help) return;
  help->installEventFilter(this);
  help->SetBeside(this, GroupBox1);
  vlx32::AddOwnTitleBarOnWayland(*help);  // the same bar as this window's
}

void TfrmMain::FormCreate() {
  FOptions.run.ResetCountdown();
  FLoadedBytes = vlx32::LoadProgramPath(FOptions.settingsFile, PathFieldBytes());
  Edit1->setText(QString::fromStdString(FLoadedBytes));
  FLoadedText = Edit1->text();  // the field cuts a value beyond its maxLength
  Edit1->selectAll();
}

void TfrmMain::FormActivate() {
  // A command line's start is made before the window opens; this check launches
  // only where that one found no file.
  FOptions.run.ParameterCheck();
  // While the countdown runs the window is going away: keys that reach it by
  // mistake must not end up in the path field.
  if (FOptions.run.CountdownActive()) {
    Edit1->setReadOnly(true);
  } else if (windowFlags() & Qt::WindowDoesNotAcceptFocus) {
    // No countdown: the window stays to be worked in. Its flags change in place, without
    // the new window that setWindowFlags makes.
    overrideWindowFlags(windowFlags() & ~Qt::WindowDoesNotAcceptFocus);
    if (QWindow* handle = windowHandle()) handle->setFlags(windowFlags());
  }
}

void TfrmMain::FormClose() {
  // A command-line run leaves the remembered path to the interactive runs, even
  // when another copy changed it meanwhile.
  if (FSessionEnding || FOptions.run.CountdownActive()) return;
  vlx32::SaveResult saved = vlx32::SaveProgramPath(FOptions.settingsFile, PathFieldBytes());
  if (saved.ok()) return;
  FSaveFailed = true;
  QMessageBox box(QMessageBox::Critical, FOptions.applicationTitle, SaveFailureText(saved), QMessageBox::Ok, this);
  box.setInformativeText(SaveFailureDetail(saved));
  box.exec();
}

void TfrmMain::btnBrowseClick() {
  OpenDialog();
  // It opens where the path in the field lies, when that folder exists, and
  // otherwise where it was left.
  const QString path = Edit1->text();
  if (!path.isEmpty()) {
    const QDir folder = QFileInfo(path).absoluteDir();
    if (folder.exists()) OpenDialog1->setDirectory(folder.absolutePath());
  }
  // The type box follows what the field names: an application shows among the
  // applications, a program among the programs; every file shows all.
  using Listing = ProgramsAndFolders::Listing;
  auto* shown = static_cast<ProgramsAndFolders*>(OpenDialog1->proxyModel());
  const bool application = !path.isEmpty() && vlx32::IsDesktopEntryFile(QFile::encodeName(path).toStdString());
  const Listing listing = application ? Listing::Applications : Listing::Programs;
  if (shown->Shows() != listing && shown->Shows() != Listing::AllFiles) {
    OpenDialog1->selectNameFilter(application ? ApplicationsFilter() : ProgramsFilter());
    shown->Show(listing);
  }
  // The name box holds the field's file when it lies in the folder shown, and nothing
  // otherwise: an earlier choice's full path from another folder would be taken again
  // by a Return.
  const QFileInfo inField(path);
  const bool shownHere = !path.isEmpty() && inField.isFile() && inField.absoluteDir() == OpenDialog1->directory();
  if (auto* name = OpenDialog1->findChild<QLineEdit*>("fileNameEdit")) {
    if (shownHere) OpenDialog1->selectFile(inField.fileName());
    vlx32::OfferedName::Of(name).Offer(shownHere ? inField.fileName() : QString());
  }
  bool confirmed = OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty();
  // Like the dialog it stands for, it leaves the current folder where it last was,
  // so bare names typed next resolve there: the chosen file's folder, even when a
  // full path typed into the name field names another than the one on show.
  if (confirmed) {
    const QFileInfo chosen(OpenDialog1->selectedFiles().first());
    OpenDialog1->setDirectory(chosen.absolutePath());
    Edit1->setText(QDir::toNativeSeparators(chosen.absoluteFilePath()));
  }
  QDir::setCurrent(OpenDialog1->directory().absolutePath());
  // Qt 6.4 can end the dialog on a Return while its completion list is still
  // open; the list then keeps Qt from seeing the main window active again, and no
  // control gets the keyboard until a click. Close it, and give the keyboard back
  // to Browse, however the dialog closed.
  while (QWidget* popup = QApplication::activePopupWidget()) {
    if (!popup->close()) break;
  }
  btnBrowse->setFocus(Qt::OtherFocusReason);
}

void TfrmMain::StartWithClass(vlx32::PriorityClass cls) {
  const std::uint32_t asked = vlx32::CreationFlag(cls);
  const std::string path = PathFieldBytes();
  // The program's window comes to the front as when the desktop starts it.
  const vlx32::Activation activation = FActivation->Begin(path);
  // The executable's launcher starts it and frames the note, in the window's language.
  const WindowButtonNote note = FOptions.run.Start(path, asked, activation, vlx32::NoteWords());
  FActivation->Started(activation, note.pid);
  if (note.length == 0) {
    HideNote();
    return;
  }
  const bool asAsked = !note.failed && note.grantedFlags == asked;
  SayNote(QString::fromLocal8Bit(note.text, qsizetype(note.length)), asAsked ? kStartedNoteMs : kReasonNoteMs);
}

// A note comes and goes by itself and waits for no answer; the window grows by its
// line while it shows and takes its stored size back after.
void TfrmMain::SayNote(const QString& text, int ms) {
  QWidget* client = centralWidget();
  const vlx32::Scaler scale(*this);
  const int clientHeight = client->height() - FNoteLineHeight;
  // Under the buttons and no wider than they are.
  const int lineWidth = btnIdle->width();
  // Screen readers announce a note as it shows: one that replaces a note on show
  // shows anew.
  Label1->hide();
  Label1->resize(lineWidth, Label1->height());
  Label1->setText(text);
  vlx32::WrapAnywhereWhereNeeded(*Label1);
  int lineHeight = Label1->heightForWidth(lineWidth);
  const QScreen* screen = this->screen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  // Never taller than the screen's area leaves: the last lines of a note longer than
  // that are cut, not the window.
  const int frameWithoutNote = frameGeometry().height() - FNoteLineHeight;
  if (screen) lineHeight = std::max(0, std::min(lineHeight, available.height() - frameWithoutNote - scale(6)));
  Label1->setGeometry(btnIdle->x(), clientHeight - scale(2), lineWidth, lineHeight);
  const int grow = lineHeight + scale(6);
  client->setFixedHeight(clientHeight + grow);
  setFixedSize(QSize(width(), height() - FNoteLineHeight + grow));
  FNoteLineHeight = grow;
  // It grows downward, and upward where the screen's area ends below it; it goes back
  // down when the note goes, unless it was moved meanwhile.
  if (const int up = screen ? std::min(frameGeometry().bottom() - available.bottom(), y() - available.top()) : 0;
      up > 0) {
    move(x(), y() - up);
    FNoteShift += up;
    FNoteShiftedTo = pos();
  }
  Label1->show();
  setAccessibleDescription(text);
  FNoteTimer->start(ms);
}

void TfrmMain::HideNote() {
  FNoteTimer->stop();
  if (FNoteLineHeight == 0) return;
  Label1->hide();
  Label1->clear();
  centralWidget()->setFixedHeight(centralWidget()->height() - FNoteLineHeight);
  setFixedSize(QSize(width(), height() - FNoteLineHeight));
  FNoteLineHeight = 0;
  if (FNoteShift != 0 && pos() == FNoteShiftedTo) move(x(), y() + FNoteShift);
  FNoteShift = 0;
  setAccessibleDescription(QString());
}

void TfrmMain::btnIdleClick() { StartWithClass(vlx32::PriorityClass::Idle); }
void TfrmMain::btnNormalClick() { StartWithClass(vlx32::PriorityClass::Normal); }
void TfrmMain::btnHighClick() { StartWithClass(vlx32::PriorityClass::High); }
void TfrmMain::btnRealTimeClick() { StartWithClass(vlx32::PriorityClass::RealTime); }

// Typing cannot put a line break into the field, so one in an edit came with a paste
// or a drop: of that text only what stands before its first line break is kept, as a
// single-line field does on the original platform. The edit is what changed between
// the text before and after it.
void TfrmMain::Edit1Edited(const QString& text) {
  const QString& before = FEdit1Text;
  qsizetype limit = std::min(before.size(), text.size());
  qsizetype head = 0;
  while (head < limit && before[head] == text[head]) ++head;
  qsizetype tail = 0;
  while (tail < limit - head && before[before.size() - 1 - tail] == text[text.size() - 1 - tail]) ++tail;
  QStringView inserted = QStringView(text).mid(head, text.size() - head - tail);
  qsizetype cut = 0;
  while (cut < inserted.size() && inserted[cut] != '\n' && inserted[cut] != '\r') ++cut;
  if (cut == inserted.size()) return;
  Edit1->setText(text.left(head) + inserted.left(cut).toString() + text.right(tail));
  Edit1->setCursorPosition(static_cast<int>(head + cut));
}

std::optional<std::string> TfrmMain::DroppedPath(const QDropEvent& event) const {
  // The field takes no text while the countdown closes the window.
  if (Edit1->isReadOnly()) return std::nullopt;
  // Never a move: the source would delete what it took for moved.
  if (!(event.possibleActions() & (Qt::CopyAction | Qt::LinkAction))) return std::nullopt;
  const QMimeData* data = event.mimeData();
  if (!data || !data->hasFormat("text/uri-list")) return std::nullopt;
  const QByteArray list = data->data("text/uri-list");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return vlx32::LocalPathOfUriList(std::string_view(list.constData(), list.size()), host);
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void TfrmMain::dragMoveEvent(QDragMoveEvent* event) {
  if (!DroppedPath(*event)) {
    event->ignore();
    return;
  }
  event->setDropAction(event->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
  event->accept();
}

void TfrmMain::dropEvent(QDropEvent* event) {
  std::optional<std::string> path = DroppedPath(*event);
  if (!path) {
    event->ignore();
    return;
  }
  event->setDropAction(event->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
  event->accept();
  // As Browse fills it: the whole field, and nothing starts.
  FLoadedBytes = std::move(*path);
  Edit1->setText(QString::fromStdString(FLoadedBytes));
  FLoadedText = Edit1->text();
}

void TfrmMain::SessionEnding() {
  FSessionEndRequested = true;
  // The session manager's "die" reaches the application as a quit; watched from
  // here, it is seen before the windows are closed.
  QCoreApplication::instance()->installEventFilter(this);
}

void TfrmMain::Quit1Click() { close(); }

void TfrmMain::SetHelpWindowMaker(std::function<TfrmHelp*()> make) { FMakeHelp = std::move(make); }

void TfrmMain::Help1Click() {
  if (!FHelp && FMakeHelp) SetHelpWindow(std::exchange(FMakeHelp, nullptr)());
  if (!FHelp) return;
  FHelp->show();
  FHelp->raise();
  FHelp->activateWindow();
}

void TfrmMain::Timer1Timer() {
  if (FOptions.run.CountdownStep()) close();
}

std::string TfrmMain::PathFieldBytes() const {
  QString text = Edit1->text();
  return text == FLoadedText ? FLoadedBytes : text.toStdString();
}

bool TfrmMain::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) {
    // Only a return from the help window counts; coming back from another program,
    // a dialog or an error box, or after a restore, does not.
    bool fromHelp = FLastActive == OwnWindow::Help;
    FLastActive = OwnWindow::Main;
    if (fromHelp) FormActivate();
  }
  return QMainWindow::event(event);
}

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (FLastActive != OwnWindow::None) return;
  // The first showing is the first activation, whether or not the window manager
  // grants the focus: command-line mode must not wait on it.
  FLastActive = OwnWindow::Main;
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  FormActivate();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // Ticks that fall while the error box of a failed save is open ask again; the
  // first close is already under way.
  if (FClosing) {
    event->ignore();
    return;
  }
  FClosing = true;
  Timer1->stop();
  FormClose();
  if (FHelp) FHelp->hide();
  event->accept();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !FHelp) return;
  if (isMinimized()) {
    // A restore is no return from the help window, whichever had the focus.
    FLastActive = OwnWindow::Main;
    if (FHelp->isVisible()) {
      FHelpHiddenByMinimise = true;
      FHelp->hide();
    }
  } else if (!isMinimized() && FHelpHiddenByMinimise) {
    FHelpHiddenByMinimise = false;
    FHelp->show();
  }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance()) {
    if (event->type() == QEvent::Quit && FSessionEndRequested) FSessionEnding = true;
    return false;
  }
  if (watched == Edit1 && event->type() == QEvent::FocusIn) {
    // Keyboard and activation select the whole path, so typing replaces it; a click
    // places the caret, and a return from the menu bar or a pop-up leaves the text
    // as it was.
    switch (static_cast<QFocusEvent*>(event)->reason()) {
      case Qt::TabFocusReason:
      case Qt::BacktabFocusReason:
      case Qt::ShortcutFocusReason:
      case Qt::ActiveWindowFocusReason:
        Edit1->selectAll();
        break;
      default:
        break;
    }
  } else if (watched == FHelp) {
    if (event->type() == QEvent::WindowActivate) {
      FLastActive = OwnWindow::Help;
    } else if (event->type() == QEvent::Hide && FLastActive == OwnWindow::Help && !isMinimized() &&
               isVisible()) {
      // Closing the help window while it has the focus hands it to the main window.
      activateWindow();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}
