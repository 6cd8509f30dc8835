// The startup-notification messages as they go out on the X11 root window.
#include "ui/start_activation.h"

#include <QTest>

#include <string>
#include <vector>

// Both functions under test turn strings into strings, so the messages are checked without sending
// any.
class StartActivationTest : public QObject {
  Q_OBJECT

 private slots:
  void messagesQuoteTheirValues_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain") << "prog" << "new: ID=\"id\" NAME=\"prog\"";
    QTest::newRow("blanks") << "my prog" << "new: ID=\"id\" NAME=\"my prog\"";
    // Each quote and each backslash inside the value gets a backslash before it, so the name's own
    // quotes cannot end the value early.
    QTest::newRow("quotes and backslashes") << "say \"hi\"\\now" << "new: ID=\"id\" NAME=\"say \\\"hi\\\"\\\\now\"";
  }
  void messagesQuoteTheirValues() {
    QFETCH(QString, name);
    QFETCH(QString, message);
    QCOMPARE(QString::fromStdString(vlx32::StartupMessage("new", {{"ID", "id"}, {"NAME", name.toStdString()}})),
             message);
  }

  // Each piece fills one client message's 20 bytes; the reader stops at the first NUL.
  void piecesCarryTheMessageAndItsEnd_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pieces");
    // Even an empty message needs one piece, to carry the NUL that ends it.
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("19: its NUL ends the first piece") << 19 << 1;
    QTest::newRow("20: its NUL needs a second") << 20 << 2;
    // 41 characters and a NUL make 42 bytes: two full pieces and a third with the last letter. The
    // count is length / 20 + 1.
    QTest::newRow("41") << 41 << 3;
  }
  void piecesCarryTheMessageAndItsEnd() {
    QFETCH(int, length);
    QFETCH(int, pieces);
    std::string message;
    for (int i = 0; i < length; ++i) message += static_cast<char>('a' + i % 26);
    const std::vector<std::string> cut = vlx32::StartupMessagePieces(message);
    QCOMPARE(static_cast<int>(cut.size()), pieces);
    std::string joined;
    for (const std::string& piece : cut) {
      // The last piece is filled up to 20 bytes too.
      QCOMPARE(piece.size(), std::size_t{20});
      joined += piece;
    }
    QCOMPARE(joined.substr(0, joined.find('\0')), message);
    // Needed beside the comparison above: without a NUL, find gives npos, substr returns the whole
    // text and that comparison would still pass.
    QVERIFY(joined.find('\0') != std::string::npos);
  }
};

QTEST_GUILESS_MAIN(StartActivationTest)
#include "start_activation_test.moc"
