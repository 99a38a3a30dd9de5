// The operator dialog on the offscreen platform: its template, the Generate
// sequence against a recording stand-in and against the real library, the
// window during a batch, the keyboard, the folder chooser and the About
// entry. Every message box is read and closed by the test.
#include "about_dlg.h"
#include "kivo_dlg.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs `handle` on the next popup menu or modal window of type T as soon as it
// shows, from inside the event loop of the call that opened it; `handle` must
// close it. Watching stops when the returned timer goes out of scope. A window
// that never matches is closed after five seconds so that a fault fails the
// test instead of hanging it.
template <typename T>
[[nodiscard]] std::unique_ptr<QTimer> OnNext(std::function<void(T*)> handle)
{
    // A timer is used because exec() blocks the code that opened the window while its nested event
    // loop still delivers timer events.
    auto timer = std::make_unique<QTimer>();
    // Shared, so that the copy in the lambda keeps the clock alive after this function has
    // returned.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QTimer* raw = timer.get();
    // The timer is also the context object, so the connection ends with it. The lambda takes the
    // plain pointer because ownership goes to the caller.
    QObject::connect(raw, &QTimer::timeout, raw, [raw, clock, handle] {
        // Popups are asked for first: an open menu is a popup widget and not the active modal one.
        QWidget* top = QApplication::activePopupWidget();
        if (top == nullptr)
            top = QApplication::activeModalWidget();
        T* wanted = qobject_cast<T*>(top);
        if (wanted != nullptr && wanted->isVisible()) {
            // Stopped before the handler runs, so that events processed inside the handler cannot
            // make the watch fire a second time.
            raw->stop();
            // The five seconds count from the creation of the watch, not from the opening of a
            // window. A test must open its window within that time, since afterwards the watch is
            // off.
            handle(wanted);
        } else if (clock->elapsed() > 5000) {
            raw->stop();
            if (top != nullptr)
                top->close();
        }
    });
    timer->start(10);
    return timer;
}

// The enabled flags start out true, so a test that expects disabled buttons fails if no box was
// seen. The watch is the last member and is destroyed first, before the fields its handler writes
// to.
struct SeenBox {
    int shown = 0;
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The dialog's buttons while the box is up.
    bool generate_enabled = true;
    bool close_enabled = true;
    QString generate_text;
    std::unique_ptr<QTimer> watch;
};

// Records the next message box and presses its OK button.
[[nodiscard]] std::unique_ptr<SeenBox> CatchMessageBox(QWidget* dlg)
{
    // Lives on the heap so that the address captured by the handler stays valid when the pointer
    // is handed to the caller.
    auto seen = std::make_unique<SeenBox>();
    seen->watch = OnNext<QMessageBox>([seen = seen.get(), dlg](QMessageBox* box) {
        ++seen->shown;
        seen->caption = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        // Read here, inside the box's own event loop, because this is the state the operator sees
        // behind the open box.
        auto* generate = dlg->findChild<QPushButton*>(QStringLiteral("generateButton"));
        seen->generate_enabled = generate->isEnabled();
        seen->generate_text = generate->text();
        seen->close_enabled = dlg->findChild<QPushButton*>(QStringLiteral("closeButton"))->isEnabled();
        // Ends the box's exec(), which lets the dialog code that opened it go on.
        box->button(QMessageBox::Ok)->click();
    });
    return seen;
}

// What one library call received, together with how the buttons stood during it. The true defaults
// make a check for disabled buttons fail if the state was not read.
struct BatchCall {
    std::string directory;
    std::int32_t count = 0;
    std::string module_type;
    std::string module_version;
    std::string ota_version;
    bool generate_enabled = true;
    bool close_enabled = true;
    QString generate_text;
};

// Stands in for RSA_BatchGenerateDevices: records the call and the dialog's
// state during it (read on the window's thread, which keeps running), and
// answers with `result` (the count when unset). While `held`, it returns
// only after release().
struct Recorder {
    // Has to be set before the first batch, which reads the buttons through it.
    QWidget* dlg = nullptr;
    std::vector<BatchCall> calls;
    std::optional<std::int32_t> result;
    bool held = false;
    std::mutex mutex;
    std::condition_variable released;

    BatchGenerateFunction function()
    {
        return [this](const char* directory, std::int32_t count, const char* type, const char* version,
                      const char* ota) {
            BatchCall call;
            call.directory = directory;
            call.count = count;
            call.module_type = type;
            call.module_version = version;
            call.ota_version = ota;
            // Widgets may be used only on the window's thread, so the reading is sent there.
            // Blocking keeps `call` alive while the lambda holds a reference to it. It needs the
            // window's event loop to be running, and would deadlock if the batch function were
            // called on the window's own thread.
            QMetaObject::invokeMethod(
                dlg,
                [this, &call] {
                    auto* generate = dlg->findChild<QPushButton*>(QStringLiteral("generateButton"));
                    call.generate_enabled = generate->isEnabled();
                    call.generate_text = generate->text();
                    call.close_enabled =
                        dlg->findChild<QPushButton*>(QStringLiteral("closeButton"))->isEnabled();
                    // Appended on the window's thread, which is also where the tests read the
                    // list, so no lock is needed for it.
                    calls.push_back(call);
                },
                Qt::BlockingQueuedConnection);
            std::unique_lock lock(mutex);
            // Reached after the call has been recorded, so a test can see a held call in the list
            // before it releases it.
            released.wait(lock, [this] { return !held; });
            return result.value_or(count);
        };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    }
};

// Presses Generate and returns once the dialog is idle again: the batch runs
// on a thread of its own and ends through the window's event loop.
[[nodiscard]] bool Generate(QPushButton* generate)
{
    // A refused press shows its message box inside this click, so a watch for the box must already
    // exist.
    generate->click();
    // The wait processes events, without which the batch's end would not be delivered. After a
    // refused press the button is still enabled and the wait is over at once; after a started
    // batch it lasts until the outcome box has been closed.
    return QTest::qWaitFor([generate] { return generate->isEnabled(); }, 30000);
}

// A dialog wired to a recorder, shown on the offscreen screen.
struct Fixture {
    // Declared before the dialog and so destroyed after it, because the dialog holds a function
    // that points back to the recorder.
    Recorder recorder;
    CKivoDlg dlg;

    Fixture()
        : dlg(recorder.function())
    {
        // The recorder's function is needed to construct the dialog, so the pointer back can be
        // filled in only afterwards.
        recorder.dlg = &dlg;
        // Shown without exec(), so the test goes on and runs the event loop itself where it needs
        // to.
        dlg.show();
    }
    // The lookups go by object name, so renaming a control in the dialog makes them return null.
    QLineEdit* count() const { return dlg.findChild<QLineEdit*>(QStringLiteral("countEdit")); }
    QLineEdit* directory() const { return dlg.findChild<QLineEdit*>(QStringLiteral("directoryEdit")); }
    QPushButton* generate() const { return dlg.findChild<QPushButton*>(QStringLiteral("generateButton")); }
    QPushButton* close() const { return dlg.findChild<QPushButton*>(QStringLiteral("closeButton")); }
    QPushButton* browse() const { return dlg.findChild<QPushButton*>(QStringLiteral("browseButton")); }
};

// The template's labels carry no object name, so a key that matches no name is compared with the
// label texts. Gives null when neither matches.
QWidget* FindControl(const QWidget& dlg, const QString& key)
{
    if (auto* named = dlg.findChild<QWidget*>(key))
        return named;
    for (auto* label : dlg.findChildren<QLabel*>())
        if (label->text() == key)
            return label;
    return nullptr;
}

// Empty parts are dropped, so the line end after the last record does not count as another line. A
// file that cannot be opened gives an empty list, which the size checks then report.
QStringList CsvLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

} // namespace

// Qt Test runs the private slots as tests in the order declared here. A slot ending in _data fills
// a table, and the test of the same name runs once for each row.
class TestKivoDlg : public QObject {
    Q_OBJECT

private slots:
    void initialState();
    void templateGeometry_data();
    void templateGeometry();
    void emptyDirectoryOnlyWarns();
    void argumentsReachTheLibrary_data();
    void argumentsReachTheLibrary();
    void outcome_data();
    void outcome();
    void invalidCountStopsGenerate_data();
    void invalidCountStopsGenerate();
    void windowAliveDuringBatch();
    void focusBackOnGenerate();
    void realBatchCompletes();
    void countZeroFailsInTheLibrary();
    void keyboard_data();
    void keyboard();
    void closeButtonAndTitleBar();
    void browseFillsOnlyTheField();
    void browseCancelledKeepsTheField();
    void aboutFromContextMenu();
    void noAboutEntryWithoutText();
};

void TestKivoDlg::initialState()
{
    Fixture f;
    QCOMPARE(f.count()->text(), QStringLiteral("1024"));
    QCOMPARE(f.directory()->text(), QString());
    // Focus starts on Close although it comes last in the tab order below, so this also shows that
    // the explicit setFocus took effect.
    QCOMPARE(f.dlg.focusWidget(), f.close());
    QCOMPARE(f.dlg.windowTitle(), QStringLiteral("Kivo"));
    QCOMPARE(f.generate()->text(), QStringLiteral("&Generate"));
    QCOMPARE(f.close()->text(), QStringLiteral("Close"));
    QCOMPARE(f.browse()->text(), QStringLiteral("..."));
    QVERIFY(f.generate()->isEnabled());
    QVERIFY(f.close()->isEnabled());

    // Fixed size, minimise but no maximise, a window of its own.
    QCOMPARE(f.dlg.minimumSize(), f.dlg.maximumSize());
    QVERIFY(f.dlg.isWindow());
    QVERIFY(f.dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(f.dlg.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!f.dlg.windowIcon().isNull());

    // A QPushButton inside a QDialog is auto-default unless told otherwise, so a button added
    // later without switching that off is caught here.
    for (auto* button : f.dlg.findChildren<QPushButton*>()) {
        QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->text()));
    }

    // Tab order of the template, round to the start.
    const QList<QWidget*> expected{f.count(), f.directory(), f.browse(), f.generate(), f.close()};
    // Starts on Close, so the first step has to wrap round to the count field and the last has to
    // come back to Close.
    QWidget* at = f.close();
    for (QWidget* next : expected) {
        // Steps at least once, then passes over widgets that Tab does not stop at, such as labels.
        do
            at = at->nextInFocusChain();
        while (!(at->focusPolicy() & Qt::TabFocus));
        QCOMPARE(at, next);
    }
}

void TestKivoDlg::templateGeometry_data()
{
    // The key is an object name or, for the unnamed labels, the text shown. The rectangles are in
    // dialog units and repeat the template as literals, so a changed constant in the dialog code
    // shows up.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("units");
    QTest::newRow("Close") << QStringLiteral("closeButton") << QRect(331, 75, 90, 24);
    QTest::newRow("Count:") << QStringLiteral("Count:") << QRect(25, 37, 40, 10);
    QTest::newRow("count field") << QStringLiteral("countEdit") << QRect(81, 35, 183, 14);
    QTest::newRow("Output Directory:") << QStringLiteral("Output Directory:") << QRect(14, 83, 56, 10);
    QTest::newRow("directory field") << QStringLiteral("directoryEdit") << QRect(79, 78, 186, 16);
    QTest::newRow("...") << QStringLiteral("browseButton") << QRect(275, 78, 23, 14);
    QTest::newRow("Generate") << QStringLiteral("generateButton") << QRect(331, 24, 89, 28);
    // An empty key stands for the dialog itself, of which only the size is compared.
    QTest::newRow("dialog") << QString() << QRect(0, 0, 447, 114);
}

void TestKivoDlg::templateGeometry()
{
    QFETCH(QString, control);
    QFETCH(QRect, units);
    Fixture f;
    QCOMPARE(f.dlg.font().pointSize(), 9);

    // Base units from the font: average letter width and line height.
    const QFontMetrics fm(f.dlg.font());
    // The divisions are integer ones and are done before the conversion to double, so the base
    // width is rounded in the same way as in DialogUnits.
    const double base_x =
        (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const double base_y = fm.height();
    // With base units below 4 and 8 a dialog unit would be smaller than a pixel, and the
    // comparison would say little.
    QVERIFY(base_x >= 4 && base_y >= 8);
    // Repeats the conversion in floating point as an independent check: with a base width of 7, x
    // = 331 gives 579.25 and so 579 pixels.
    const QRect px(qRound(units.x() * base_x / 4), qRound(units.y() * base_y / 8),
                   qRound(units.width() * base_x / 4), qRound(units.height() * base_y / 8));

    if (control.isEmpty()) {
        QCOMPARE(f.dlg.size(), px.size());
        return;
    }
    QWidget* widget = FindControl(f.dlg, control);
    QVERIFY(widget != nullptr);
    const QRect actual = widget->geometry();
    auto* label = qobject_cast<QLabel*>(widget);
    // Applies only when the label really is wider than the template; one that fits has to match
    // the template exactly like any other control.
    if (label != nullptr && (label->alignment() & Qt::AlignRight) && actual.width() > px.width()) {
        // A right-aligned label too narrow for its text may only grow leftwards.
        QCOMPARE(actual.right(), px.right());
        QCOMPARE(actual.top(), px.top());
        QCOMPARE(actual.height(), px.height());
        // The label grows by no more than it needs: its width is exactly that of the text.
        QCOMPARE(actual.width(), fm.horizontalAdvance(label->text()));
    } else {
        QCOMPARE(actual, px);
    }
    // Checked for left-aligned labels too, which the dialog does not widen.
    if (label != nullptr)
        QVERIFY2(fm.horizontalAdvance(label->text()) <= actual.width(), "label text is cut off");
}

void TestKivoDlg::emptyDirectoryOnlyWarns()
{
    Fixture f;
    // Installed before the click, because the click returns only after the box has been closed.
    auto box = CatchMessageBox(&f.dlg);
    f.generate()->click();
    QCOMPARE(box->shown, 1);
    QCOMPARE(box->text, QStringLiteral("Please set output directory first."));
    QCOMPARE(box->caption, QStringLiteral("Waring"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QVERIFY(f.recorder.calls.empty());
    QVERIFY(f.generate()->isEnabled());
    QVERIFY(f.close()->isEnabled());
    // The ampersand is still there, which shows that the label was not touched: after a batch the
    // text is \"Generate\" without it.
    QCOMPARE(f.generate()->text(), QStringLiteral("&Generate"));
}

// The directory is given twice, as typed and as the bytes the library should receive, because the
// dialog encodes it on the way.
void TestKivoDlg::argumentsReachTheLibrary_data()
{
    QTest::addColumn<QString>("countText");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("directoryBytes");
    QTest::newRow("blanks are a directory") << "1024" << "   " << 1024 << QByteArray("   ");
    QTest::newRow("spaces inside") << "3" << "/tmp/my devices" << 3 << QByteArray("/tmp/my devices");
    QTest::newRow("non-ASCII as UTF-8") << "2" << QString::fromUtf8("/tmp/设备") << 2
                                        << QByteArray("/tmp/\xe8\xae\xbe\xe5\xa4\x87");
    QTest::newRow("largest count") << "2147483647" << "d" << 2147483647 << QByteArray("d");
    QTest::newRow("blanks around the count") << " 12 " << "d" << 12 << QByteArray("d");
    QTest::newRow("leading zeros") << "0042" << "d" << 42 << QByteArray("d");
}

void TestKivoDlg::argumentsReachTheLibrary()
{
    QFETCH(QString, countText);
    QFETCH(QString, directory);
    QFETCH(int, count);
    QFETCH(QByteArray, directoryBytes);
    Fixture f;
    f.count()->setText(countText);
    f.directory()->setText(directory);
    auto box = CatchMessageBox(&f.dlg);
    QVERIFY(Generate(f.generate()));

    // Verified before front() is used, which needs a call in the list.
    QCOMPARE(f.recorder.calls.size(), std::size_t{1});
    const BatchCall& call = f.recorder.calls.front();
    // Compared as bytes, so that a wrong encoding cannot be hidden by converting it back to text.
    QCOMPARE(QByteArray::fromStdString(call.directory), directoryBytes);
    QCOMPARE(call.count, count);
    QCOMPARE(call.module_type, std::string("other"));
    QCOMPARE(call.module_version, std::string("V1.0.0"));
    QCOMPARE(call.ota_version, std::string("V1.0.0"));
    QCOMPARE(box->text, QStringLiteral("Generate complete!"));
}

void TestKivoDlg::outcome_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("icon");
    // The icon goes through an int column, since the enum would need registering as a metatype of
    // its own; the test compares it as int as well.
    QTest::newRow("the count back") << 5 << "Generate complete!" << "Infomation" << int(QMessageBox::Information);
    QTest::newRow("failure value") << -1 << "Generate failed!" << "Waring" << int(QMessageBox::Warning);
    QTest::newRow("one short") << 4 << "Generate failed!" << "Waring" << int(QMessageBox::Warning);
    QTest::newRow("zero") << 0 << "Generate failed!" << "Waring" << int(QMessageBox::Warning);
}

// Busy while the library runs, the new label already under the outcome box,
// idle again after it.
void TestKivoDlg::outcome()
{
    QFETCH(int, result);
    QFETCH(QString, text);
    QFETCH(QString, caption);
    QFETCH(int, icon);
    Fixture f;
    // Set before the press, because the batch thread reads it when the call returns.
    f.recorder.result = result;
    f.count()->setText(QStringLiteral("5"));
    f.directory()->setText(QStringLiteral("out"));
    auto box = CatchMessageBox(&f.dlg);
    QVERIFY(Generate(f.generate()));

    QCOMPARE(f.recorder.calls.size(), std::size_t{1});
    const BatchCall& call = f.recorder.calls.front();
    // These three values were taken while the library call was in progress, and those in `box`
    // further down while the outcome was on screen.
    QVERIFY(!call.generate_enabled);
    QVERIFY(!call.close_enabled);
    QCOMPARE(call.generate_text, QStringLiteral("Generating..."));

    QCOMPARE(box->shown, 1);
    QCOMPARE(box->text, text);
    QCOMPARE(box->caption, caption);
    QCOMPARE(int(box->icon), icon);
    QVERIFY(!box->generate_enabled);
    QVERIFY(!box->close_enabled);
    // The label has already changed back while both buttons are still disabled, which pins the
    // order of the steps around the box.
    QCOMPARE(box->generate_text, QStringLiteral("Generate"));

    QVERIFY(f.generate()->isEnabled());
    QVERIFY(f.close()->isEnabled());
    QCOMPARE(f.generate()->text(), QStringLiteral("Generate"));
}

// Covers text that is no number, signs, and values beyond 2147483647. The full-width digits are
// digits in Unicode, but the count accepts only ASCII ones.
void TestKivoDlg::invalidCountStopsGenerate_data()
{
    QTest::addColumn<QString>("countText");
    QTest::newRow("empty") << "";
    QTest::newRow("letters") << "abc";
    QTest::newRow("minus sign") << "-1";
    QTest::newRow("plus sign") << "+5";
    QTest::newRow("trailing letter") << "12a";
    QTest::newRow("two numbers") << "1 2";
    QTest::newRow("one above the limit") << "2147483648";
    QTest::newRow("all bits set") << "4294967295";
    QTest::newRow("very long") << "99999999999999999999999";
    QTest::newRow("full-width digits") << QString::fromUtf8("１２");
}

void TestKivoDlg::invalidCountStopsGenerate()
{
    QFETCH(QString, countText);
    Fixture f;
    // A good run first, so that stale values exist to be sent.
    f.directory()->setText(QStringLiteral("first"));
    // This watch stops itself after its box, so it does not compete with the second one although
    // both stay in scope.
    auto first = CatchMessageBox(&f.dlg);
    QVERIFY(Generate(f.generate()));
    QCOMPARE(f.recorder.calls.size(), std::size_t{1});

    f.count()->setText(countText);
    f.directory()->setText(QStringLiteral("second"));
    auto box = CatchMessageBox(&f.dlg);
    // Returns straight after the message box: no batch starts, so the button was not disabled.
    QVERIFY(Generate(f.generate()));

    QCOMPARE(box->shown, 1);
    QCOMPARE(box->caption, QStringLiteral("Kivo"));
    QVERIFY2(box->text.contains(QStringLiteral("2147483647")), qPrintable(box->text));
    QCOMPARE(box->icon, QMessageBox::Warning);
    // Still the one call of the good run, so the stale count was not sent with the new directory.
    QCOMPARE(f.recorder.calls.size(), std::size_t{1});
    QCOMPARE(f.dlg.focusWidget(), f.count());
    // The whole field is selected, ready to be typed over. For the empty row both sides are empty.
    QCOMPARE(f.count()->selectedText(), countText);
    QVERIFY(f.generate()->isEnabled());
}

// The batch runs while the window keeps processing events: the elapsed time
// counts up, and nothing ends the dialog or starts a second call meanwhile.
void TestKivoDlg::windowAliveDuringBatch()
{
    Fixture f;
    // Set before the press, so that the batch cannot finish before the checks below.
    f.recorder.held = true;
    f.directory()->setText(QStringLiteral("out"));
    auto box = CatchMessageBox(&f.dlg);
    f.generate()->click();
    // The record arrives through the window's event loop, so the list is polled with events
    // running instead of being read directly.
    QTRY_COMPARE(f.recorder.calls.size(), std::size_t{1});

    auto* elapsed = f.dlg.findChild<QLabel*>(QStringLiteral("elapsedLabel"));
    QVERIFY(elapsed->isVisible());
    QCOMPARE(elapsed->text(), QStringLiteral("Elapsed 0:00"));
    // Waits for a real tick of the dialog's one-second timer, which can arrive only if the
    // window's thread is not blocked by the batch.
    QTRY_COMPARE_WITH_TIMEOUT(elapsed->text(), QStringLiteral("Elapsed 0:01"), 5000);
    QVERIFY(!f.generate()->isEnabled());
    QVERIFY(!f.close()->isEnabled());
    QCOMPARE(f.generate()->text(), QStringLiteral("Generating..."));

    // From here on come the ways out of the dialog and the ways to start another batch: Escape,
    // the title bar, Enter in a field and a second press.
    QTest::keyClick(&f.dlg, Qt::Key_Escape);
    // Closing a QDialog goes through reject(), which does nothing while a batch runs, so the
    // window stays visible and close() reports false.
    QVERIFY(!f.dlg.close());
    f.count()->setFocus();
    QTest::keyClick(f.count(), Qt::Key_Return);
    // The button is disabled, so click() has no effect; the call count at the end confirms it.
    f.generate()->click();
    QVERIFY(f.dlg.isVisible());
    QCOMPARE(box->shown, 0);

    f.recorder.release();
    // After the release the batch's end is still only an event in the window's queue. The retry
    // loop processes it, along with the box it opens, before the button is enabled.
    QTRY_VERIFY(f.generate()->isEnabled());
    QCOMPARE(box->shown, 1);
    QCOMPARE(box->text, QStringLiteral("Generate complete!"));
    QCOMPARE(f.recorder.calls.size(), std::size_t{1});
    QVERIFY(!elapsed->isVisible());
    QVERIFY(f.dlg.isVisible());
    QCOMPARE(f.dlg.result(), int(QDialog::Rejected)); // never accepted
}

// Tab to Generate, Enter, Enter on the outcome box, Enter again: the second
// Enter presses Generate again instead of ending the program.
void TestKivoDlg::focusBackOnGenerate()
{
    Fixture f;
    f.directory()->setText(QStringLiteral("out"));
    f.generate()->setFocus();
    {
        // The inner block ends this watch before the next box is due, so each box has one watch of
        // its own.
        auto box = CatchMessageBox(&f.dlg);
        QTest::keyClick(f.generate(), Qt::Key_Return);
        QTRY_VERIFY(f.generate()->isEnabled());
        QCOMPARE(box->shown, 1);
    }
    QCOMPARE(f.dlg.focusWidget(), f.generate());
    {
        auto box = CatchMessageBox(&f.dlg);
        // Sent to whichever widget has the focus, as a real key press would be. If the focus had
        // moved to a field, this would accept the dialog and close it.
        QTest::keyClick(f.dlg.focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(f.generate()->isEnabled());
        QCOMPARE(box->shown, 1);
    }
    QVERIFY(f.dlg.isVisible());
    QCOMPARE(f.recorder.calls.size(), std::size_t{2});
    QCOMPARE(f.count()->text(), QStringLiteral("1024"));

    // A failed batch, too, leaves the focus on Generate.
    f.recorder.result = -1;
    auto box = CatchMessageBox(&f.dlg);
    QVERIFY(Generate(f.generate()));
    QCOMPARE(box->text, QStringLiteral("Generate failed!"));
    // Disabling a focused button makes Qt move the focus away, so it has to be put back after each
    // batch.
    QCOMPARE(f.dlg.focusWidget(), f.generate());
}

void TestKivoDlg::realBatchCompletes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // A folder that does not exist yet, so the run also depends on it being created.
    const QString out = tmp.filePath(QStringLiteral("batch"));
    // The constructor without a batch function binds the real RSA_BatchGenerateDevices.
    CKivoDlg dlg;
    dlg.show();
    dlg.findChild<QLineEdit*>(QStringLiteral("countEdit"))->setText(QStringLiteral("3"));
    dlg.findChild<QLineEdit*>(QStringLiteral("directoryEdit"))->setText(out);
    auto box = CatchMessageBox(&dlg);
    QVERIFY(Generate(dlg.findChild<QPushButton*>(QStringLiteral("generateButton"))));

    QCOMPARE(box->text, QStringLiteral("Generate complete!"));
    QCOMPARE(box->caption, QStringLiteral("Infomation"));
    // Four non-empty lines for three devices, one more than the count, in either file.
    QCOMPARE(CsvLines(out + QStringLiteral("/privateKeys.csv")).size(), 4);
    QCOMPARE(CsvLines(out + QStringLiteral("/publicKeys.csv")).size(), 4);
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("generateButton"))->text(), QStringLiteral("Generate"));
}

// The flow itself would call a returned 0 complete for a count of 0, so the failure box shows that
// the library answered with some other value. Nothing may be written to the folder either.
void TestKivoDlg::countZeroFailsInTheLibrary()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    CKivoDlg dlg;
    dlg.show();
    dlg.findChild<QLineEdit*>(QStringLiteral("countEdit"))->setText(QStringLiteral("0"));
    dlg.findChild<QLineEdit*>(QStringLiteral("directoryEdit"))->setText(tmp.path());
    auto box = CatchMessageBox(&dlg);
    QVERIFY(Generate(dlg.findChild<QPushButton*>(QStringLiteral("generateButton"))));

    QCOMPARE(box->text, QStringLiteral("Generate failed!"));
    QCOMPARE(box->caption, QStringLiteral("Waring"));
    QCOMPARE(box->icon, QMessageBox::Warning);
    QVERIFY(QDir(tmp.path()).isEmpty());
}

void TestKivoDlg::keyboard_data()
{
    // Each row gives the focused control, the key, the count text, whether the dialog closes, its
    // result, and the text of the message box, where empty means that none is expected.
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("countText");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("box");
    const int accepted = QDialog::Accepted;
    // Rejected is 0, which is also a dialog's result before it has ended. In the rows that stay
    // open it therefore says only that the dialog was not accepted.
    const int rejected = QDialog::Rejected;
    QTest::newRow("Enter in count ends") << "countEdit" << int(Qt::Key_Return) << "1024" << true << accepted << "";
    QTest::newRow("keypad Enter in directory ends")
        << "directoryEdit" << int(Qt::Key_Enter) << "7" << true << accepted << "";
    QTest::newRow("Enter with a bad count stays")
        << "directoryEdit" << int(Qt::Key_Return) << "x" << false << rejected
        << "Count must be a whole number from 0 to 2147483647.";
    QTest::newRow("Enter on a button clicks it")
        << "generateButton" << int(Qt::Key_Return) << "1024" << false << rejected
        << "Please set output directory first.";
    // The bad count is deliberate: Escape closes without the data exchange, so no message about it
    // may appear.
    QTest::newRow("Escape in a field closes") << "countEdit" << int(Qt::Key_Escape) << "x" << true << rejected << "";
    QTest::newRow("Escape on Close closes") << "closeButton" << int(Qt::Key_Escape) << "1" << true << rejected << "";
}

void TestKivoDlg::keyboard()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(QString, countText);
    QFETCH(bool, closes);
    QFETCH(int, result);
    QFETCH(QString, box);
    Fixture f;
    f.count()->setText(countText);
    QWidget* target = f.dlg.findChild<QWidget*>(focus);
    target->setFocus();
    // Watches in every row. If no box opens, the recorded text stays empty and matches the empty
    // column.
    auto seen = CatchMessageBox(&f.dlg);
    // The keypad's Enter arrives with the keypad modifier, which the dialog has to ignore when it
    // checks that no modifier is held.
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);

    QCOMPARE(f.dlg.isVisible(), !closes);
    QCOMPARE(f.dlg.result(), result);
    QCOMPARE(seen->text, box);
    // Holds for the Generate row too, because the directory field is empty and the press stops at
    // the warning.
    QVERIFY(f.recorder.calls.empty());
}

// Each way out gets a dialog of its own, since the first one ends the dialog it is tried on.
void TestKivoDlg::closeButtonAndTitleBar()
{
    {
        Fixture f;
        f.close()->click();
        QVERIFY(!f.dlg.isVisible());
        QCOMPARE(f.dlg.result(), int(QDialog::Rejected));
    }
    {
        Fixture f;
        // With no batch running, reject() goes through and close() reports true, the opposite of
        // the result while one is held.
        QVERIFY(f.dlg.close());
        QCOMPARE(f.dlg.result(), int(QDialog::Rejected));
    }
}

void TestKivoDlg::browseFillsOnlyTheField()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Fixture f;
    f.directory()->setText(QStringLiteral("before"));
    // A first run, so that \"before\" has really been stored and used by the time the folder is
    // changed.
    auto first = CatchMessageBox(&f.dlg);
    QVERIFY(Generate(f.generate()));

    // Shared with the handler, so the title can be read after the chooser is gone.
    auto title = std::make_shared<QString>();
    auto chooser_watch = OnNext<QFileDialog>([title, &tmp](QFileDialog* chooser) {
        *title = chooser->windowTitle();
        // Sets the folder that accepting then yields, with no entry clicked in the list.
        chooser->setDirectory(tmp.path());
        static_cast<QDialog*>(chooser)->accept(); // QFileDialog hides its override
    });
    f.browse()->click();
    // The title ends in a full-width colon, so an ASCII one would not match.
    QCOMPARE(*title, QString::fromUtf8("Please select directory："));
    QCOMPARE(f.directory()->text(), QDir::toNativeSeparators(tmp.path()));

    // The chosen folder is used from the next Generate on.
    auto second = CatchMessageBox(&f.dlg);
    // The field was only filled by the chooser; this press runs the data exchange that hands the
    // new folder to the flow.
    QVERIFY(Generate(f.generate()));
    QCOMPARE(f.recorder.calls.size(), std::size_t{2});
    QCOMPARE(f.recorder.calls[0].directory, std::string("before"));
    QCOMPARE(QString::fromStdString(f.recorder.calls[1].directory), tmp.path());
}

void TestKivoDlg::browseCancelledKeepsTheField()
{
    Fixture f;
    f.directory()->setText(QStringLiteral("keep me"));
    // A rejected chooser yields an empty path, which the dialog must not copy over the existing
    // text.
    const auto watch = OnNext<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
    f.browse()->click();
    QCOMPARE(f.directory()->text(), QStringLiteral("keep me"));
}

// Two windows open one inside the other here: the menu's exec() returns the chosen entry, whose
// command then runs the About box's exec().
void TestKivoDlg::aboutFromContextMenu()
{
    Fixture f;
    auto entries = std::make_shared<QStringList>();
    const auto menu_watch = OnNext<QMenu>([entries](QMenu* menu) {
        for (QAction* action : menu->actions())
            entries->append(action->isSeparator() ? QStringLiteral("-") : action->text());
        // The About entry is the last one, after its separator. Making it active and pressing
        // Return chooses it as the keyboard would.
        menu->setActiveAction(menu->actions().constLast());
        QTest::keyClick(menu, Qt::Key_Return);
    });
    struct About {
        QString title;
        QStringList labels;
        QString button;
        bool is_default = false;
        bool has_icon = false;
    };
    auto about = std::make_shared<About>();
    // Both watches must exist before the event is sent, because sending it returns only after the
    // menu and the box have closed. While the menu is up, this one finds a popup of another type
    // and keeps waiting.
    const auto about_watch = OnNext<CAboutDlg>([about](CAboutDlg* box) {
        about->title = box->windowTitle();
        for (auto* label : box->findChildren<QLabel*>()) {
            // The icon's label is told apart by its pixmap, so the list keeps the version and the
            // notice in the order they were created.
            if (label->pixmap().isNull())
                about->labels.append(label->text());
            else
                about->has_icon = true;
        }
        auto* ok = box->findChild<QPushButton*>();
        about->button = ok->text();
        about->is_default = ok->isDefault();
        // Sent to the box and not to the button, so it closes only if a default button takes the
        // key.
        QTest::keyClick(box, Qt::Key_Return);
    });

    const QPoint at(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.dlg.mapToGlobal(at));
    // Delivered synchronously, which is why the event can live on the stack and the results can be
    // compared right below.
    QApplication::sendEvent(&f.dlg, &event);

    QCOMPARE(*entries, (QStringList{QStringLiteral("-"), QString::fromUtf8("关于 Kivo(&A)...")}));
    QCOMPARE(about->title, QString::fromUtf8("关于 Kivo"));
    // The notice is the one kivo.exe's About box shows.
    QCOMPARE(about->labels,
             (QStringList{QString::fromUtf8("Kivo，1.0.1 版"), QString::fromUtf8("版权所有 (C) 2026 keyloom 项目")}));
    QVERIFY(about->has_icon);
    QCOMPARE(about->button, QString::fromUtf8("确定"));
    QVERIFY(about->is_default);
    QVERIFY(f.dlg.isVisible());
}

void TestKivoDlg::noAboutEntryWithoutText()
{
    // The function is static, so a bare menu is enough. A menu left empty is also what makes the
    // dialog ignore a context-menu request.
    QMenu menu;
    CKivoDlg::AppendAboutEntry(menu, QString());
    QVERIFY(menu.isEmpty());
}

// Supplies main() with the QApplication that must exist before any widget is created.
QTEST_MAIN(TestKivoDlg)
#include "test_kivo_dlg.moc"
