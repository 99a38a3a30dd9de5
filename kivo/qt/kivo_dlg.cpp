#include "kivo_dlg.h"

#include "about_dlg.h"
#include "dialog_rects.h"
#include "dialog_texts.h"
#include "dialog_units.h"
#include "keyloom.h"
#include "kivo_icon.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace {

QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

CKivoDlg::CKivoDlg(QWidget* parent)
    : CKivoDlg(&RSA_BatchGenerateDevices, parent)
{
}

CKivoDlg::CKivoDlg(BatchGenerateFunction batchGenerate, QWidget* parent)
    // A window of its own (taskbar entry) with caption, window menu, minimise
    // and close; no maximise, and the fixed size below removes the sizing border.
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , icon_(kivo::KivoIcon())
    , flow_(*this, std::move(batchGenerate))
{
    createControls();
    onInitDialog();
}

// Template 102; controls in tab order.
void CKivoDlg::createControls()
{
    setWindowTitle(QStringLiteral(KIVO_MAIN_CAPTION));
    setFont(kivo::DialogFont());
    const kivo::DialogUnits du(font());
    setFixedSize(du.toPixels(KIVO_MAIN_SIZE));

    // Windows buttons do not become default when focused; Qt's auto-default
    // would make Close the default and catch Enter in the fields.
    auto button = [this](const char* name, const QString& text, QRect rect) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        b->setGeometry(rect);
        return b;
    };
    auto label = [this](const QString& text, Qt::Alignment align, QRect rect) {
        auto* l = new QLabel(text, this);
        l->setAlignment(align | Qt::AlignTop);
        // The sans-serif fonts here run wider than the dialog font the template
        // was drawn for: a right-aligned label that would lose its first
        // letters grows to the left, keeping its right edge.
        const int needed = l->fontMetrics().horizontalAdvance(text);
        if ((align & Qt::AlignRight) && needed > rect.width())
            rect.setLeft(std::max(0, rect.right() + 1 - needed));
        l->setGeometry(rect);
        return l;
    };
    auto edit = [this](const char* name, QRect rect) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        e->setGeometry(rect);
        return e;
    };

    close_button_ = button("closeButton", QStringLiteral(KIVO_CLOSE_TEXT), du.toPixels(KIVO_CLOSE_RECT));
    label(QStringLiteral(KIVO_COUNT_LABEL), Qt::AlignLeft, du.toPixels(KIVO_COUNT_LABEL_RECT));
    count_edit_ = edit("countEdit", du.toPixels(KIVO_COUNT_RECT));
    label(QStringLiteral(KIVO_DIRECTORY_LABEL), Qt::AlignRight, du.toPixels(KIVO_DIRECTORY_LABEL_RECT));
    directory_edit_ = edit("directoryEdit", du.toPixels(KIVO_DIRECTORY_RECT));
    browse_button_ = button("browseButton", QStringLiteral(KIVO_BROWSE_TEXT), du.toPixels(KIVO_BROWSE_RECT));
    generate_button_ = button("generateButton", QStringLiteral(KIVO_GENERATE_TEXT), du.toPixels(KIVO_GENERATE_RECT));

    // Not in the template: the time a running batch has taken, shown only
    // while it runs.
    elapsed_label_ = new QLabel(this);
    elapsed_label_->setObjectName(QStringLiteral("elapsedLabel"));
    elapsed_label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    elapsed_label_->setGeometry(du.toPixels(KIVO_ELAPSED_RECT));
    elapsed_label_->hide();
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { flow_.tick(); });

    connect(close_button_, &QPushButton::clicked, this, &CKivoDlg::onClose);
    connect(generate_button_, &QPushButton::clicked, this, &CKivoDlg::onGenerate);
    connect(browse_button_, &QPushButton::clicked, this, &CKivoDlg::onBrowse);
}

void CKivoDlg::onInitDialog()
{
    count_edit_->setText(QString::number(flow_.count()));
    directory_edit_->setText(QString::fromStdString(flow_.output_directory()));

    // The window manager owns the title bar's menu, so the About entry lives
    // in the dialog's context menu.
    window_menu_ = new QMenu(this);
    window_menu_->setSeparatorsCollapsible(false);
    AppendAboutEntry(*window_menu_, QString::fromUtf8(KIVO_ABOUT_MENU));

    setWindowIcon(icon_);
    close_button_->setFocus(Qt::OtherFocusReason);
}

void CKivoDlg::AppendAboutEntry(QMenu& menu, const QString& text)
{
    if (text.isEmpty())
        return;
    menu.addSeparator();
    menu.addAction(text)->setData(kAboutCommand);
}

void CKivoDlg::messageBox(const kivo::Message& message)
{
    const QMessageBox::Icon icon =
        message.icon == kivo::MessageIcon::information ? QMessageBox::Information : QMessageBox::Warning;
    QMessageBox box(icon, Text(message.caption), Text(message.text), QMessageBox::Ok, this);
    box.exec();
}

void CKivoDlg::reject()
{
    if (!flow_.busy())
        QDialog::reject();
}

void CKivoDlg::onOK()
{
    if (!flow_.busy() && flow_.update_data())
        accept();
}

void CKivoDlg::onClose() { reject(); }

void CKivoDlg::onGenerate() { flow_.generate(); }

std::string CKivoDlg::count_text() { return count_edit_->text().toStdString(); }

// The bytes the file system takes for the name (UTF-8 here).
std::string CKivoDlg::directory_text() { return QFile::encodeName(directory_edit_->text()).toStdString(); }

void CKivoDlg::reject_count(const kivo::Message& message)
{
    messageBox(message);
    count_edit_->setFocus(Qt::OtherFocusReason);
    count_edit_->selectAll();
}

void CKivoDlg::show_message(const kivo::Message& message) { messageBox(message); }

void CKivoDlg::enable_buttons(bool enabled)
{
    generate_button_->setEnabled(enabled);
    close_button_->setEnabled(enabled);
}

void CKivoDlg::set_generate_text(std::string_view text) { generate_button_->setText(Text(text)); }

void CKivoDlg::show_elapsed(std::string_view text)
{
    elapsed_label_->setText(Text(text));
    elapsed_label_->setVisible(!text.empty());
}

void CKivoDlg::start_ticking() { ticker_->start(); }

void CKivoDlg::stop_ticking() { ticker_->stop(); }

void CKivoDlg::focus_generate() { generate_button_->setFocus(Qt::OtherFocusReason); }

void CKivoDlg::post_batch_ended()
{
    QMetaObject::invokeMethod(this, [this] { flow_.batch_ended(); }, Qt::QueuedConnection);
}

void CKivoDlg::onBrowse()
{
    // Only the field changes; the member follows at the next data exchange.
    const QString folder = QFileDialog::getExistingDirectory(this, QString::fromUtf8(KIVO_BROWSE_TITLE), QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        directory_edit_->setText(QDir::toNativeSeparators(folder));
}

void CKivoDlg::onSysCommand(unsigned command)
{
    if ((command & 0xFFF0) == kAboutCommand) {
        CAboutDlg about(icon_, this);
        about.exec();
    }
}

void CKivoDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter clicks a focused button and otherwise is the OK command, which no
    // button carries; Escape stays with QDialog, which rejects (Close).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled())
                button->click();
        } else {
            onOK();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void CKivoDlg::contextMenuEvent(QContextMenuEvent* event)
{
    if (window_menu_->isEmpty())
        return;
    if (const QAction* chosen = window_menu_->exec(event->globalPos()))
        onSysCommand(chosen->data().toUInt());
}
