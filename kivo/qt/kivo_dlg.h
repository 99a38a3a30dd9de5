// The main dialog: count and output directory in, one batch call, the outcome
// in a message box.
#pragma once

#include "generate_flow.h"

#include <QDialog>
#include <QIcon>
#include <QString>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

using BatchGenerateFunction = kivo::BatchGenerateFunction;

class CKivoDlg : public QDialog, private kivo::GenerateView {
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
    // Escape, Close and the title bar all end here; refused while a batch
    // runs, since a batch cannot be stopped half-way.
    void reject() override;
    // Enter without a button in focus: the data exchange, then the end of the
    // dialog if it passed. Ignored while a batch runs.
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
    void messageBox(const kivo::Message& message);

    // kivo::GenerateView
    std::string count_text() override;
    std::string directory_text() override;
    void reject_count(const kivo::Message& message) override;
    void show_message(const kivo::Message& message) override;
    void enable_buttons(bool enabled) override;
    void set_generate_text(std::string_view text) override;
    void show_elapsed(std::string_view text) override;
    void start_ticking() override;
    void stop_ticking() override;
    void focus_generate() override;
    void post_batch_ended() override;

    QIcon icon_;
    kivo::GenerateFlow flow_;

    QPushButton* close_button_ = nullptr;
    QLineEdit* count_edit_ = nullptr;
    QLineEdit* directory_edit_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QLabel* elapsed_label_ = nullptr;
    QTimer* ticker_ = nullptr;
    QMenu* window_menu_ = nullptr;
};
