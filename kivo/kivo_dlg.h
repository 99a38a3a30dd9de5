// The main dialog: count and output directory in, one batch call, the outcome
// in a message box.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <cstdint>
#include <functional>

class QLineEdit;
class QMenu;
class QPushButton;

// The library's batch entry point as the dialog calls it. The texts are
// NUL-terminated and owned by the dialog for the duration of the call.
// Tests put a recorder here; the program uses RSA_BatchGenerateDevices.
using BatchGenerateFunction = std::function<std::int32_t(const char* outputDirectory, std::int32_t count,
                                                         const char* moduleType, const char* moduleVersion,
                                                         const char* otaVersion)>;

class CKivoDlg : public QDialog {
    Q_OBJECT

public:
    // Command of the About entry in the window menu; the low four bits are
    // reserved for the window system, as in a system menu.
    static constexpr unsigned kAboutCommand = 0x0010;

    explicit CKivoDlg(QWidget* parent = nullptr);
    CKivoDlg(BatchGenerateFunction batchGenerate, QWidget* parent = nullptr);

    // The menu that the dialog's context menu shows.
    QMenu* windowMenu() const { return window_menu_; }

    // Appends a separator and the About entry to `menu`, unless `text` is
    // empty: no text, no entry.
    static void AppendAboutEntry(QMenu& menu, const QString& text);

public slots:
    // Enter without a button in focus: the data exchange, then the end of the
    // dialog if it passed.
    void onOK();
    void onClose();
    void onGenerate();
    void onBrowse();
    void onSysCommand(unsigned command);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void createControls();
    void onInitDialog();
    // Moves the field texts into the members, count first. On a count that
    // is not a number from 0 to 2147483647 it reports that, selects the
    // field and returns false before the directory is read.
    bool updateData();
    void messageBox(const QString& text, const QString& caption, QMessageBox::Icon icon);

    BatchGenerateFunction batch_generate_;
    QIcon icon_;

    std::uint32_t count_ = 1024;
    QString output_directory_;
    const QByteArray module_type_ = "other";
    const QByteArray module_version_ = "V1.0.0";
    const QByteArray ota_version_ = "V1.0.0";

    QPushButton* close_button_ = nullptr;
    QLineEdit* count_edit_ = nullptr;
    QLineEdit* directory_edit_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QMenu* window_menu_ = nullptr;
};
