#include "kivo_dlg.h"

#include "about_dlg.h"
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
#include <QPushButton>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// The system's own texts, typos included.
const char* const kGenerateText = "&Generate";
const char* const kGeneratingText = "Generating...";
const char* const kGenerateAgainText = "Generate";
const char* const kNoDirectoryText = "Please set output directory first.";
const char* const kCompleteText = "Generate complete!";
const char* const kFailedText = "Generate failed!";
const char* const kWarningCaption = "Waring";
const char* const kInformationCaption = "Infomation";
const char* const kBrowseTitle = "Please select directory："; // ends in a full-width colon
const char* const kAboutMenuText = "关于 Kivo(&A)...";

const char* const kCountInvalidText = "Count must be a whole number from 0 to 2147483647.";

// Reads the count field: decimal digits, optionally surrounded by blanks, no
// sign, at most 2147483647 so that the library gets the number as typed.
std::optional<std::uint32_t> ParseCount(const QString& text)
{
    const QString digits = text.trimmed();
    if (digits.isEmpty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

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
    , batch_generate_(std::move(batchGenerate))
    , icon_(kivo::KivoIcon())
{
    createControls();
    onInitDialog();
}

// Template 102: 447 x 114 dialog units; controls in tab order.
void CKivoDlg::createControls()
{
    setWindowTitle(QStringLiteral("Kivo"));
    setFont(kivo::DialogFont());
    const kivo::DialogUnits du(font());
    setFixedSize(du.toPixels(447, 114));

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

    close_button_ = button("closeButton", QStringLiteral("Close"), du.toPixels(331, 75, 90, 24));
    label(QStringLiteral("Count:"), Qt::AlignLeft, du.toPixels(25, 37, 40, 10));
    count_edit_ = edit("countEdit", du.toPixels(81, 35, 183, 14));
    label(QStringLiteral("Output Directory:"), Qt::AlignRight, du.toPixels(14, 83, 56, 10));
    directory_edit_ = edit("directoryEdit", du.toPixels(79, 78, 186, 16));
    browse_button_ = button("browseButton", QStringLiteral("..."), du.toPixels(275, 78, 23, 14));
    generate_button_ = button("generateButton", QLatin1String(kGenerateText), du.toPixels(331, 24, 89, 28));

    connect(close_button_, &QPushButton::clicked, this, &CKivoDlg::onClose);
    connect(generate_button_, &QPushButton::clicked, this, &CKivoDlg::onGenerate);
    connect(browse_button_, &QPushButton::clicked, this, &CKivoDlg::onBrowse);
}

void CKivoDlg::onInitDialog()
{
    count_edit_->setText(QString::number(count_));
    directory_edit_->setText(output_directory_);

    // The window manager owns the title bar's menu, so the About entry lives
    // in the dialog's context menu.
    window_menu_ = new QMenu(this);
    window_menu_->setSeparatorsCollapsible(false);
    AppendAboutEntry(*window_menu_, QString::fromUtf8(kAboutMenuText));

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

bool CKivoDlg::updateData()
{
    const std::optional<std::uint32_t> count = ParseCount(count_edit_->text());
    if (!count) {
        messageBox(QLatin1String(kCountInvalidText), QStringLiteral("Kivo"), QMessageBox::Warning);
        count_edit_->setFocus(Qt::OtherFocusReason);
        count_edit_->selectAll();
        return false;
    }
    count_ = *count;
    output_directory_ = directory_edit_->text();
    return true;
}

void CKivoDlg::messageBox(const QString& text, const QString& caption, QMessageBox::Icon icon)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
    box.exec();
}

void CKivoDlg::onOK()
{
    if (updateData())
        accept();
}

void CKivoDlg::onClose() { reject(); }

void CKivoDlg::onGenerate()
{
    // 1. Fields into members. A failed exchange has already said why and
    //    selected the field; going on would send the previous values.
    if (!updateData())
        return;

    // 2. Without a directory there is nothing to do.
    if (output_directory_.isEmpty()) {
        messageBox(QLatin1String(kNoDirectoryText), QLatin1String(kWarningCaption), QMessageBox::Warning);
        return;
    }

    // 3. and 4. Busy state, painted now: the call below blocks the event loop.
    generate_button_->setEnabled(false);
    close_button_->setEnabled(false);
    generate_button_->setText(QLatin1String(kGeneratingText));
    generate_button_->repaint();
    close_button_->repaint();

    // 5. One synchronous batch.
    const QByteArray directory = QFile::encodeName(output_directory_);
    const std::int32_t count = static_cast<std::int32_t>(count_);
    const std::int32_t result = batch_generate_(directory.constData(), count, module_type_.constData(),
                                                module_version_.constData(), ota_version_.constData());

    // 6. The label comes back without its mnemonic.
    generate_button_->setText(QLatin1String(kGenerateAgainText));

    // 7. Success is exactly the count coming back.
    if (result == count)
        messageBox(QLatin1String(kCompleteText), QLatin1String(kInformationCaption), QMessageBox::Information);
    else
        messageBox(QLatin1String(kFailedText), QLatin1String(kWarningCaption), QMessageBox::Warning);

    // 8. Idle again once the outcome has been read.
    generate_button_->setEnabled(true);
    close_button_->setEnabled(true);
}

void CKivoDlg::onBrowse()
{
    // Only the field changes; the member follows at the next data exchange.
    const QString folder = QFileDialog::getExistingDirectory(this, QString::fromUtf8(kBrowseTitle), QString(),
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
